#pragma once
// Small pieces of the operating system that several layers use: a descriptor
// owner, the environment, and a file reader that cannot be made to hang or to
// swallow the machine's memory.

#include <cstddef>
#include <string>
#include <utility>

#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"

namespace korvel::core {

/// Owns one file descriptor and closes it on every way out.
class Fd : NonCopyable {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);
  /// Gives the descriptor up without closing it, for a caller that must see close's result.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// The variable's value; "" when it is unset or empty (the two mean the same to us).
[[nodiscard]] std::string EnvValue(const std::string& name);

/// The file at `path` does not exist (a dangling last component included).
inline constexpr Sentinel ErrNoSuchFile{"no such file"};

/// The whole content of `path` when it is a regular file of at most `maxBytes`
/// bytes. Meant for files that the repository or the user controls:
/// - a symbolic link as the last component is refused, never followed
///   (links in the directories above it are followed, as everywhere);
/// - a FIFO, device, socket or directory is refused without blocking on it;
/// - a file longer than `maxBytes` is refused, and no more than `maxBytes` + 1
///   bytes are ever read, even from a file that grows while it is read.
/// Errors name the path; a missing file carries ErrNoSuchFile so a caller can
/// treat it as absent rather than unreadable.
[[nodiscard]] Result<std::string> ReadFileBounded(const std::string& path, std::size_t maxBytes);

}  // namespace korvel::core
