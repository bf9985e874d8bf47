#pragma once
// Committing one group of files, and pushing.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// What one commit run keeps from group to group.
struct RunState {
  /// A dry run: groups are listed and their prompts sized, nothing is committed.
  bool plan = false;
  /// Dry run: the paths the groups so far would have committed.
  std::set<std::string> planned;
  /// Dry run: how many groups would be committed.
  std::size_t plannedGroups = 0;
};

/// At most one commit of exactly `files`; true only when git committed.
/// Errors only from staging or committing. A dry run sizes the group's prompt instead.
[[nodiscard]] core::Result<bool> commitGroup(RunState& run, const std::vector<std::string>& files,
                                             const std::string& label);
/// The one-line unpushed entries, hash in bold.
void printUnpushed(const std::vector<std::string>& unpushed);
/// Pushes the current branch to origin under a spinner.
[[nodiscard]] core::Result<> pushToOrigin();

}  // namespace korvel::cmd
