#pragma once
// One run per repository: an flock on a small file in the git directory,
// holding the process id of the run that has it. The kernel drops the lock
// when its holder dies, so a killed run blocks nobody.

#include <memory>
#include <string>

#include "internal/core/error.hpp"

namespace korvel::gitx {

class RunLock {
 public:
  /// The lock file's name inside the git directory.
  static constexpr const char* kFileName = "gh-korvel.lock";

  /// Takes the lock of the repository git sees, at once or not at all: held
  /// by another process, the error names that process's id.
  [[nodiscard]] static core::Result<std::unique_ptr<RunLock>> Take();
  /// Takes the lock file at `path`.
  [[nodiscard]] static core::Result<std::unique_ptr<RunLock>> TakeFile(const std::string& path);
  /// Removes the file, then lets go of the lock.
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  RunLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace korvel::gitx
