#pragma once
// Committing one group of files, and pushing.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "cmd/prefetch.hpp"
#include "internal/core/error.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/staging.hpp"

namespace korvel::cmd {

/// What one commit run keeps from group to group.
struct RunState {
  gitx::Untracked untracked = gitx::Untracked::kListed;
  gitx::StagingArea* area = nullptr;
  bool detachedChecked = false;
  /// A dry run: groups are listed and their prompts sized, nothing is committed.
  bool plan = false;
  /// Dry run: the paths the groups so far would have committed.
  std::set<std::string> planned;
  /// Dry run: how many groups would be committed.
  std::size_t plannedGroups = 0;
  /// Null when prefetching is off.
  Prefetch* prefetch = nullptr;
  /// The group after the current one, for the prefetch; empty when none follows.
  NextGroup next;
};

/// At most one commit of exactly `files`, built from HEAD and the user's own
/// entries refreshed from the work tree; true only when git committed.
/// `summary` names the group in the line a signal prints. Errors from
/// staging or committing (naming the group), and when another process staged
/// something else meanwhile. A dry run sizes the group's prompt instead.
[[nodiscard]] core::Result<bool> commitGroup(RunState& run, const std::vector<std::string>& files,
                                             const std::string& label, const std::string& summary);
/// The one-line unpushed entries, hash in bold.
void printUnpushed(const std::vector<std::string>& unpushed);
/// Pushes the current branch to origin, as a plain line: git may ask on the terminal.
[[nodiscard]] core::Result<> pushToOrigin();

}  // namespace korvel::cmd
