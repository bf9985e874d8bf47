// The commit run: each group the walk finds is committed, then the unpushed
// list and the push.

#include "cmd/commit.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/edit.hpp"
#include "cmd/initcmd.hpp"
#include "cmd/migrate.hpp"
#include "cmd/push.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/ai/messages.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/staging.hpp"
#include "internal/ui/line.hpp"
#include "internal/ui/panel.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

/// Scope setup and readiness: everything before the first file is looked at.
[[nodiscard]] core::Result<> prepareScopes(Session& session, const std::string& root, const std::string& name) {
  // Legacy files are folded in on every run; a failed migration only leaves them in place.
  (void)migrateLegacy(session, root);

  TRY_ASSIGN(const bool has, session.store().HasScopes(root));
  if (!has) {
    ui::Println();
    ui::WarnBoldf("⚠ No scopes configured for this repository");
    ui::Println();
    ui::Infof("gh-korvel organizes commits by project areas (scopes).");
    ui::Println();
    if (!ui::Confirm("Generate scopes now using " + session.serverName() + "?")) {
      ui::Println();
      ui::Dimf("Run 'gh korvel init' to configure scopes");
      return core::Fail(core::ErrAborted);
    }
    TRY(session.ensureAI());
    TRY(initFlow(session, root));
  }

  // Checked on every run, even when nothing turns out to be changed.
  TRY(session.ensureAI());
  return maybeAutoRefreshScopes(session, root, name);
}

}  // namespace

core::Result<ai::Reply> CommitSink::generateMessage(const std::string& diff, const std::string& label,
                                                    const std::string& hint) {
  // The action writes only `reply`, read after Spin has returned.
  core::Result<ai::Reply> reply;
  ai::CommitShape shape = recipe_.shape;
  if (!hint.empty()) {
    shape.hints.push_back(hint);
    // Written without the hint, the next group's message must not meet this request.
    if (prefetch_) prefetch_->drop();
  }
  if (auto early = prefetch_ && hint.empty() ? prefetch_->take(diff, label) : std::nullopt) {
    reply = std::move(*early);
  } else {
    ui::Spin("Generating commit message...", [&] {
      reply = ai::CommitMessage(session_.model(), session_.fitting(), diff, label, shape, recipe_.clean);
    });
  }
  if (!reply) {
    ui::Errorf("%s failed to generate a commit message: %s", session_.serverName(true),
               ui::Quote(reply.error().message()));
    return reply;
  }
  for (const std::string& note : reply->before) ui::Dimf("  %s", note);
  return reply;
}

std::optional<std::string> CommitSink::settleMessage(const RunState& run, const std::string& diff,
                                                     const std::string& label, const std::string& shown,
                                                     const std::vector<std::string>& paths) {
  auto first = generateMessage(diff, label);
  if (!first || first->text.empty()) return std::nullopt;
  std::string message = std::move(first->text);
  // The notes that go below a message's panel (the server saw less than was sent).
  std::vector<std::string> after = std::move(first->after);
  // The model writes the next group's message while this one is read and committed.
  if (prefetch_) prefetch_->start(run.next, paths);

  for (bool changed = true;;) {
    if (changed) {
      ui::Panel(message);
      for (const std::string& note : after) ui::Dimf("  %s", note);
    }
    changed = false;
    switch (ui::AskCommit("Commit " + shown + "?")) {
      case ui::CommitAnswer::kYes: return message;
      case ui::CommitAnswer::kNo: break;
      case ui::CommitAnswer::kEdit: {
        auto edited = editMessage(message, shown, paths);
        if (!edited) {
          ui::Errorf("The editor failed: %s", ui::Quote(edited.error().message()));
          ui::Dimf("  Keeping the previous message");
          continue;
        }
        // Emptied on purpose, as with git: nothing to commit this group with.
        if (edited->empty()) break;
        message = std::move(*edited);
        after.clear();
        changed = true;
        continue;
      }
      case ui::CommitAnswer::kRetry: {
        // What the model missed, for this group's new prompt only; Esc goes back to the question.
        const std::optional<std::string> hint =
            ui::ReadLine("Hint for the model (Enter for none): ", kMaxHintCharacters);
        if (!hint) continue;
        // Asking again drops the next group's request (one generation at a
        // time); it starts over once the new message is shown.
        auto again = generateMessage(diff, label, *hint);
        if (prefetch_) prefetch_->start(run.next, paths);
        if (!again) {
          ui::Dimf("  Keeping the previous message");
        } else if (again->text.empty()) {
          ui::Warnf("The model gave no usable message");
          ui::Dimf("  Keeping the previous message");
        } else {
          message = std::move(again->text);
          after = std::move(again->after);
          changed = true;
        }
        continue;
      }
    }
    ui::Dimf("  Skipped %s", shown);
    ui::Println();
    return std::nullopt;
  }
}

core::Result<> CommitSink::detachedHead() {
  if (ui::Confirm("Commit on the detached HEAD anyway?")) return {};
  ui::Dimf("Nothing committed. Make a branch first with 'git switch -c NAME'");
  return core::Fail(core::ErrAborted);
}

bool CommitSink::accepts(const char* question) { return ui::Confirm(question); }

core::Result<> CommitSink::take(RunState& run, const std::vector<std::string>& files, const std::string& label,
                                const std::string& summary) {
  TRY(commit(run, files, label, summary));
  return {};
}

core::Result<bool> CommitSink::commit(RunState& run, const std::vector<std::string>& paths, const std::string& label,
                                      const std::string& summary) {
  const std::string shown = label.empty() ? "these changes" : ui::Quote(label);
  TRY(run.area->stage(paths));

  const std::string diff = gitx::StagedDiff();
  if (diff.empty()) {
    TRY(run.area->unstage());
    return false;
  }

  const std::optional<std::string> message = settleMessage(run, diff, label, shown, paths);
  if (!message) {
    TRY(run.area->unstage());
    return false;
  }

  // Right before the commit: exactly this group, or nothing.
  TRY_ASSIGN(const std::vector<std::string> staged, gitx::StagedPaths());
  const std::set<std::string> group(paths.begin(), paths.end());
  std::vector<std::string> strays;
  for (const std::string& path : staged) {
    if (!group.contains(path)) strays.push_back(path);
  }
  if (!strays.empty()) {
    TRY(run.area->unstage());
    return core::Fail("Nothing committed for {}: another git process staged {} during the run", shown,
                      fmt::join(strays, ", "));
  }

  bool made = false;
  auto outcome = run.area->commit(staged, summary, [&] {
    auto commit = gitx::Commit(*message);
    made = commit.has_value();
    return commit;
  });
  if (!made) {
    // The user's own entries for these paths were never replaced.
    TRY(run.area->unstage());
    return tl::unexpected(std::move(outcome).error().Wrap("committing {}", shown));
  }
  TRY(std::move(outcome));
  ui::Successf("✓ Committed %s", shown);
  ui::Println();
  return true;
}

core::Result<> commitRun(Session& session, RunState& run, const std::string& root) {
  TRY(prepareScopes(session, root, repoName(root)));

  // Read once, after the model is ready: its window decides whether the team's instructions fit.
  const Instructions instructions = readInstructions(session.settings(), root, session.fitting().counter(),
                                                     ai::effectiveWindow(session.model(), ai::kCommitContext));
  const MessageRecipe recipe = messageRecipe(session.settings(), instructions, gitx::CurrentBranch());

  TRY_ASSIGN(std::unique_ptr<gitx::StagingArea> area, gitx::StagingArea::Open());
  run.area = area.get();
  const InterruptNote note(*area);
  CommitSink sink(session, recipe);
  GroupWalk walk(run, sink);
  // Ends first: its thread reads the staging area and calls the walk's guesses.
  std::optional<Prefetch> prefetch;
  // Off for a shared or metered server (GH_KORVEL_NO_PREFETCH, korvel.prefetch).
  if (!session.settings().NoPrefetch) {
    sink.usePrefetch(&prefetch.emplace(*area, session.model(), session.fitting(), recipe));
  }
  TRY(walk.walk(session.store(), root));
  if (prefetch) prefetch->drop();
  TRY(offerPush(session));

  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
