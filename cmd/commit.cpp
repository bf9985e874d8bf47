// The commit run: each group the walk finds is committed, then the unpushed
// list and the push.

#include "cmd/commit.hpp"

#include <memory>
#include <optional>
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
#include "internal/ui/line.hpp"
#include "internal/ui/panel.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

/// Said above a reply that cannot be committed as it is.
constexpr const char* kNoHeader = "⚠ The model's reply holds no Conventional Commit header";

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

core::Result<ai::CommitReply> CommitSink::generateMessage(const ai::StagedChange& diff, const std::string& label,
                                                          const std::string& hint) {
  // The action writes only `reply`, read after Spin has returned.
  core::Result<ai::CommitReply> reply;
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
      reply = ai::AskCommitMessage(session_.model(), session_.fitting(), diff, groupCommitRules(recipe_, label), shape);
    });
  }
  if (!reply) {
    ui::Errorf("%s failed to generate a commit message: %s", session_.serverName(true),
               ui::Quote(reply.error().message()));
    return reply;
  }
  for (const std::string& note : reply->before) ui::Dimf("  %s", note);
  if (reply->usable) reply->text = withTrailer(std::move(reply->text), recipe_.trailer);
  return reply;
}

std::optional<CommitSink::Draft> CommitSink::firstDraft(const RunState& run, const ai::StagedChange& diff,
                                                        const std::string& label, const std::string& shown,
                                                        const std::vector<std::string>& paths) {
  auto first = generateMessage(diff, label);
  if (first && !first->usable && ui::AutoMode()) {
    ui::Warnf("%s; asking once more", kNoHeader);
    first = generateMessage(diff, label);
    if (first && !first->usable) {
      ui::Errorf("Skipped %s: neither of the model's two replies held a Conventional Commit header", shown);
      ui::Println();
      // A model that cannot keep to the form has failed this group, as a dead one would.
      ++modelSkipped_;
      if (modelFailure_.empty()) modelFailure_ = "no reply held a Conventional Commit header";
      return std::nullopt;
    }
  }
  if (!first) {
    modelFailed(run, first.error(), paths);
    return std::nullopt;
  }
  // The model writes the next group's message while this one is read and committed.
  if (prefetch_) prefetch_->start(run.next, paths);
  return Draft{std::move(first->text), std::move(first->after), first->usable};
}

std::optional<std::string> CommitSink::settleMessage(const RunState& run, const ai::StagedChange& diff,
                                                     const std::string& label, const std::string& shown,
                                                     const std::vector<std::string>& paths, Draft draft) {
  std::string message = std::move(draft.message);
  bool usable = draft.usable;
  // The notes that go below a message's panel (the server saw less than was sent).
  std::vector<std::string> after = std::move(draft.after);

  for (bool changed = !draft.onScreen, prepared = false;;) {
    if (changed) {
      if (!usable) ui::Warnf("%s; Retry asks again", kNoHeader);
      if (!message.empty()) ui::Panel(message);
      for (const std::string& note : after) ui::Dimf("  %s", note);
      for (const std::string& secret : secrets_) {
        ui::Warnf(
            "⚠ This group holds %s, which is named like a secret; answer No to leave it uncommitted, and list it "
            "in .gitignore",
            ui::Quote(secret));
      }
    }
    changed = false;
    // While the message is read: less of the commit's git work waits for the answer.
    if (!std::exchange(prepared, true)) run.area->prepareCommit();
    switch (ui::AskCommit("Commit " + shown + "?", usable ? ui::CommitAnswer::kYes : ui::CommitAnswer::kRetry)) {
      case ui::CommitAnswer::kYes:
        // An empty reply taken as it is leaves nothing to commit with.
        if (!message.empty()) return message;
        break;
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
        usable = true;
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
        } else if (!again->usable && usable) {
          ui::Warnf("%s", kNoHeader);
          ui::Dimf("  Keeping the previous message");
        } else {
          message = std::move(again->text);
          usable = again->usable;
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

void CommitSink::modelFailed(const RunState& run, const core::Error& error, const std::vector<std::string>& paths) {
  ++modelSkipped_;
  if (modelFailure_.empty()) modelFailure_ = error.message();
  // Other failures concern this group's prompt; these, the server itself.
  if (!error.Is(ai::ErrModelRequest)) return;
  if (ui::AutoMode()) {
    stopped_ = true;
    return;
  }
  const bool more = run.next && run.next(paths).has_value();
  if (more && !ui::Confirm("The model failed. Go on with the next group?")) stopped_ = true;
}

bool CommitSink::accepts(const char* question) { return ui::Confirm(question); }

bool CommitSink::remainderLeft(const GroupWalk& walk) {
  if (!stopped_) return walk.gitShowsChanges();
  // Not listed one by one: they are only counted.
  modelSkipped_ += static_cast<int>(!walk.remainingTracked().empty()) +
                   static_cast<int>(!walk.remainingUntracked(NestedNote::kSilent).empty());
  return false;
}

core::Result<> CommitSink::take(RunState& run, const std::vector<std::string>& files, const std::string& label,
                                const std::string& summary) {
  if (stopped_) {
    ++modelSkipped_;
    ui::Dimf("  Skipped %s", shownName(label));
    ui::Println();
    return {};
  }
  TRY(commit(run, files, label, summary));
  return {};
}

core::Result<bool> CommitSink::commit(RunState& run, const std::vector<std::string>& paths, const std::string& label,
                                      const std::string& summary) {
  // Read before staging: staged, they are no longer untracked.
  secrets_ = UntrackedSecrets(run, paths);
  TRY(run.area->stage(paths));

  ai::StagedChange diff = readStagedChange(session_.model(), session_.fitting(), paths);
  if (diff.empty()) {
    // Listed as changed, yet nothing changed: the tree moved since it was listed.
    run.listing->stale();
    TRY(run.area->unstage());
    return false;
  }
  const std::string shown = shownName(label);
  std::optional<std::string> message;
  if (std::optional<Draft> draft = firstDraft(run, diff, label, shown, paths)) {
    message = settleMessage(run, diff, label, shown, paths, std::move(*draft));
  }
  return commitUntilSettled(run, paths, label, summary, std::move(diff), std::move(message));
}

core::Result<bool> CommitSink::commitUntilSettled(RunState& run, const std::vector<std::string>& paths,
                                                  const std::string& label, const std::string& summary,
                                                  ai::StagedChange diff, std::optional<std::string> message) {
  const std::string shown = shownName(label);
  const PathLookup group(paths);
  for (;;) {
    if (!message) {
      TRY(run.area->unstage());
      return false;
    }

    // Right before the commit: exactly this group, or nothing.
    TRY_ASSIGN(const std::vector<std::string> staged, run.area->stagedPaths());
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
      NoteCommitted(run, paths, staged);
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
    // A hook may have staged or changed files meanwhile: the copy holds exactly
    // the group again, and the tree is listed anew for the groups after it.
    run.listing->stale();
    TRY(run.area->stage(paths));
    ai::StagedChange now = readStagedChange(session_.model(), session_.fitting(), paths);
    if (now.empty()) {
      run.listing->stale();
      TRY(run.area->unstage());
      ui::Dimf("  Skipped %s: its files no longer differ from the last commit", shown);
      ui::Println();
      return false;
    }
    if (now != diff) {
      ui::Dimf("  Its files changed since the message was written; Retry writes one for them");
      diff = std::move(now);
    }
    message = settleMessage(run, diff, label, shown, paths, Draft{std::move(*message), {}, true, true});
  }
}

core::Result<> commitRun(Session& session, RunState& run, const std::string& root) {
  // Refused as git itself would, before anything changes.
  if (auto unlocked = gitx::CheckIndexUnlocked(); !unlocked) {
    ui::Errorf("%s", ui::QuoteLines(unlocked.error().message()));
    return core::Fail(core::ErrAborted);
  }
  TRY(prepareScopes(session, run, root, repoName(root)));

  // Read once, after the model is ready: its window decides whether the team's instructions fit.
  const Instructions instructions = readInstructions(session.settings(), root, session.fitting().counter(),
                                                     ai::EffectiveWindow(session.model(), ai::kCommitContext));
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
  // The server is gone or too slow: nothing more is offered.
  if (!sink.stopped()) TRY(offerPush(session));

  if (sink.modelSkipped() > 0) {
    const int skipped = sink.modelSkipped();
    ui::Println();
    return core::Fail("{} group{} skipped because the model failed: {}", skipped, skipped == 1 ? "" : "s",
                      sink.modelFailure());
  }
  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
