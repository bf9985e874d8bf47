#pragma once
// A private staging area for looking ahead: git commands of this process read
// and write a copy of the index, and new objects go to a private folder, so
// the repository itself is never written.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"

namespace korvel::gitx {

class ScratchIndex : core::NonCopyable {
 public:
  /// Copies the index into a fresh private folder and points this process's
  /// environment (GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY with the repository's
  /// objects as an alternate, GIT_OPTIONAL_LOCKS=0) at it. Not thread-safe:
  /// nothing else may change the environment while it lives.
  [[nodiscard]] static core::Result<std::unique_ptr<ScratchIndex>> Create();
  /// Restores the environment and removes the folder.
  ~ScratchIndex();
  /// Whether one lives: git is then pointed away from the repository's own files.
  [[nodiscard]] static bool Active();

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  explicit ScratchIndex(std::string folder) : folder_(std::move(folder)) {}
  void set(const std::string& name, const std::string& value);

  std::string folder_;
  std::vector<Saved> saved_;
};

}  // namespace korvel::gitx
