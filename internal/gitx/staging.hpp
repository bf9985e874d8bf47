#pragma once
// The user's staging area, kept safe for the length of a commit run. Groups
// are built and committed in a private copy of the index (every git run of the
// process is pointed at it), so nothing another git process does to the real
// index can slip into a commit, and the real index changes only when a commit
// is made: the committed paths then take HEAD's entries, every other path
// keeps exactly the entry the user had (mode, object, staged removal,
// intent-to-add). A run that commits nothing leaves the real index untouched.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/cleanup.hpp"
#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runrecord.hpp"

namespace korvel::gitx {

class StagingArea : core::NonCopyable {
 public:
  /// Copies the index aside (a file of its own, made new) and points git at
  /// the copy (GIT_INDEX_FILE); starts the run record. Call with the run lock
  /// held, after FinishInterruptedRun: leftovers of an earlier run are removed.
  /// Refuses, as CheckIndexUnlocked, while another git process holds the index.
  [[nodiscard]] static core::Result<std::unique_ptr<StagingArea>> Open();
  /// Removes the copy, records the run as over and points git back at the user's index.
  ~StagingArea();

  /// Paths whose staged entry differed from HEAD before the run (staged
  /// changes, removals, intent-to-add) and that no commit has taken yet: the
  /// work tree alone does not show them all (a `git rm --cached` file is
  /// unchanged there).
  [[nodiscard]] std::vector<std::string> pendingUserPaths() const;
  /// Whether HEAD had `path` when the run started (false for a staged new file).
  [[nodiscard]] bool trackedAtStart(const std::string& path) const;
  /// Whether a commit of this run took `path`.
  [[nodiscard]] bool committed(const std::string& path) const;

  /// Stages exactly `paths` on top of HEAD: the user's own entries for them
  /// (so a mode set only in the index survives), refreshed from the work tree;
  /// a path the user removed from the index stays removed.
  [[nodiscard]] core::Result<> stage(const std::vector<std::string>& paths);
  /// Copies the index git is pointed at to previewIndex(), for a thread
  /// working ahead of the run (under an IndexScope of that file).
  [[nodiscard]] core::Result<> openPreview() const;
  /// The diff `stage(paths)` would give after the commit in hand, built in
  /// the opened previewIndex() the way stage() builds it, so neither the copy
  /// nor the user's index changes; trimmed as StagedDiff. The file stays for
  /// the caller to remove. Safe on a thread of its own while the run stages
  /// and commits.
  [[nodiscard]] core::Result<std::string> previewDiff(const std::vector<std::string>& paths,
                                                      DiffForm form = DiffForm::kPatch) const;
  /// The index file previewDiff builds in, beside the copy in the git folder.
  [[nodiscard]] std::string previewIndex() const;

  /// Back to HEAD, when anything is staged.
  [[nodiscard]] core::Result<> unstage();
  /// Works out now what the commit of the staged group reads before it
  /// starts (its tree, its paths), so that less git work follows the user's
  /// answer. Used while the copy is unchanged since; staging again or
  /// unstaging forgets it; a failure here is left for the commit.
  void prepareCommit();
  /// StagedPaths of the copy: prepareCommit's list while the copy is unchanged since.
  [[nodiscard]] core::Result<std::vector<std::string>> stagedPaths() const;
  /// Runs `commit` for the staged `paths` (labelled `label` in the summary)
  /// and, when it succeeds, brings the user's index up to date: the paths the
  /// commit changed (a hook's additions included) take HEAD's entries. What
  /// the commit owes is in the run record from before it starts until the
  /// user's index shows it, for a run killed meanwhile.
  template <class Commit>
  [[nodiscard]] core::Result<> commit(const std::vector<std::string>& paths, const std::string& label, Commit&& run) {
    TRY(beginCommit(paths, label));
    core::Result<> made = run();
    endCommit(made.has_value());
    if (!made) return made;
    return publish();
  }

  /// The tree the last commit()'s group was staged as, before any hook ran:
  /// HEAD's tree when the commit holds exactly that.
  [[nodiscard]] std::string stagedTree() const;
  /// The labels of the groups committed so far, oldest first.
  [[nodiscard]] std::vector<std::string> committedLabels() const;
  /// For a signal, on the watcher thread: settles a commit that was cut off
  /// (made or not, by HEAD), brings the user's index up to date, and removes
  /// the copy. Returns the labels of the groups committed.
  std::vector<std::string> settleAfterSignal();

 private:
  struct UserEntry {
    std::string mode;  // "000000" for a staged removal
    std::string oid;
    bool tracked = false;  // in HEAD at the start
    bool intentToAdd = false;
  };
  struct InFlight {
    std::vector<std::string> paths;
    std::string label;
    std::string headBefore;
  };

  struct GroupEntries {
    std::string entries;                    // the user's own, for update-index --index-info
    std::vector<std::string> fromWorkTree;  // to be refreshed from the work tree
  };

  StagingArea(std::string userIndex, std::string copy, std::optional<std::string> previousEnv);

  [[nodiscard]] GroupEntries entriesFor(const std::vector<std::string>& paths) const;

  [[nodiscard]] core::Result<> beginCommit(const std::vector<std::string>& paths, const std::string& label);
  void endCommit(bool made);
  /// The paths of the user's staged entries that the commit on `headBefore` changed.
  [[nodiscard]] std::vector<std::string> changedByCommit(const std::string& headBefore) const;
  /// Rewrites the run record after `change`; a failure to write is not the run's end.
  template <class Change>
  void updateRecord(Change&& change) {
    if (recordPath_.empty()) return;
    // Not cut in half by a signal: a temporary file would be left behind.
    const core::cleanup::Critical critical;
    std::lock_guard lock(recordMutex_);
    change(record_);
    (void)WriteRunRecord(recordPath_, record_);
  }
  /// Real index := the copy (HEAD everywhere) plus the user's entries for
  /// every path not committed. Nothing happens before the first commit.
  [[nodiscard]] core::Result<> publish();
  [[nodiscard]] core::Result<> resetCopy() const;
  /// With the real index's lock held: the real index as it is now, with the
  /// paths committed since the last publish at HEAD's entries, in place of
  /// the lock's content. For when another process changed the staging area
  /// during the run: what it staged is kept.
  [[nodiscard]] core::Result<> mergeIntoLock(const std::string& lock);
  /// The error when the real index's lock stays held: what the run owes, and how it gets settled.
  [[nodiscard]] core::Result<> lockHeld(const std::string& lock);

  std::string userIndex_;
  std::string copy_;
  std::optional<std::string> previousEnv_;
  std::string startHead_;
  // The real index as this run last saw or wrote it (ctime, mtime, size, inode).
  std::string seen_;
  std::set<std::string> published_;  // committed paths the real index shows
  std::unordered_map<std::string, UserEntry> user_;

  std::mutex recordMutex_;
  std::string recordPath_;
  RunRecord record_;  // guarded by recordMutex_

  // Shared with the signal watcher; never held across a git run.
  mutable std::mutex mutex_;
  std::set<std::string> committed_;
  std::vector<std::string> labels_;
  std::optional<InFlight> inFlight_;
  struct Prepared {
    std::string tree;
    std::vector<std::string> paths;
    std::string copy;  // the copy's identity when they were read
  };
  /// prepareCommit's reading, while the copy is still as it was then.
  [[nodiscard]] const Prepared* prepared() const;
  std::optional<Prepared> prepared_;  // from prepareCommit()
  std::string stagedTree_;            // of the last commit's group
  bool dirty_ = false;                // the copy differs from HEAD
};

/// Refuses, in git's own words and with its advice, while the user's index is
/// locked (index.lock exists): git itself would refuse to commit, and the
/// run could not show its commits in the staging area.
[[nodiscard]] core::Result<> CheckIndexUnlocked();

/// The paths staged now against HEAD, in the index git is pointed at.
[[nodiscard]] core::Result<std::vector<std::string>> StagedPaths();

/// The entries of `index` (or, for "", the index git is pointed at) that
/// differ from HEAD, sorted by path: staged changes, removals, intent-to-add.
[[nodiscard]] core::Result<std::vector<StagedEntry>> ReadStagedEntries(const std::string& index = "");

/// Takes back the commits of `run`, the work tree left as it is: HEAD (still
/// at run.endHead, checked as it moves) returns to run.startHead, and the real
/// index holds run.startHead's entries but for the entries the user had staged
/// before the run, restored exactly. Refuses, changing nothing, while the
/// index is locked or when it is no longer as run.left says the run left it.
[[nodiscard]] core::Result<> TakeBackRun(const LastRun& run);

}  // namespace korvel::gitx
