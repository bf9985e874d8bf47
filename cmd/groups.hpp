#pragma once
// The group walk the commit run and the dry run share: one group per scope
// with changes, then the remaining tracked files, then the remaining untracked
// files, each without what earlier groups took, and for the prefetch the group
// that would come next. A sink decides what happens to each group.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/prefetch.hpp"
#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/staging.hpp"

namespace korvel::cmd {

/// git's lists of changed and untracked files, read once per run: what the
/// run commits is left out by the sink's took(), so they are read again only
/// after something else may have moved the tree (a hook's additions to a
/// commit, a group whose changes were gone). Safe on any thread; a stale
/// listing is read again by whichever thread asks first.
class TreeListing : core::NonCopyable {
 public:
  struct Lists {
    std::vector<std::string> staged;     // against HEAD, in the index git is pointed at
    std::vector<std::string> unstaged;   // git diff --name-only
    std::vector<std::string> untracked;  // as gitx::UntrackedFiles
  };
  [[nodiscard]] std::shared_ptr<const Lists> get(gitx::Untracked untracked);
  /// The next get() lists the tree again.
  void stale();

 private:
  std::mutex mutex_;
  std::shared_ptr<const Lists> lists_;
};

/// What one commit run keeps from group to group.
///
/// Threads: the run's own thread owns all of it. The prefetch thread only
/// calls a copy of `next`, which lists files through `area` and asks the
/// sink's took(); the run's thread meanwhile waits for the user and touches
/// neither `area` nor the sink's record until Prefetch::take or
/// Prefetch::drop has returned (both wait for that step to end).
struct RunState {
  gitx::Untracked untracked = gitx::Untracked::kListed;
  gitx::StagingArea* area = nullptr;
  bool detachedChecked = false;
  /// Paths no group takes: they stay in the work tree as they are (the legacy
  /// file a migration renamed, and its archive). Set before the walk.
  std::set<std::string> leftOut;
  /// Shared with copies made for the prefetch thread.
  std::shared_ptr<TreeListing> listing = std::make_shared<TreeListing>();
  /// The group after the current one, for the prefetch; empty when none follows.
  NextGroup next;
};

class GroupWalk;

/// Lookups in a list of paths without a copy of every name (a group may hold
/// a hundred thousand); the list must outlive it and stay unchanged.
class PathLookup {
 public:
  explicit PathLookup(const std::vector<std::string>& paths);
  [[nodiscard]] bool contains(std::string_view path) const;
  /// Distinct paths.
  [[nodiscard]] std::size_t size() const { return sorted_.size(); }

 private:
  std::vector<std::string_view> sorted_;
};

/// Those of `files` that git lists as untracked, the user did not stage, and
/// that are named like secrets (diff::LooksLikeSecretFile): they never go
/// into a commit without the user's word. Runs git only when a name matches;
/// may run on the prefetch thread.
[[nodiscard]] std::vector<std::string> UntrackedSecrets(const RunState& run, const std::vector<std::string>& files);

/// After the run's commit of `staged`, the part of the group `files` that git
/// staged: the listing is read again when some of `files` held no change, or
/// when the commit's tree is not the one the group was staged as (a hook
/// staged something, and may have changed more).
void NoteCommitted(RunState& run, const std::vector<std::string>& files, const std::vector<std::string>& staged);

/// The change staged for a group of `paths` in the index git is pointed at,
/// read as its commit prompt needs it (ai::ListsOnly).
[[nodiscard]] ai::StagedChange readStagedChange(const ai::Model& model, const ai::Fitting& fitting,
                                                const std::vector<std::string>& paths);

/// What happens to each group the walk finds: committing it, or sizing it for the plan.
class GroupSink : core::NonCopyable {
 public:
  virtual ~GroupSink() = default;

  /// Whether a group handed over earlier took `path`. May run on the prefetch thread.
  [[nodiscard]] virtual bool took(const RunState& run, const std::string& path) const = 0;
  /// HEAD is detached (already said), before the first group: go on, or an
  /// error that ends the run.
  [[nodiscard]] virtual core::Result<> detachedHead() = 0;
  /// A scope's files, just before they are handed over.
  virtual void scopeFiles(const std::vector<std::string>& files) = 0;
  /// Whether a remaining group, just listed, is handed over; `question` is what a commit run asks.
  [[nodiscard]] virtual bool accepts(const char* question) = 0;
  /// Whether the remaining groups are worth walking once the scopes are done.
  [[nodiscard]] virtual bool remainderLeft(const GroupWalk& walk) = 0;
  /// One group (no empty names); `summary` names it in the line a signal
  /// prints. An error ends the run.
  [[nodiscard]] virtual core::Result<> take(RunState& run, const std::vector<std::string>& files,
                                            const std::string& label, const std::string& summary) = 0;
};

/// Whether a nested repository met among the untracked files is named.
enum class NestedNote { kSay, kSilent };

class GroupWalk : core::NonCopyable {
 public:
  /// `run.area` must be open; both outlive the walk, and the walk outlives any prefetch it feeds.
  GroupWalk(RunState& run, GroupSink& sink) : run_(run), sink_(sink) {}

  /// The scopes with changes of `root` (in byte order of the names), then the
  /// remaining tracked and untracked files, each group handed to the sink.
  [[nodiscard]] core::Result<> walk(db::Store& store, const std::string& root);

  /// The remaining tracked files: changed in the work tree, or staged by the user.
  [[nodiscard]] std::vector<std::string> remainingTracked() const;
  /// The remaining untracked files, new files the user staged among them. A
  /// nested repository is left out, and named unless kSilent: committed, it
  /// would be a gitlink without .gitmodules that no clone can fill. In auto
  /// mode, so are UntrackedSecrets (named at the walk's start and here).
  [[nodiscard]] std::vector<std::string> remainingUntracked(NestedNote note) const;
  /// Whether git shows any change, or the user staged anything.
  [[nodiscard]] bool gitShowsChanges() const;

 private:
  [[nodiscard]] std::vector<std::string> changedFiles() const;
  /// `files` without UntrackedSecrets in auto mode, where nobody is asked.
  [[nodiscard]] std::vector<std::string> withoutSecrets(std::vector<std::string> files) const;
  /// Warns once about each untracked file that auto mode leaves out as a secret.
  void noteSecrets();
  /// Whether `path` is no longer the walk's: left out, or taken by an earlier group.
  [[nodiscard]] bool done(const std::string& path) const;
  [[nodiscard]] core::Result<> scopes(db::Store& store, const std::string& root);
  [[nodiscard]] core::Result<> remaining();
  [[nodiscard]] core::Result<> offer(const std::vector<std::string>& files, const char* heading, const char* question,
                                     const char* summary);
  [[nodiscard]] core::Result<> handOver(const std::vector<std::string>& files, const std::string& label,
                                        const std::string& summary);
  [[nodiscard]] std::optional<GroupGuess> guessUntracked(const std::vector<std::string>& committing) const;
  [[nodiscard]] std::optional<GroupGuess> guessRemaining(const std::vector<std::string>& committing) const;

  RunState& run_;
  GroupSink& sink_;
  // The secrets warned about; the run's thread only.
  std::set<std::string> warned_;
};

/// Says on a signal what was committed; the rest is as it was.
class InterruptNote : core::NonCopyable {
 public:
  explicit InterruptNote(gitx::StagingArea& area);
  ~InterruptNote();

 private:
  int id_;
};

}  // namespace korvel::cmd
