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
#include "internal/gitx/runrecord.hpp"
#include "internal/gitx/staging.hpp"
#include "internal/ui/panel.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

/// Scope setup and readiness: everything before the first file is looked at.
[[nodiscard]] core::Result<> prepareScopes(Session& session, RunState& run, const std::string& root,
                                           const std::string& name) {
  // Legacy files are folded in on every run; a failed migration only leaves them in place.
  (void)migrateLegacy(session, root, &run.leftOut);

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
    TRY(initFlow(session, root, &run.leftOut));
  }

  // Checked on every run, even when nothing turns out to be changed.
  TRY(session.ensureAI());
  return maybeAutoRefreshScopes(session, root, name);
}

/// How a group is named in the run's lines.
std::string shownName(const std::string& label) { return label.empty() ? "these changes" : ui::Quote(label); }

}  // namespace

core::Result<ai::Reply> CommitSink::generateMessage(const std::string& diff, const std::string& label) {
  // The action writes only `reply`, read after Spin has returned.
  core::Result<ai::Reply> reply;
  if (auto early = prefetch_ ? prefetch_->take(diff, label) : std::nullopt) {
    reply = std::move(*early);
  } else {
    ui::Spin("Generating commit message...",
             [&] { reply = ai::CommitMessage(session_.model(), session_.fitting(), diff, label); });
  }
  if (!reply) {
    ui::Errorf("%s failed to generate a commit message: %s", session_.serverName(true),
               ui::Quote(reply.error().message()));
    return reply;
  }
  for (const std::string& note : reply->before) ui::Dimf("  %s", note);
  return reply;
}

std::optional<CommitSink::Draft> CommitSink::firstDraft(const RunState& run, const std::string& diff,
                                                        const std::string& label,
                                                        const std::vector<std::string>& paths) {
  auto first = generateMessage(diff, label);
  if (!first || first->text.empty()) return std::nullopt;
  // The model writes the next group's message while this one is read and committed.
  if (prefetch_) prefetch_->start(run.next, paths);
  return Draft{std::move(first->text), std::move(first->after)};
}

std::optional<std::string> CommitSink::settleMessage(const RunState& run, const std::string& diff,
                                                     const std::string& label, const std::string& shown,
                                                     const std::vector<std::string>& paths, Draft draft) {
  std::string message = std::move(draft.message);
  // The notes that go below a message's panel (the server saw less than was sent).
  std::vector<std::string> after = std::move(draft.after);

  for (bool changed = !draft.onScreen;;) {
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
        // Asking again drops the next group's request (one generation at a
        // time); it starts over once the new message is shown.
        auto again = generateMessage(diff, label);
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
  TRY(run.area->stage(paths));

  std::string diff = gitx::StagedDiff();
  if (diff.empty()) {
    TRY(run.area->unstage());
    return false;
  }
  std::optional<Draft> draft = firstDraft(run, diff, label, paths);
  std::optional<std::string> message;
  if (draft) {
    message = settleMessage(run, diff, label, shownName(label), paths, std::move(*draft));
  }
  return commitUntilSettled(run, paths, label, summary, std::move(diff), std::move(message));
}

core::Result<bool> CommitSink::commitUntilSettled(RunState& run, const std::vector<std::string>& paths,
                                                  const std::string& label, const std::string& summary,
                                                  std::string diff, std::optional<std::string> message) {
  const std::string shown = shownName(label);
  const std::set<std::string> group(paths.begin(), paths.end());
  for (;;) {
    if (!message) {
      TRY(run.area->unstage());
      return false;
    }

    // Right before the commit: exactly this group, or nothing.
    TRY_ASSIGN(const std::vector<std::string> staged, gitx::StagedPaths());
    std::vector<std::string> strays;
    for (const std::string& path : staged) {
      if (!group.contains(path)) strays.push_back(path);
    }
    if (!strays.empty()) {
      TRY(run.area->unstage());
      return core::Fail("Nothing committed for {}: another git process staged {} during the run", shown,
                        fmt::join(strays, ", "));
    }

    bool tried = false;
    bool made = false;
    auto outcome = run.area->commit(staged, summary, [&] {
      tried = true;
      auto commit = gitx::Commit(*message);
      made = commit.has_value();
      return commit;
    });
    if (made) {
      TRY(std::move(outcome));
      ui::Successf("✓ Committed %s", shown);
      ui::Println();
      return true;
    }
    // The user's own entries for these paths were never replaced. Only git's
    // refusal is taken back to the question, not a failure to prepare the commit.
    if (!tried || !ui::AsksUser()) {
      TRY(run.area->unstage());
      return tl::unexpected(std::move(outcome).error().Wrap("committing {}", shown));
    }
    // git's own words (a hook's among them) stay on screen above the question.
    ui::Warnf("⚠ The commit of %s was refused: %s", shown, ui::Quote(outcome.error().message()));
    // A hook may have staged or changed files meanwhile: the copy holds exactly the group again.
    TRY(run.area->stage(paths));
    std::string now = gitx::StagedDiff();
    if (now.empty()) {
      TRY(run.area->unstage());
      ui::Dimf("  Skipped %s: its files no longer differ from the last commit", shown);
      ui::Println();
      return false;
    }
    if (now != diff) {
      ui::Dimf("  Its files changed since the message was written; Retry writes one for them");
      diff = std::move(now);
    }
    message = settleMessage(run, diff, label, shown, paths, Draft{std::move(*message), {}, true});
  }
}

core::Result<> commitRun(Session& session, RunState& run, const std::string& root) {
  // Refused as git itself would, before anything changes.
  if (auto unlocked = gitx::CheckIndexUnlocked(); !unlocked) {
    ui::Errorf("%s", ui::QuoteLines(unlocked.error().message()));
    return core::Fail(core::ErrAborted);
  }
  TRY(prepareScopes(session, run, root, repoName(root)));

  TRY_ASSIGN(std::unique_ptr<gitx::StagingArea> area, gitx::StagingArea::Open());
  run.area = area.get();
  const InterruptNote note(*area);
  CommitSink sink(session);
  GroupWalk walk(run, sink);
  // Ends first: its thread reads the staging area and calls the walk's guesses.
  std::optional<Prefetch> prefetch;
  if (PrefetchWanted()) sink.usePrefetch(&prefetch.emplace(*area, session.model(), session.fitting()));
  TRY(walk.walk(session.store(), root));
  if (prefetch) prefetch->drop();
  TRY(offerPush(session));

  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
