// The dry run: the commit run's reading steps, with every group staged only
// in a scratch copy of the index so its prompt can be sized.

#include "cmd/dryrun.hpp"

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/ranges.h>

#include "cmd/root.hpp"
#include "cmd/scopes.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/scratch.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

// Without the model's vocabulary at hand a token is taken as this many bytes,
// a fair mean for source code and English text.
constexpr std::size_t kEstimatedBytesPerToken = 4;

std::size_t estimateTokens(std::size_t bytes) { return (bytes + kEstimatedBytesPerToken - 1) / kEstimatedBytesPerToken; }

std::vector<std::string> without(const std::vector<std::string>& files, const std::set<std::string>& taken) {
  std::vector<std::string> rest;
  for (const std::string& file : files) {
    if (taken.count(file) == 0) rest.push_back(file);
  }
  return rest;
}

void noteLegacy(const std::string& root) {
  for (const char* legacy : {".github/Repo.toml", ".github/scopes.json"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(root + "/" + legacy, ec)) {
      ui::Warnf("↻ A real run would first migrate %s into the database; this plan uses the stored scopes", legacy);
      return;
    }
  }
}

[[nodiscard]] core::Result<> noteRefresh(const std::string& root) {
  if (settings().NoAutoRefresh) return {};
  TRY_ASSIGN(const db::StoredHash stored, store().StoredGitignoreHash(root));
  if (stored.present && stored.hash != gitx::GitignoreHash(root)) {
    ui::Warnf("↻ .gitignore changed — a real run would regenerate the scopes with Ollama first; this plan uses the "
              "stored ones");
  }
  return {};
}

void showPromptSize(const PromptSize& size) {
  const std::string shortened = size.shortened ? "; the diff would be shortened to fit" : "";
  if (size.exact) {
    ui::Infof("  Prompt: %d of %d tokens%s", static_cast<long long>(size.tokens), static_cast<long long>(size.window),
              shortened);
  } else {
    ui::Infof("  Prompt: about %d of %d tokens (estimated)%s", static_cast<long long>(size.tokens),
              static_cast<long long>(size.window), shortened);
  }
}

/// Lists a group, stages it in the scratch index and sizes its prompt. True
/// when a real run would commit it (git stages something).
bool showGroup(const std::vector<std::string>& files, const std::string& label) {
  ui::Dimf("  Files (%d):", static_cast<int>(files.size()));
  for (const std::string& file : files) ui::Dimf("    %s", file);
  gitx::ResetStaging();
  if (auto staged = gitx::StageFiles(files); !staged) {
    ui::Errorf("  Staging these files would fail: %s", staged.error().message());
    ui::Println();
    return false;
  }
  const std::string diff = gitx::StagedDiff();
  gitx::ResetStaging();
  if (diff.empty()) {
    ui::Dimf("  Nothing to commit: these files do not differ from the last commit");
    ui::Println();
    return false;
  }
  showPromptSize(commitPromptSize(diff, label));
  ui::Println();
  return true;
}

/// `spaced`: a blank line was just printed.
void showUnpushed(std::size_t planned, bool spaced) {
  const std::vector<std::string> unpushed = gitx::UnpushedCommits();
  if (!spaced) ui::Println();
  if (unpushed.empty() && planned == 0) {
    ui::Dimf("No unpushed commits");
    return;
  }
  ui::MagentaBoldf("Unpushed Commits");
  ui::Infof("%d commit(s) ready to push now, and %d more from the groups above", static_cast<int>(unpushed.size()),
            static_cast<int>(planned));
  if (!unpushed.empty()) ui::Println();
  for (const std::string& entry : unpushed) {
    const auto blank = entry.find(' ');
    const std::string hash = blank == std::string::npos ? entry : entry.substr(0, blank);
    const std::string subject = blank == std::string::npos ? std::string() : entry.substr(blank + 1);
    ui::Printf("  %s %s", ui::Bold(hash), subject);
  }
  ui::Println();
  const std::string branch = gitx::CurrentBranch();
  if (settings().Push || ui::AutoMode()) {
    ui::Dimf("A real run would push to origin/%s", branch);
  } else {
    ui::Dimf("A real run would ask before pushing to origin/%s", branch);
  }
}

[[nodiscard]] core::Result<> finished() {
  ui::Println();
  ui::SuccessBoldf("Dry run: nothing was changed");
  return {};
}

}  // namespace

PromptSize commitPromptSize(std::string_view diff, std::string_view scope) {
  const std::string filtered = diff::Filter(diff);
  const ai::PromptFrame frame = ai::commitPromptFrame(scope);
  PromptSize size;
  size.tokens = estimateTokens(frame.head.size() + filtered.size() + frame.tail.size());
  size.window = static_cast<std::size_t>(ai::kCommitContext);
  // The reply needs its room in the window too.
  size.shortened = filtered.size() != diff.size() ||
                   size.tokens + static_cast<std::size_t>(ai::kCommitTokenLimit) > size.window;
  return size;
}

core::Result<> showPlan(const std::string& root) {
  ui::Infof("Dry run: showing what a commit run would do; nothing is staged, committed, pushed or stored");
  ui::Println();
  // Every git command from here on sees a copy of the index, so sizing a
  // group's prompt can stage it without touching the user's staging area.
  TRY_ASSIGN(const auto scratch, gitx::ScratchIndex::Create());

  noteLegacy(root);
  bool has = false;
  if (hasStore()) {
    TRY_ASSIGN(has, store().HasScopes(root));
  }
  if (!has) {
    ui::WarnBoldf("⚠ No scopes configured for this repository");
    ui::Println();
    ui::Dimf("Run 'gh korvel init' to configure scopes (a commit run without --dry-run offers to generate them)");
    return finished();
  }
  TRY(noteRefresh(root));

  ui::Magentaf("Finding scopes with changes...");
  const std::vector<std::string> changed = gitx::ChangedFiles();
  TRY_ASSIGN(const core::ScopeMap scopes, store().Scopes(root));
  std::vector<std::string> withChanges;
  for (const std::string& scope : sortedScopeNames(scopes)) {
    if (!gitx::FilesInScope(changed, scopes.at(scope)).empty()) withChanges.push_back(scope);
  }
  if (withChanges.empty()) {
    ui::Dimf("No scoped changes found");
  } else {
    ui::Infof("Scopes with changes: %s", fmt::to_string(fmt::join(withChanges, " ")));
    ui::Println();
  }

  // What earlier groups would have committed: a real run reads the changes
  // afresh before each scope and no longer finds these.
  std::set<std::string> taken;
  std::size_t planned = 0;
  bool spaced = !withChanges.empty();
  for (const std::string& scope : withChanges) {
    const std::vector<std::string>& prefixes = scopes.at(scope);
    ui::MagentaBoldf("Scope %s", scope);
    ui::Infof("  Paths: %s", fmt::to_string(fmt::join(prefixes, ", ")));
    const std::vector<std::string> files = gitx::FilesInScope(without(changed, taken), prefixes);
    if (files.empty()) {
      ui::Dimf("  No files found in scope paths");
      ui::Println();
      continue;
    }
    if (!showGroup(files, scope)) continue;
    taken.insert(files.begin(), files.end());
    ++planned;
  }

  // As a real run does before offering the rest: the staging area back to the last commit.
  gitx::ResetStaging();
  const std::vector<std::string> tracked = without(gitx::UnstagedFiles(), taken);
  if (!tracked.empty()) {
    spaced = true;
    ui::MagentaBoldf("Remaining tracked files");
    if (showGroup(tracked, "")) {
      taken.insert(tracked.begin(), tracked.end());
      ++planned;
    }
  }
  const std::vector<std::string> untracked = without(gitx::UntrackedFiles(), taken);
  if (!untracked.empty()) {
    spaced = true;
    ui::MagentaBoldf("Remaining untracked files");
    if (showGroup(untracked, "")) ++planned;
  }

  showUnpushed(planned, spaced);
  return finished();
}

}  // namespace korvel::cmd
