// The root command's run step: the checks every commit run makes, then the
// real run or, with --dry-run, its plan.

#include <string>

#include "cmd/commands.hpp"
#include "cmd/commit.hpp"
#include "cmd/dryrun.hpp"
#include "cmd/groups.hpp"
#include "cmd/session.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"

namespace korvel::cmd {

core::Result<> runCommit(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());

  // Resetting the index mid-merge would drop the conflict state and turn the
  // first group's commit into the merge commit, markers and all.
  if (const auto operation = gitx::OperationInProgress()) {
    ui::Errorf("Resolve the %s in progress (or abort it) before running gh korvel", *operation);
    return core::Fail(core::ErrAborted);
  }

  RunState run;
  run.untracked = session.untrackedFiles();
  if (session.settings().DryRun) return planRun(session, run, root);
  return commitRun(session, run, root);
}

}  // namespace korvel::cmd
