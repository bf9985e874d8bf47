#pragma once
// One run per repository: an flock on a small file in the git directory,
// holding the process id of the run that has it. The kernel drops the lock
// when its holder dies, so a killed run blocks nobody.

#include <memory>
#include <string>

#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/core/os.hpp"

namespace korvel::gitx {

class RunLock : core::NonCopyable {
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

 private:
  RunLock(std::string path, core::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  core::Fd fd_;
};

}  // namespace korvel::gitx
