// The commit run: one commit per scope with changes, then the remaining
// tracked and untracked files, then the unpushed list and the push.

#include "cmd/commit.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "cmd/commands.hpp"
#include "cmd/initcmd.hpp"
#include "cmd/migrate.hpp"
#include "cmd/root.hpp"
#include "cmd/scopes.hpp"
#include "internal/ai/messages.hpp"
#include "internal/gitx/git.hpp"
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
[[nodiscard]] core::Result<> commitScopes(const std::string& root) {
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
    const std::vector<std::string> files = gitx::FilesInScope(gitx::ChangedFiles(), prefixes);
    if (files.empty()) {
      ui::Dimf("  No files found in scope paths");
      ui::Println();
      continue;
    }
    // A skipped or declined scope just leaves its files for the remaining groups.
    TRY(commitGroup(files, scope));
  }
  return {};
}

/// Lists a remaining group and commits it whole on confirmation.
[[nodiscard]] core::Result<> offerGroup(const std::vector<std::string>& files, const char* heading,
                                        const char* question) {
  if (files.empty()) return {};
  ui::Magentaf("%s", heading);
  for (const std::string& file : files) ui::Dimf("  %s", file);
  if (!ui::Confirm(question)) return {};
  TRY(commitGroup(files, ""));
  return {};
}

[[nodiscard]] core::Result<> commitRemaining() {
  gitx::ResetStaging();
  if (!gitx::HasStatus()) return {};
  ui::Warnf("Processing remaining files outside any scope...");
  ui::Println();
  TRY(offerGroup(gitx::UnstagedFiles(), "Tracked unstaged files:", "Commit tracked unstaged files?"));
  // Read only now: the tracked group's commit must not change what is listed here.
  TRY(offerGroup(gitx::UntrackedFiles(), "Untracked files:", "Commit untracked files?"));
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
  for (const std::string& entry : unpushed) {
    const auto blank = entry.find(' ');
    const std::string hash = blank == std::string::npos ? entry : entry.substr(0, blank);
    const std::string subject = blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    ui::Printf("  %s %s", ui::Bold(hash), subject);
  }
  ui::Println();
  if (settings().Push || ui::Confirm("Push commits to origin?")) return pushToOrigin();
  ui::Dimf("Skipped push");
  return {};
}

}  // namespace

core::Result<bool> commitGroup(const std::vector<std::string>& files, const std::string& label) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) {
    if (!file.empty()) paths.push_back(file);
  }
  if (paths.empty()) return false;

  const std::string shown = label.empty() ? "these changes" : label;
  gitx::ResetStaging();
  TRY(gitx::StageFiles(paths));

  const std::string diff = gitx::StagedDiff();
  if (diff.empty()) {
    gitx::ResetStaging();
    return false;
  }

  // The action writes only `message`, read after Spin has returned.
  std::string message;
  ui::Spin("Generating commit message...", [&] {
    auto reply = ai::CommitMessage(sharedModel(), diff, label);
    if (reply) {
      message = std::move(*reply);
    } else {
      ui::Errorf("%s failed to generate a commit message: %s", serverName(true), reply.error().message());
    }
  });
  if (message.empty()) {
    gitx::ResetStaging();
    return false;
  }

  ui::Panel(message);
  if (!ui::Confirm("Commit " + shown + "?")) {
    gitx::ResetStaging();
    ui::Dimf("  Skipped %s", shown);
    ui::Println();
    return false;
  }
  // On failure the group stays staged, so the user can look at what was refused.
  TRY(gitx::Commit(message));
  ui::Successf("✓ Committed %s", shown);
  ui::Println();
  return true;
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

  const std::string name = repoName(root);
  TRY(prepareScopes(root, name));

  TRY(commitScopes(root));
  TRY(commitRemaining());
  TRY(offerPush());

  ui::Println();
  ui::SuccessBoldf("✓ Done!");
  return {};
}

}  // namespace korvel::cmd
