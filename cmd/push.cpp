/*
 * Shows the commits that have not been pushed and hands the current branch to git when that is
 * allowed. offerPush lists them through printUnpushed, then lets the settings or the user's answer
 * decide whether pushToOrigin runs. An empty list, a disabled push and a declined question end as
 * success, while a detached HEAD or a failing push comes back as an error.
 */
#include "cmd/push.hpp"

#include "cmd/session.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {

void printUnpushed(const std::vector<std::string>& unpushed) {
  for (const std::string& entry : unpushed) {
    // Splits at the first blank only: "a1b2c3 Fix the parser" gives hash "a1b2c3" and subject "Fix
    // the parser". An entry without a blank is all hash.
    const auto blank = entry.find(' ');
    const std::string hash = blank == std::string::npos ? entry : entry.substr(0, blank);
    const std::string subject = blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    ui::Printf("  %s %s", ui::Bold(ui::Quote(hash)), ui::Quote(subject));
  }
}

core::Result<> offerPush(const Session& session) {
  const std::vector<std::string> unpushed = gitx::UnpushedCommits();
  if (unpushed.empty()) {
    ui::Println();
    ui::Dimf("No unpushed commits");
    return {};
  }
  ui::Println();
  ui::MagentaBoldf("Unpushed Commits");
  ui::Infof("%d commit(s) ready to push:", static_cast<int>(unpushed.size()));
  ui::Println();
  printUnpushed(unpushed);
  ui::Println();
  // Tested before Push, so it wins when both are set, and no question is asked.
  if (session.settings().NoPush) {
    ui::Dimf("Not pushed: the push is switched off (GH_KORVEL_PUSH or korvel.push)");
    return {};
  }
  if (session.settings().Push || ui::Confirm("Push commits to origin?")) return pushToOrigin();
  ui::Dimf("Skipped push");
  return {};
}

core::Result<> pushToOrigin() {
  const std::string branch = gitx::CurrentBranch();
  if (branch.empty()) {
    ui::Errorf("HEAD is detached, so the commits are on no branch: keep them with 'git switch -c NAME', then push");
    // ErrAborted ends the run with status 1 and no second message, since the reason was printed
    // just above.
    return core::Fail(core::ErrAborted);
  }
  // git may ask for a user name or about a host key here: a plain line, no
  // animation over its questions and the typed answers.
  ui::Dimf("%s", "Pushing to origin/" + ui::Quote(branch) + "...");
  TRY(gitx::Push(branch));
  ui::Successf("✓ Pushed to origin/%s", ui::Quote(branch));
  return {};
}

}  // namespace korvel::cmd
