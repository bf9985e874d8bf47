/*
 * Reads a whole regular file into a string under a size cap. The path is opened first and the open
 * descriptor is then examined, so the type and size belong to the very file being read, whatever
 * the path names later. The reported size gives an early refusal and the first buffer; the read
 * loop checks the cap again, because the file can grow meanwhile.
 */
#include "internal/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace korvel::core {
namespace {

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    // A failed open leaves a negative number here, which must not reach close.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFileBounded(const std::string& path, std::size_t maxBytes) {
  const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) {
    if (errno == ELOOP) return Fail("{} is a symbolic link", path);
    return Fail("opening {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Fail("reading {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail("{} is not a regular file", path);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return Fail("{} is larger than {} bytes", path, maxBytes);
  }
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // With a cap of 100 and a 10-byte file, the first read fills 10, the buffer grows to 101, the
  // next read returns 0 and the final resize cuts back to 10.
  for (;;) {
    // One byte of room past the cap tells a file that grew from one that ended.
    if (filled == content.size()) content.resize(std::min(maxBytes + 1, content.size() * 2 + 4096));
    const ssize_t n = ::read(file.fd(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("reading {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > maxBytes) return Fail("{} is larger than {} bytes", path, maxBytes);
  }
  content.resize(filled);
  return content;
}

}  // namespace korvel::core
