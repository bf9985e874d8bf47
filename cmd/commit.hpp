#pragma once
// Committing one group of files, and pushing.

#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/staging.hpp"

namespace korvel::cmd {

/// What one commit run keeps from group to group.
struct RunState {
  gitx::Untracked untracked = gitx::Untracked::kListed;
  gitx::StagingArea* area = nullptr;
  bool detachedChecked = false;
};

/// At most one commit of exactly `files`, built from HEAD and the user's own
/// entries refreshed from the work tree; true only when git committed.
/// `summary` names the group in the line a signal prints. Errors from
/// staging or committing (naming the group), and when another process staged
/// something else meanwhile.
[[nodiscard]] core::Result<bool> commitGroup(RunState& run, const std::vector<std::string>& files,
                                             const std::string& label, const std::string& summary);
/// Pushes the current branch to origin, as a plain line: git may ask on the terminal.
[[nodiscard]] core::Result<> pushToOrigin();

}  // namespace korvel::cmd
