#include "cmd/groups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "cmd/scopes.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/diff/secrets.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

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

/// `files` without those of the group being committed.
std::vector<std::string> without(std::vector<std::string> files, const std::vector<std::string>& committing) {
  const PathLookup taken(committing);
  files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string& p) { return taken.contains(p); }),
              files.end());
  return files;
}

}  // namespace

PathLookup::PathLookup(const std::vector<std::string>& paths) : sorted_(paths.begin(), paths.end()) {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
}

bool PathLookup::contains(std::string_view path) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), path);
}

std::shared_ptr<const TreeListing::Lists> TreeListing::get(gitx::Untracked untracked) {
  std::lock_guard lock(mutex_);
  if (!lists_) {
    auto lists = std::make_shared<Lists>();
    lists->staged = gitx::StagedFiles();
    lists->unstaged = gitx::UnstagedFiles();
    lists->untracked = gitx::UntrackedFiles(untracked);
    lists_ = std::move(lists);
  }
  return lists_;
}

void TreeListing::stale() {
  std::lock_guard lock(mutex_);
  lists_.reset();
}

void NoteCommitted(RunState& run, const std::vector<std::string>& files, const std::vector<std::string>& staged) {
  // A listed file that staged as no change was changed back meanwhile.
  if (staged.size() != files.size()) {
    run.listing->stale();
    return;
  }
  // A hook that staged anything made the commit's tree differ from the group's.
  const std::string tree = gitx::Git({"rev-parse", "-q", "--verify", "HEAD^{tree}"});
  if (tree.empty() || tree != run.area->stagedTree()) run.listing->stale();
}

std::vector<std::string> UntrackedSecrets(const RunState& run, const std::vector<std::string>& files) {
  std::vector<std::string> named;
  for (const std::string& file : files) {
    if (diff::LooksLikeSecretFile(file)) named.push_back(file);
  }
  if (named.empty()) return named;
  const std::vector<std::string>& untracked = run.listing->get(run.untracked)->untracked;
  const std::vector<std::string> staged = run.area->pendingUserPaths();
  const PathLookup listed(untracked);
  const PathLookup users(staged);
  std::erase_if(named, [&](const std::string& p) { return !listed.contains(p) || users.contains(p); });
  return named;
}

ai::StagedChange readStagedChange(const ai::Model& model, const ai::Fitting& fitting,
                                  const std::vector<std::string>& paths) {
  ai::StagedChange change;
  if (ai::ListsOnly(model, fitting, paths)) {
    change.numstat = gitx::StagedDiff(gitx::DiffForm::kCounts);
  } else {
    change.patch = gitx::StagedDiff();
  }
  return change;
}

InterruptNote::InterruptNote(gitx::StagingArea& area)
    : id_(core::cleanup::AddStep([&area](int) {
        const std::vector<std::string> labels = area.settleAfterSignal();
        if (labels.empty()) {
          ui::Warnf("Interrupted: nothing was committed, and everything is as it was");
        } else {
          ui::Warnf("Interrupted: committed %s; everything else is as it was", quotedList(labels, ", "));
        }
      })) {}

InterruptNote::~InterruptNote() { core::cleanup::RemoveStep(id_); }

bool GroupWalk::done(const std::string& path) const { return run_.leftOut.contains(path) || sink_.took(run_, path); }

/// The changed files a group may take: git's lists, plus what the user staged
/// that the work tree alone does not show (a `git rm --cached` file), without
/// nested repositories and without paths an earlier group took.
std::vector<std::string> GroupWalk::changedFiles() const {
  const auto lists = run_.listing->get(run_.untracked);
  std::vector<std::string> files = lists->staged;
  files.insert(files.end(), lists->unstaged.begin(), lists->unstaged.end());
  files.insert(files.end(), lists->untracked.begin(), lists->untracked.end());
  for (std::string& path : run_.area->pendingUserPaths()) files.push_back(std::move(path));
  files = sortedUnique(std::move(files));
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::string& p) { return isNestedRepository(p) || done(p); }),
              files.end());
  return withoutSecrets(std::move(files));
}

std::vector<std::string> GroupWalk::withoutSecrets(std::vector<std::string> files) const {
  if (!ui::AutoMode()) return files;
  const std::vector<std::string> secrets = UntrackedSecrets(run_, files);
  return without(std::move(files), secrets);
}

void GroupWalk::noteSecrets() {
  if (!ui::AutoMode()) return;
  for (const std::string& path : UntrackedSecrets(run_, run_.listing->get(run_.untracked)->untracked)) {
    if (!warned_.insert(path).second) continue;
    ui::Warnf(
        "⚠ %s is named like a secret and is left out of the commits: it stays in the work tree (list it in "
        ".gitignore to keep it out of git)",
        ui::Quote(path));
  }
}

std::vector<std::string> GroupWalk::remainingTracked() const {
  std::vector<std::string> files = run_.listing->get(run_.untracked)->unstaged;
  for (std::string& path : run_.area->pendingUserPaths()) {
    if (run_.area->trackedAtStart(path)) files.push_back(std::move(path));
  }
  files = sortedUnique(std::move(files));
  files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string& p) { return done(p); }), files.end());
  return files;
}

std::vector<std::string> GroupWalk::remainingUntracked(NestedNote note) const {
  std::vector<std::string> files = run_.listing->get(run_.untracked)->untracked;
  for (std::string& path : run_.area->pendingUserPaths()) {
    if (!run_.area->trackedAtStart(path) && inWorkTree(path)) files.push_back(std::move(path));
  }
  files = sortedUnique(std::move(files));
  std::vector<std::string> kept;
  for (std::string& path : files) {
    if (isNestedRepository(path)) {
      if (note == NestedNote::kSilent) continue;
      const std::string folder = path.substr(0, path.size() - 1);
      ui::Warnf(
          "⚠ %s is a git repository of its own and is left out; to add it as a submodule: git submodule add <url> %s",
          ui::Quote(folder), ui::Quote(folder));
    } else if (!done(path)) {
      kept.push_back(std::move(path));
    }
  }
  return withoutSecrets(std::move(kept));
}

bool GroupWalk::gitShowsChanges() const {
  if (run_.leftOut.empty()) return gitx::HasStatus(run_.untracked) || !run_.area->pendingUserPaths().empty();
  // What is left out is no change for the walk.
  std::vector<std::string> paths = gitx::ChangedFiles(run_.untracked);
  for (std::string& path : run_.area->pendingUserPaths()) paths.push_back(std::move(path));
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return !run_.leftOut.contains(p); });
}

std::optional<GroupGuess> GroupWalk::guessUntracked(const std::vector<std::string>& committing) const {
  std::vector<std::string> files = without(remainingUntracked(NestedNote::kSilent), committing);
  if (files.empty()) return std::nullopt;
  return GroupGuess{std::move(files), ""};
}

/// The first group of remaining files, offered after the scopes.
std::optional<GroupGuess> GroupWalk::guessRemaining(const std::vector<std::string>& committing) const {
  std::vector<std::string> tracked = without(remainingTracked(), committing);
  if (!tracked.empty()) return GroupGuess{std::move(tracked), ""};
  return guessUntracked(committing);
}

core::Result<> GroupWalk::handOver(const std::vector<std::string>& files, const std::string& label,
                                   const std::string& summary) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const std::string& file : files) {
    if (!file.empty()) paths.push_back(file);
  }
  if (paths.empty()) return {};
  // On a detached HEAD the commits belong to no branch: said before the first group.
  if (!run_.detachedChecked) {
    run_.detachedChecked = true;
    if (gitx::CurrentBranch().empty()) {
      ui::WarnBoldf("⚠ HEAD is detached: the commits will be on no branch");
      TRY(sink_.detachedHead());
    }
  }
  return sink_.take(run_, paths, label, summary);
}

/// One group per scope with changes, in byte order of the names.
core::Result<> GroupWalk::scopes(db::Store& store, const std::string& root) {
  ui::Magentaf("Finding scopes with changes...");
  // Read once: the run itself never changes the stored scopes.
  TRY_ASSIGN(const core::ScopeMap scopes, store.Scopes(root));
  const std::vector<std::string> names = sortedScopeNames(scopes);

  // A file belongs to the most specific scope that holds it: only scopes that receive a file have changes.
  std::vector<std::string> withChanges;
  {
    // Not kept for the walk: the listing holds the files already.
    std::set<std::string> owners;
    for (const std::string& file : changedFiles()) owners.insert(core::OwningScope(scopes, file));
    for (const std::string& scope : names) {
      if (owners.contains(scope)) withChanges.push_back(scope);
    }
  }
  if (withChanges.empty()) {
    ui::Dimf("No scoped changes found");
    return {};
  }
  ui::Infof("Scopes with changes: %s", quotedList(withChanges, " "));
  ui::Println();

  // Copied for the prefetch thread, which may outlive this function by one commit.
  auto shared = std::make_shared<const core::ScopeMap>(scopes);
  auto later = std::make_shared<const std::vector<std::string>>(withChanges);

  for (std::size_t index = 0; index < withChanges.size(); ++index) {
    const std::string& scope = withChanges[index];
    const std::vector<std::string>& prefixes = scopes.at(scope);
    run_.next = [this, shared, later, index](const std::vector<std::string>& committing) -> std::optional<GroupGuess> {
      const std::vector<std::string> left = without(changedFiles(), committing);
      for (std::size_t j = index + 1; j < later->size(); ++j) {
        std::vector<std::string> files = core::FilesOwnedBy(*shared, (*later)[j], left);
        if (!files.empty()) return GroupGuess{std::move(files), (*later)[j]};
      }
      return guessRemaining(committing);
    };
    ui::MagentaBoldf("Processing scope: %s", ui::Quote(scope));
    ui::Infof("  Paths: %s", quotedList(prefixes, ", "));
    // Read afresh: an earlier scope may have committed files under these prefixes too.
    const std::vector<std::string> files = core::FilesOwnedBy(scopes, scope, changedFiles());
    if (files.empty()) {
      ui::Dimf("  No files found in scope paths");
      ui::Println();
      continue;
    }
    sink_.scopeFiles(files);
    // A skipped or declined scope just leaves its files for the remaining groups.
    TRY(handOver(files, scope, scope));
  }
  return {};
}

/// Lists a remaining group and hands it over whole when the sink accepts it.
core::Result<> GroupWalk::offer(const std::vector<std::string>& files, const char* heading, const char* question,
                                const char* summary) {
  if (files.empty()) return {};
  ui::Magentaf("%s", heading);
  for (const std::string& file : files) ui::Dimf("  %s", ui::Quote(file));
  if (!sink_.accepts(question)) return {};
  return handOver(files, "", summary);
}

core::Result<> GroupWalk::remaining() {
  TRY(run_.area->unstage());
  if (!sink_.remainderLeft(*this)) return {};
  ui::Warnf("Processing remaining files outside any scope...");
  ui::Println();
  run_.next = [this](const std::vector<std::string>& committing) { return guessUntracked(committing); };
  TRY(offer(remainingTracked(), "Tracked unstaged files:", "Commit tracked unstaged files?",
            "the tracked files outside any scope"));
  run_.next = nullptr;
  noteSecrets();
  // Read only now: the tracked group's commit must not change what is listed here.
  return offer(remainingUntracked(NestedNote::kSay), "Untracked files:", "Commit untracked files?",
               "the untracked files");
}

core::Result<> GroupWalk::walk(db::Store& store, const std::string& root) {
  noteSecrets();
  TRY(scopes(store, root));
  return remaining();
}

}  // namespace korvel::cmd
