// The commit run: one commit per scope with changes, then the remaining
// tracked and untracked files, then the unpushed list and the push.

#include "cmd/commit.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "cmd/commands.hpp"
#include "cmd/dryrun.hpp"
#include "cmd/edit.hpp"
#include "cmd/initcmd.hpp"
#include "cmd/migrate.hpp"
#include "cmd/root.hpp"
#include "cmd/scopes.hpp"
#include "internal/ai/messages.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/scratch.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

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
    if (!ui::Confirm("Generate scopes now using Ollama?")) {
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

/// The changed files a group may take: in a dry run, less what the groups
/// shown so far would have committed.
std::vector<std::string> withoutPlanned(const RunState& run, std::vector<std::string> files) {
  if (run.planned.empty()) return files;
  std::erase_if(files, [&run](const std::string& path) { return run.planned.count(path) != 0; });
  return files;
}

/// One commit per scope with changes, in byte order of the names.
[[nodiscard]] core::Result<> commitScopes(RunState& run, const std::string& root) {
  ui::Magentaf("Finding scopes with changes...");
  const std::vector<std::string> changed = gitx::ChangedFiles();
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
  ui::Infof("Scopes with changes: %s", fmt::to_string(fmt::join(withChanges, " ")));
  ui::Println();

  for (const std::string& scope : withChanges) {
    const std::vector<std::string>& prefixes = scopes.at(scope);
    ui::MagentaBoldf("Processing scope: %s", scope);
    ui::Infof("  Paths: %s", fmt::to_string(fmt::join(prefixes, ", ")));
    // Read afresh: an earlier scope may have committed files under these prefixes too.
    const std::vector<std::string> files = gitx::FilesInScope(withoutPlanned(run, gitx::ChangedFiles()), prefixes);
    if (files.empty()) {
      ui::Dimf("  No files found in scope paths");
      ui::Println();
      continue;
    }
    if (run.plan) {
      for (const std::string& file : files) ui::Dimf("  %s", file);
    }
    // A skipped or declined scope just leaves its files for the remaining groups.
    TRY(commitGroup(run, files, scope));
  }
  return {};
}

/// Lists a remaining group and commits it whole on confirmation (a dry run asks nothing).
[[nodiscard]] core::Result<> offerGroup(RunState& run, const std::vector<std::string>& files, const char* heading,
                                        const char* question) {
  if (files.empty()) return {};
  ui::Magentaf("%s", heading);
  for (const std::string& file : files) ui::Dimf("  %s", file);
  if (!run.plan && !ui::Confirm(question)) return {};
  TRY(commitGroup(run, files, ""));
  return {};
}

[[nodiscard]] core::Result<> commitRemaining(RunState& run) {
  gitx::ResetStaging();
  if (!gitx::HasStatus()) return {};
  // After a real run's commits, git would show nothing left.
  if (run.plan && withoutPlanned(run, gitx::UnstagedFiles()).empty() &&
      withoutPlanned(run, gitx::UntrackedFiles()).empty()) {
    return {};
  }
  ui::Warnf("Processing remaining files outside any scope...");
  ui::Println();
  TRY(offerGroup(run, withoutPlanned(run, gitx::UnstagedFiles()), "Tracked unstaged files:",
                 "Commit tracked unstaged files?"));
  // Read only now: the tracked group's commit must not change what is listed here.
  TRY(offerGroup(run, withoutPlanned(run, gitx::UntrackedFiles()), "Untracked files:", "Commit untracked files?"));
  return {};
}

[[nodiscard]] core::Result<> offerPush() {
  gitx::ResetStaging();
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

/// A message for the staged diff, asked for under the spinner; a failure is
/// reported here and returned. The same diff and label give the same prompt.
core::Result<std::string> generateMessage(const std::string& diff, const std::string& label) {
  // The action writes only `reply`, read after Spin has returned.
  core::Result<std::string> reply;
  ui::Spin("Generating commit message...", [&] { reply = ai::CommitMessage(sharedModel(), diff, label); });
  if (!reply) ui::Errorf("Ollama failed to generate a commit message: %s", reply.error().message());
  return reply;
}

}  // namespace

void printUnpushed(const std::vector<std::string>& unpushed) {
  for (const std::string& entry : unpushed) {
    const auto blank = entry.find(' ');
    const std::string hash = blank == std::string::npos ? entry : entry.substr(0, blank);
    const std::string subject = blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    ui::Printf("  %s %s", ui::Bold(hash), subject);
  }
}

core::Result<bool> commitGroup(RunState& run, const std::vector<std::string>& files, const std::string& label) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) {
    if (!file.empty()) paths.push_back(file);
  }
  if (paths.empty()) return false;
  if (run.plan) {
    planGroup(run, paths, label);
    return false;
  }

  const std::string shown = label.empty() ? "these changes" : label;
  gitx::ResetStaging();
  TRY(gitx::StageFiles(paths));

  const std::string diff = gitx::StagedDiff();
  if (diff.empty()) {
    gitx::ResetStaging();
    return false;
  }

  std::string message = generateMessage(diff, label).value_or("");
  if (message.empty()) {
    gitx::ResetStaging();
    return false;
  }

  const auto skip = [&shown] {
    gitx::ResetStaging();
    ui::Dimf("  Skipped %s", shown);
    ui::Println();
    return false;
  };
  for (bool changed = true;; ) {
    if (changed) ui::Panel(message);
    changed = false;
    switch (ui::AskCommit("Commit " + shown + "?")) {
      case ui::CommitAnswer::kYes:
        // On failure the group stays staged, so the user can look at what was refused.
        TRY(gitx::Commit(message));
        ui::Successf("✓ Committed %s", shown);
        ui::Println();
        return true;
      case ui::CommitAnswer::kNo:
        return skip();
      case ui::CommitAnswer::kEdit: {
        auto edited = editMessage(message, shown, paths);
        if (!edited) {
          ui::Errorf("The editor failed: %s", edited.error().message());
          ui::Dimf("  Keeping the previous message");
          break;
        }
        // Emptied on purpose, as with git: nothing to commit this group with.
        if (edited->empty()) return skip();
        message = std::move(*edited);
        changed = true;
        break;
      }
      case ui::CommitAnswer::kRetry: {
        auto again = generateMessage(diff, label);
        if (!again) {
          ui::Dimf("  Keeping the previous message");
        } else if (again->empty()) {
          ui::Warnf("The model gave no usable message");
          ui::Dimf("  Keeping the previous message");
        } else {
          message = std::move(*again);
          changed = true;
        }
        break;
      }
    }
  }
}

core::Result<> pushToOrigin() {
  const std::string branch = gitx::CurrentBranch();
  // The action writes only `outcome`, read after Spin has returned.
  core::Result<> outcome;
  ui::Spin("Pushing to origin/" + branch + "...", [&] { outcome = gitx::Push(branch); });
  TRY(std::move(outcome));
  ui::Successf("✓ Pushed to origin/%s", branch);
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
  run.plan = settings().DryRun;
  // A dry run stages its groups only in a scratch copy of the index, to size their prompts.
  std::unique_ptr<gitx::ScratchIndex> scratch;
  if (run.plan) {
    TRY_ASSIGN(scratch, gitx::ScratchIndex::Create());
    TRY_ASSIGN(const bool scoped, preparePlan(root));
    if (!scoped) return finishPlan();
  } else {
    TRY(prepareScopes(root, repoName(root)));
  }

  TRY(commitScopes(run, root));
  TRY(commitRemaining(run));
  if (run.plan) {
    showPlannedPush(run);
    return finishPlan();
  }
  TRY(offerPush());

  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
