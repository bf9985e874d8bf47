// The commit run: one commit per scope with changes, then the remaining
// tracked and untracked files, then the unpushed list and the push.

#include "cmd/commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/initcmd.hpp"
#include "cmd/migrate.hpp"
#include "cmd/root.hpp"
#include "cmd/scopes.hpp"
#include "internal/ai/messages.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/staging.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

/// Says on a signal what was committed; the rest is as it was.
class InterruptNote {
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
  InterruptNote(const InterruptNote&) = delete;
  InterruptNote& operator=(const InterruptNote&) = delete;

 private:
  int id_;
};

bool isNestedRepository(const std::string& path) { return !path.empty() && path.back() == '/'; }

bool inWorkTree(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> sortedUnique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

/// The changed files a group may take: git's lists, plus what the user staged
/// that the work tree alone does not show (a `git rm --cached` file), without
/// nested repositories and without paths an earlier commit of the run took.
std::vector<std::string> changedFiles(RunState& run) {
  std::vector<std::string> files = gitx::ChangedFiles(run.untracked);
  for (std::string& path : run.area->pendingUserPaths()) files.push_back(std::move(path));
  files = sortedUnique(std::move(files));
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::string& p) { return isNestedRepository(p) || run.area->committed(p); }),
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

  for (const std::string& scope : withChanges) {
    const std::vector<std::string>& prefixes = scopes.at(scope);
    ui::MagentaBoldf("Processing scope: %s", ui::Quote(scope));
    ui::Infof("  Paths: %s", quotedList(prefixes, ", "));
    // Read afresh: an earlier scope may have committed files under these prefixes too.
    const std::vector<std::string> files = gitx::FilesInScope(changedFiles(run), prefixes);
    if (files.empty()) {
      ui::Dimf("  No files found in scope paths");
      ui::Println();
      continue;
    }
    // A skipped or declined scope just leaves its files for the remaining groups.
    TRY(commitGroup(run, files, scope, scope));
  }
  return {};
}

/// Lists a remaining group and commits it whole on confirmation.
[[nodiscard]] core::Result<> offerGroup(RunState& run, const std::vector<std::string>& files, const char* heading,
                                        const char* question, const char* summary) {
  if (files.empty()) return {};
  ui::Magentaf("%s", heading);
  for (const std::string& file : files) ui::Dimf("  %s", ui::Quote(file));
  if (!ui::Confirm(question)) return {};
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
  files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string& p) { return run.area->committed(p); }),
              files.end());
  return files;
}

/// The remaining untracked files, new files the user staged among them. A
/// nested repository is named and left out: committed, it would be a gitlink
/// without .gitmodules that no clone can fill.
std::vector<std::string> remainingUntracked(RunState& run) {
  std::vector<std::string> files = gitx::UntrackedFiles(run.untracked);
  for (std::string& path : run.area->pendingUserPaths()) {
    if (!run.area->trackedAtStart(path) && inWorkTree(path)) files.push_back(std::move(path));
  }
  files = sortedUnique(std::move(files));
  std::vector<std::string> kept;
  for (std::string& path : files) {
    if (isNestedRepository(path)) {
      const std::string folder = path.substr(0, path.size() - 1);
      ui::Warnf(
          "⚠ %s is a git repository of its own and is left out; to add it as a submodule: git submodule add <url> %s",
          folder, folder);
    } else if (!run.area->committed(path)) {
      kept.push_back(std::move(path));
    }
  }
  return kept;
}

[[nodiscard]] core::Result<> commitRemaining(RunState& run) {
  TRY(run.area->unstage());
  if (!gitx::HasStatus(run.untracked) && run.area->pendingUserPaths().empty()) return {};
  ui::Warnf("Processing remaining files outside any scope...");
  ui::Println();
  TRY(offerGroup(run, remainingTracked(run), "Tracked unstaged files:", "Commit tracked unstaged files?",
                 "the tracked files outside any scope"));
  // Read only now: the tracked group's commit must not change what is listed here.
  TRY(offerGroup(run, remainingUntracked(run), "Untracked files:", "Commit untracked files?", "the untracked files"));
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
  for (const std::string& entry : unpushed) {
    const auto blank = entry.find(' ');
    const std::string hash = blank == std::string::npos ? entry : entry.substr(0, blank);
    const std::string subject = blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    ui::Printf("  %s %s", ui::Bold(ui::Quote(hash)), ui::Quote(subject));
  }
  ui::Println();
  if (settings().Push || ui::Confirm("Push commits to origin?")) return pushToOrigin();
  ui::Dimf("Skipped push");
  return {};
}

}  // namespace

core::Result<bool> commitGroup(RunState& run, const std::vector<std::string>& files, const std::string& label,
                               const std::string& summary) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) {
    if (!file.empty()) paths.push_back(file);
  }
  if (paths.empty()) return false;
  TRY(confirmDetached(run));

  const std::string shown = label.empty() ? "these changes" : ui::Quote(label);
  TRY(run.area->stage(paths));

  const std::string diff = gitx::StagedDiff();
  if (diff.empty()) {
    TRY(run.area->unstage());
    return false;
  }

  // The action writes only `reply`, read after Spin has returned.
  ai::Reply reply;
  ui::Spin("Generating commit message...", [&] {
    auto generated = ai::CommitMessage(sharedModel(), sharedFitting(), diff, label);
    if (generated) {
      reply = std::move(*generated);
    } else {
      ui::Errorf("%s failed to generate a commit message: %s", serverName(true),
                 ui::Quote(generated.error().message()));
    }
  });
  for (const std::string& note : reply.before) ui::Dimf("  %s", note);
  const std::string message = std::move(reply.text);
  if (message.empty()) {
    TRY(run.area->unstage());
    return false;
  }

  ui::Panel(message);
  for (const std::string& note : reply.after) ui::Dimf("  %s", note);
  if (!ui::Confirm("Commit " + shown + "?")) {
    TRY(run.area->unstage());
    ui::Dimf("  Skipped %s", shown);
    ui::Println();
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
    auto commit = gitx::Commit(message);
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

  const std::string name = repoName(root);
  TRY(prepareScopes(root, name));

  RunState run{untrackedFiles()};
  TRY_ASSIGN(std::unique_ptr<gitx::StagingArea> area, gitx::StagingArea::Open());
  run.area = area.get();
  const InterruptNote note(*area);

  TRY(commitScopes(run, root));
  TRY(commitRemaining(run));
  TRY(offerPush());

  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
