/*
 * Replaces owned descriptors, looks up environment variables and loads size-capped files. The file
 * reader keeps its descriptor in an Fd, so every early error return closes it too.
 */
#include "internal/core/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvel::core {

// Do not pass the descriptor already held: it would be closed and then kept as if still open.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string EnvValue(const std::string& name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

Result<std::string> ReadFileBounded(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; the type check below refuses it anyway.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    // Kept at once, since the formatting below may itself change errno.
    const int error = errno;
    if (error == ENOENT) return Fail(Error(fmt::format("opening {}: {}", path, std::strerror(error)), &ErrNoSuchFile));
    if (error == ELOOP) return Fail("{}: is a symbolic link", path);
    return Fail("opening {}: {}", path, std::strerror(error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Fail("reading {}: {}", path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Fail("{}: not a regular file", path);
  if (static_cast<std::size_t>(info.st_size) > maxBytes) return Fail("{}: larger than {} bytes", path, maxBytes);

  // One byte beyond the limit tells a file that grew past it from one that ends there.
  const std::size_t readLimit = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
  std::string content;
  // The spare byte lets an unchanged file end without growing the buffer, as the read after its
  // last byte still has room to return 0.
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // With a cap of 10, a 4-byte file that keeps growing gets buffers of 5, 10 and 11 bytes;
      // filling the 11th byte proves it too long.
      if (content.size() > maxBytes) return Fail("{}: larger than {} bytes", path, maxBytes);
      content.resize(std::min(readLimit, content.size() * 2));
    }
    const ssize_t n = ::read(file.get(), content.data() + used, content.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("reading {}: {}", path, std::strerror(errno));
    }
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

}  // namespace korvel::core
