#include "internal/gitx/runlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "internal/core/process.hpp"

namespace korvel::gitx {
namespace {

/// The other run's process id from the file, or "" while it has not written it yet.
std::string holder(int fd) {
  std::string text(32, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char c : text) {
    if (c < '0' || c > '9') return "";
  }
  return text;
}

}  // namespace

core::Result<std::unique_ptr<RunLock>> RunLock::Take() {
  auto dir = core::Run({"git", "rev-parse", "--absolute-git-dir"});
  if (!dir) return core::Fail("finding the git directory: git rev-parse failed ({})", dir.error().message());
  std::string path = *dir;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return TakeFile(path + "/" + kFileName);
}

core::Result<std::unique_ptr<RunLock>> RunLock::TakeFile(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return core::Fail("opening {}: {}", path, std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int saved = errno;
      if (saved != EWOULDBLOCK) {
        ::close(fd);
        return core::Fail("locking {}: {}", path, std::strerror(saved));
      }
      // The holder writes its id right after locking: give it a moment.
      std::string pid = holder(fd);
      for (int i = 0; pid.empty() && i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pid = holder(fd);
      }
      ::close(fd);
      if (pid.empty()) return core::Fail("Another gh-korvel run is working in this repository");
      return core::Fail("Another gh-korvel run (process {}) is working in this repository", pid);
    }
    // The run before may have removed the file between our open and our lock:
    // then we hold a lock nobody else can see, and must start again.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      const int saved = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return core::Fail("writing {}: {}", path, std::strerror(saved));
    }
    return std::unique_ptr<RunLock>(new RunLock(path, fd));
  }
}

RunLock::~RunLock() {
  // Removed while still held, so a run waiting on the old file sees it gone and starts again.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace korvel::gitx
