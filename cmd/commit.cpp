// The commit run: one commit per scope with changes, then the remaining
// tracked and untracked files, then the unpushed list and the push.

#include "cmd/commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/dryrun.hpp"
#include "cmd/edit.hpp"
#include "cmd/initcmd.hpp"
#include "cmd/migrate.hpp"
#include "cmd/root.hpp"
#include "cmd/scopes.hpp"
#include "internal/ai/messages.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runrecord.hpp"
#include "internal/gitx/scratch.hpp"
#include "internal/gitx/staging.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

/// Says on a signal what was committed; the rest is as it was.
class InterruptNote : core::NonCopyable {
 public:
  explicit InterruptNote(gitx::StagingArea& area)
      : id_(core::cleanup::AddStep([&area](int) {
          const std::vector<std::string> labels = area.settleAfterSignal();
          if (labels.empty()) {
            ui::Warnf("Interrupted: nothing was committed, and everything is as it was");
          } else {
            ui::Warnf("Interrupted: committed %s; everything else is as it was", quotedList(labels, ", "));
          }
        })) {}
  ~InterruptNote() { core::cleanup::RemoveStep(id_); }

 private:
  int id_;
};

bool isNestedRepository(const std::string& path) { return !path.empty() && path.back() == '/'; }

bool inWorkTree(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

/// Taken by a commit of this run, or in a dry run by a group shown so far.
bool taken(const RunState& run, const std::string& path) {
  return run.area->committed(path) || run.planned.contains(path);
}

std::vector<std::string> sortedUnique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

/// The changed files a group may take: git's lists, plus what the user staged
/// that the work tree alone does not show (a `git rm --cached` file), without
/// nested repositories and without paths an earlier commit of the run took
/// (or, in a dry run, an earlier group would have taken).
std::vector<std::string> changedFiles(RunState& run) {
  std::vector<std::string> files = gitx::ChangedFiles(run.untracked);
  for (std::string& path : run.area->pendingUserPaths()) files.push_back(std::move(path));
  files = sortedUnique(std::move(files));
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::string& p) { return isNestedRepository(p) || taken(run, p); }),
              files.end());
  return files;
}

/// On a detached HEAD the commits belong to no branch: said before the first
/// one, and asked unless in auto mode.
[[nodiscard]] core::Result<> confirmDetached(RunState& run) {
  if (run.detachedChecked) return {};
  run.detachedChecked = true;
  if (!gitx::CurrentBranch().empty()) return {};
  ui::WarnBoldf("⚠ HEAD is detached: the commits will be on no branch");
  if (run.plan) {
    ui::Dimf("A real run would ask before the first commit");
    return {};
  }
  if (ui::Confirm("Commit on the detached HEAD anyway?")) return {};
  ui::Dimf("Nothing committed. Make a branch first with 'git switch -c NAME'");
  return core::Fail(core::ErrAborted);
}

/// Scope setup and readiness: everything before the first file is looked at.
[[nodiscard]] core::Result<> prepareScopes(const std::string& root, const std::string& name) {
  // Legacy files are folded in on every run; a failed migration only leaves them in place.
  (void)migrateLegacy(root);

  TRY_ASSIGN(const bool has, store().HasScopes(root));
  if (!has) {
    ui::Println();
    ui::WarnBoldf("⚠ No scopes configured for this repository");
    ui::Println();
    ui::Infof("gh-korvel organizes commits by project areas (scopes).");
    ui::Println();
    if (!ui::Confirm("Generate scopes now using " + serverName() + "?")) {
      ui::Println();
      ui::Dimf("Run 'gh korvel init' to configure scopes");
      return core::Fail(core::ErrAborted);
    }
    TRY(ensureAI());
    TRY(initFlow(root));
  }

  // Checked on every run, even when nothing turns out to be changed.
  TRY(ensureAI());
  return maybeAutoRefreshScopes(root, name);
}

std::vector<std::string> remainingTracked(RunState& run);
std::vector<std::string> remainingUntracked(RunState& run, bool quiet);

/// `files` without those of the group being committed.
std::vector<std::string> without(std::vector<std::string> files, const std::vector<std::string>& committing) {
  const std::set<std::string> taken(committing.begin(), committing.end());
  files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string& p) { return taken.contains(p); }),
              files.end());
  return files;
}

std::optional<GroupGuess> guessUntracked(RunState& run, const std::vector<std::string>& committing) {
  std::vector<std::string> files = without(remainingUntracked(run, true), committing);
  if (files.empty()) return std::nullopt;
  return GroupGuess{std::move(files), ""};
}

/// The first group of remaining files, offered after the scopes.
std::optional<GroupGuess> guessRemaining(RunState& run, const std::vector<std::string>& committing) {
  std::vector<std::string> tracked = without(remainingTracked(run), committing);
  if (!tracked.empty()) return GroupGuess{std::move(tracked), ""};
  return guessUntracked(run, committing);
}

/// One commit per scope with changes, in byte order of the names.
[[nodiscard]] core::Result<> commitScopes(RunState& run, const std::string& root) {
  ui::Magentaf("Finding scopes with changes...");
  const std::vector<std::string> changed = changedFiles(run);
  // Read once: the run itself never changes the stored scopes.
  TRY_ASSIGN(const core::ScopeMap scopes, store().Scopes(root));
  const std::vector<std::string> names = sortedScopeNames(scopes);

  std::vector<std::string> withChanges;
  for (const std::string& scope : names) {
    if (!gitx::FilesInScope(changed, scopes.at(scope)).empty()) withChanges.push_back(scope);
  }
  if (withChanges.empty()) {
    ui::Dimf("No scoped changes found");
    return {};
  }
  ui::Infof("Scopes with changes: %s", quotedList(withChanges, " "));
  ui::Println();

  // Copied for the prefetch thread, which may outlive this function by one commit.
  auto later = std::make_shared<std::vector<std::pair<std::string, std::vector<std::string>>>>();
  for (const std::string& scope : withChanges) later->emplace_back(scope, scopes.at(scope));

  for (std::size_t index = 0; index < withChanges.size(); ++index) {
    const std::string& scope = withChanges[index];
    const std::vector<std::string>& prefixes = scopes.at(scope);
    run.next = [&run, later, index](const std::vector<std::string>& committing) -> std::optional<GroupGuess> {
      const std::vector<std::string> left = without(changedFiles(run), committing);
      for (std::size_t j = index + 1; j < later->size(); ++j) {
        std::vector<std::string> files = gitx::FilesInScope(left, (*later)[j].second);
        if (!files.empty()) return GroupGuess{std::move(files), (*later)[j].first};
      }
      return guessRemaining(run, committing);
    };
    ui::MagentaBoldf("Processing scope: %s", ui::Quote(scope));
    ui::Infof("  Paths: %s", quotedList(prefixes, ", "));
    // Read afresh: an earlier scope may have committed files under these prefixes too.
    const std::vector<std::string> files = gitx::FilesInScope(changedFiles(run), prefixes);
    if (files.empty()) {
      ui::Dimf("  No files found in scope paths");
      ui::Println();
      continue;
    }
    if (run.plan) {
      for (const std::string& file : files) ui::Dimf("  %s", ui::Quote(file));
    }
    // A skipped or declined scope just leaves its files for the remaining groups.
    TRY(commitGroup(run, files, scope, scope));
  }
  return {};
}

/// Lists a remaining group and commits it whole on confirmation (a dry run asks nothing).
[[nodiscard]] core::Result<> offerGroup(RunState& run, const std::vector<std::string>& files, const char* heading,
                                        const char* question, const char* summary) {
  if (files.empty()) return {};
  ui::Magentaf("%s", heading);
  for (const std::string& file : files) ui::Dimf("  %s", ui::Quote(file));
  if (!run.plan && !ui::Confirm(question)) return {};
  TRY(commitGroup(run, files, "", summary));
  return {};
}

/// The remaining tracked files: changed in the work tree, or staged by the user.
std::vector<std::string> remainingTracked(RunState& run) {
  std::vector<std::string> files = gitx::UnstagedFiles();
  for (std::string& path : run.area->pendingUserPaths()) {
    if (run.area->trackedAtStart(path)) files.push_back(std::move(path));
  }
  files = sortedUnique(std::move(files));
  files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string& p) { return taken(run, p); }),
              files.end());
  return files;
}

/// The remaining untracked files, new files the user staged among them. A
/// nested repository is named (unless `quiet`) and left out: committed, it
/// would be a gitlink without .gitmodules that no clone can fill.
std::vector<std::string> remainingUntracked(RunState& run, bool quiet) {
  std::vector<std::string> files = gitx::UntrackedFiles(run.untracked);
  for (std::string& path : run.area->pendingUserPaths()) {
    if (!run.area->trackedAtStart(path) && inWorkTree(path)) files.push_back(std::move(path));
  }
  files = sortedUnique(std::move(files));
  std::vector<std::string> kept;
  for (std::string& path : files) {
    if (isNestedRepository(path)) {
      if (quiet) continue;
      const std::string folder = path.substr(0, path.size() - 1);
      ui::Warnf(
          "⚠ %s is a git repository of its own and is left out; to add it as a submodule: git submodule add <url> %s",
          ui::Quote(folder), ui::Quote(folder));
    } else if (!taken(run, path)) {
      kept.push_back(std::move(path));
    }
  }
  return kept;
}

[[nodiscard]] core::Result<> commitRemaining(RunState& run) {
  TRY(run.area->unstage());
  if (!gitx::HasStatus(run.untracked) && run.area->pendingUserPaths().empty()) {
    if (run.prefetch) run.prefetch->drop();
    return {};
  }
  // After a real run's commits, git would show nothing left.
  if (run.plan && remainingTracked(run).empty() && remainingUntracked(run, true).empty()) return {};
  ui::Warnf("Processing remaining files outside any scope...");
  ui::Println();
  run.next = [&run](const std::vector<std::string>& committing) { return guessUntracked(run, committing); };
  TRY(offerGroup(run, remainingTracked(run), "Tracked unstaged files:", "Commit tracked unstaged files?",
                 "the tracked files outside any scope"));
  run.next = nullptr;
  // Read only now: the tracked group's commit must not change what is listed here.
  TRY(offerGroup(run, remainingUntracked(run, false), "Untracked files:", "Commit untracked files?",
                 "the untracked files"));
  return {};
}

[[nodiscard]] core::Result<> offerPush() {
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
  if (settings().Push || ui::Confirm("Push commits to origin?")) return pushToOrigin();
  ui::Dimf("Skipped push");
  return {};
}

/// A message for the staged diff: the prefetched one when it was written for
/// exactly this diff and label, else asked for under the spinner. A failure
/// is reported here and returned, and so are the notes for before the
/// message. The same diff and label give the same prompt.
core::Result<ai::Reply> generateMessage(RunState& run, const std::string& diff, const std::string& label) {
  // The action writes only `reply`, read after Spin has returned.
  core::Result<ai::Reply> reply;
  if (auto early = run.prefetch ? run.prefetch->take(diff, label) : std::nullopt) {
    reply = std::move(*early);
  } else {
    ui::Spin("Generating commit message...",
             [&] { reply = ai::CommitMessage(sharedModel(), sharedFitting(), diff, label); });
  }
  if (!reply) {
    ui::Errorf("%s failed to generate a commit message: %s", serverName(true), ui::Quote(reply.error().message()));
    return reply;
  }
  for (const std::string& note : reply->before) ui::Dimf("  %s", note);
  return reply;
}

/// Asks for a message and then about it until the user takes one: the panel,
/// the question, and Edit or Retry as often as asked. Nothing when there is
/// no usable message, or the user says no or empties it in the editor.
std::optional<std::string> settleMessage(RunState& run, const std::string& diff, const std::string& label,
                                         const std::string& shown, const std::vector<std::string>& paths) {
  auto first = generateMessage(run, diff, label);
  if (!first || first->text.empty()) return std::nullopt;
  std::string message = std::move(first->text);
  // The notes that go below a message's panel (the server saw less than was sent).
  std::vector<std::string> after = std::move(first->after);
  // The model writes the next group's message while this one is read and committed.
  if (run.prefetch) run.prefetch->start(run.next, paths);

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
        // Asking again drops the next group's request (one generation at a
        // time); it starts over once the new message is shown.
        auto again = generateMessage(run, diff, label);
        if (run.prefetch) run.prefetch->start(run.next, paths);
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

}  // namespace

void printUnpushed(const std::vector<std::string>& unpushed) {
  for (const std::string& entry : unpushed) {
    const auto blank = entry.find(' ');
    const std::string hash = blank == std::string::npos ? entry : entry.substr(0, blank);
    const std::string subject = blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    ui::Printf("  %s %s", ui::Bold(ui::Quote(hash)), ui::Quote(subject));
  }
}

core::Result<bool> commitGroup(RunState& run, const std::vector<std::string>& files, const std::string& label,
                               const std::string& summary) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) {
    if (!file.empty()) paths.push_back(file);
  }
  if (paths.empty()) return false;
  TRY(confirmDetached(run));
  if (run.plan) {
    planGroup(run, paths, label);
    return false;
  }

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

core::Result<> pushToOrigin() {
  const std::string branch = gitx::CurrentBranch();
  if (branch.empty()) {
    ui::Errorf("HEAD is detached, so the commits are on no branch: keep them with 'git switch -c NAME', then push");
    return core::Fail(core::ErrAborted);
  }
  // git may ask for a user name or about a host key here: a plain line, no
  // animation over its questions and the typed answers.
  ui::Dimf("%s", "Pushing to origin/" + ui::Quote(branch) + "...");
  TRY(gitx::Push(branch));
  ui::Successf("✓ Pushed to origin/%s", ui::Quote(branch));
  return {};
}

core::Result<> runCommit(const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, requireGit());

  // Resetting the index mid-merge would drop the conflict state and turn the
  // first group's commit into the merge commit, markers and all.
  if (const auto operation = gitx::OperationInProgress()) {
    ui::Errorf("Resolve the %s in progress (or abort it) before running gh korvel", *operation);
    return core::Fail(core::ErrAborted);
  }

  RunState run;
  run.untracked = untrackedFiles();
  run.plan = settings().DryRun;
  // A dry run stages its groups only in a scratch copy of the index, to size their prompts.
  std::unique_ptr<gitx::ScratchIndex> scratch;
  if (run.plan) {
    if (auto note = gitx::PendingRunNote(); note && !note->empty()) ui::Warnf("%s", ui::Quote(*note));
    TRY_ASSIGN(scratch, gitx::ScratchIndex::Create());
    TRY_ASSIGN(const bool scoped, preparePlan(root));
    if (!scoped) return finishPlan();
  } else {
    // Refused as git itself would, before anything changes.
    if (auto unlocked = gitx::CheckIndexUnlocked(); !unlocked) {
      ui::Errorf("%s", ui::QuoteLines(unlocked.error().message()));
      return core::Fail(core::ErrAborted);
    }
    TRY(prepareScopes(root, repoName(root)));
  }

  TRY_ASSIGN(std::unique_ptr<gitx::StagingArea> area, gitx::StagingArea::Open());
  run.area = area.get();
  const InterruptNote note(*area);
  // Ends before the staging area and the run state it reads.
  std::optional<Prefetch> prefetch;
  if (PrefetchWanted(run.plan)) run.prefetch = &prefetch.emplace(*area);

  TRY(commitScopes(run, root));
  TRY(commitRemaining(run));
  if (run.plan) {
    showPlannedPush(run);
    return finishPlan();
  }
  if (run.prefetch) run.prefetch->drop();
  TRY(offerPush());

  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
