#pragma once
// The commit run: every group the walk finds committed on the user's word.

#include <string>
#include <vector>

#include "cmd/groups.hpp"
#include "cmd/prefetch.hpp"
#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// At most one commit of exactly `paths` (no empty names), built from HEAD and
/// the user's own entries refreshed from the work tree; true only when git
/// committed. `summary` names the group in the line a signal prints; the
/// prefetch, when not null, writes the next group's message meanwhile. Errors
/// from staging or committing (naming the group), and when another process
/// staged something else meanwhile.
[[nodiscard]] core::Result<bool> commitGroup(Session& session, RunState& run, Prefetch* prefetch,
                                             const std::vector<std::string>& paths, const std::string& label,
                                             const std::string& summary);

/// The commit run in `root` after the shared checks: scope set-up, one commit
/// per group, the unpushed list and the push.
[[nodiscard]] core::Result<> commitRun(Session& session, RunState& run, const std::string& root);

}  // namespace korvel::cmd
