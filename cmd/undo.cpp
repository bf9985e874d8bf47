// `undo`: takes back the last commit run while nothing has built on it: its
// commits on no remote, HEAD where it left it, the staging area unchanged.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/push.hpp"
#include "cmd/session.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runrecord.hpp"
#include "internal/gitx/staging.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// Shorter input comes back whole and an empty id stays empty, since substr only throws when the
// start lies past the end.
std::string shortHash(const std::string& oid) { return oid.substr(0, 7); }

/// A list of names for one line, the first few and how many more.
std::string some(const std::vector<std::string>& names) {
  // Seven names give the first five and " and 2 more"; exactly five give no tail.
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) shown.push_back(ui::Quote(names[i]));
  std::string text = fmt::format("{}", fmt::join(shown, ", "));
  if (names.size() > kShown) text += fmt::format(" and {} more", names.size() - kShown);
  return text;
}

/// Why the plan cannot go ahead, for the user; "" when it can.
std::string refusal(const gitx::UndoPlan& plan) {
  using Verdict = gitx::UndoPlan::Verdict;
  // There is no default case, so compilers that check enum switches can point out a verdict added
  // without a message. An empty string means "go ahead" to runUndo, so a new verdict that blocks
  // undo needs its own text here.
  switch (plan.verdict) {
    case Verdict::kReady: return "";
    case Verdict::kNothing: return "Nothing to undo: no finished gh-korvel run is recorded in this repository";
    case Verdict::kNoCommits: return "Nothing to undo: the last gh-korvel run made no commits";
    case Verdict::kHeadMoved:
      // An empty `head` stands for a repository whose HEAD has no commit, and is worded that way
      // rather than printed as an empty hash.
      return fmt::format(
          "Cannot undo the last run: HEAD moved on since it ended (the run left it at {}, it is now at {})",
          shortHash(plan.run.endHead), plan.head.empty() ? "no commit" : shortHash(plan.head));
    case Verdict::kUnknown:
      return "Cannot undo the last run: its record does not say how it left the staging area (an older gh-korvel, or a "
             "run cut off before it could tell)";
    case Verdict::kPushed:
      return fmt::format(
          "Cannot undo the last run: its commits were pushed ({} holds them); take them back with git "
          "revert instead",
          some(plan.remotes));
    case Verdict::kStagingChanged:
      return fmt::format(
          "Cannot undo the last run: the staging area changed since it ended ({}); undoing would lose what was staged "
          "since",
          some(plan.changed));
  }
  return "";
}

}  // namespace

// Nothing is changed until the question is answered with yes. Refusals print their reason and
// return ErrAborted, while a dry run or a "no" counts as success and leaves the run's record in
// place, so undo can be called again.
core::Result<> runUndo(Session& session, const Invocation& /*call*/) {
  TRY(session.requireGit());
  // This is asked before the plan is made, so the user hears about the unfinished operation rather
  // than a verdict on the last run.
  if (const auto operation = gitx::OperationInProgress()) {
    ui::Errorf("Resolve the %s in progress (or abort it) before running gh korvel undo", *operation);
    return core::Fail(core::ErrAborted);
  }
  TRY_ASSIGN(const gitx::UndoPlan plan, gitx::PlanUndo());
  if (const std::string why = refusal(plan); !why.empty()) {
    ui::Errorf("%s", why);
    return core::Fail(core::ErrAborted);
  }

  const int count = static_cast<int>(plan.commits.size());
  ui::MagentaBoldf("Last run");
  // An empty `startHead` means the run began with no commit to go back to.
  ui::Infof("%d commit(s) to take back, HEAD back to %s:", count,
            plan.run.startHead.empty() ? std::string("no commit") : shortHash(plan.run.startHead));
  ui::Println();
  printUnpushed(plan.commits);
  ui::Println();
  // The dry run ends before the lock check, so it can show the plan even while the index is
  // locked.
  if (session.settings().DryRun) {
    ui::Dimf("Dry run: nothing undone");
    return {};
  }
  // The index is checked before the question so that the user is not asked to confirm an undo that
  // a lock would stop.
  if (auto unlocked = gitx::CheckIndexUnlocked(); !unlocked) {
    ui::Errorf("%s", ui::QuoteLines(unlocked.error().message()));
    return core::Fail(core::ErrAborted);
  }
  if (!ui::Confirm(count == 1 ? "Undo this commit?" : "Undo these commits?")) {
    ui::Dimf("Nothing undone");
    return {};
  }
  // The record is cleared only once the run has been taken back. If that step fails, TRY returns
  // first and the record is still there for another attempt; in the opposite order a failure would
  // lose what undo needs.
  TRY(gitx::TakeBackRun(plan.run));
  TRY(gitx::ClearLastRun());
  ui::Successf("✓ Undid %d commit(s): the changes are in the work tree, staged as before the run", count);
  return {};
}

}  // namespace korvel::cmd
