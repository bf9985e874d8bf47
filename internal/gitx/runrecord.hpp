#pragma once
// What a commit run owes the user's staging area, in one small file of the git
// directory: a run killed outright (SIGKILL, a lost machine) cannot settle its
// last commit, so the next run that takes the run lock does. The same file
// keeps, until the next run, what the last run started from and ended at.

#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::gitx {

/// The record's name inside the git directory.
inline constexpr const char* kRunRecordName = "gh-korvel-run";

/// The files a run keeps beside the index, by suffix of the index's name.
inline constexpr const char* kCopySuffix = ".gh-korvel";
inline constexpr const char* kPreviewSuffix = ".gh-korvel-next";
inline constexpr const char* kMergeSuffix = ".gh-korvel-merge";

/// A real index entry as recorded: "MODE OID", kEntryAbsent, kEntryIntent
/// (added with intent only), or kEntryAtParent (whatever the commit's parent
/// has for the path, absent included).
inline constexpr const char* kEntryAbsent = "absent";
inline constexpr const char* kEntryIntent = "intent";
inline constexpr const char* kEntryAtParent = "parent";

struct RecordedEntry {
  std::string path;
  std::string entry;
  bool operator==(const RecordedEntry&) const = default;
};

/// The commit a run is making: until the real index shows it, the run owes it.
struct PendingCommit {
  std::string label;
  std::string headBefore;              // "" before a repository's first commit
  std::string tree;                    // the tree the commit will have
  std::vector<RecordedEntry> entries;  // the group's paths and their real entries
};

/// An entry the user had staged before the run (differing from HEAD).
struct StagedEntry {
  std::string path;
  std::string mode;  // "000000" for a staged removal
  std::string oid;
  bool intentToAdd = false;
  bool operator==(const StagedEntry&) const = default;
};

struct RunRecord {
  long pid = 0;
  std::string startHead;
  std::optional<std::string> endHead;  // set once the run is over
  std::vector<StagedEntry> staged;
  /// The real index's entries that differ from HEAD as the run left them, so
  /// that undo can tell whether anything was staged since; nothing in a record
  /// of an older version, or when they could not be read.
  std::optional<std::vector<StagedEntry>> left;
  std::optional<PendingCommit> pending;
};

/// The record's path in the git directory of the repository git sees; "" outside one.
[[nodiscard]] std::string RunRecordPath();
/// The record at `path`; nothing when there is none.
[[nodiscard]] core::Result<std::optional<RunRecord>> ReadRunRecord(const std::string& path);
/// Replaces the record at `path` at once: a temporary file, synced, renamed over it.
[[nodiscard]] core::Result<> WriteRunRecord(const std::string& path, const RunRecord& record);

/// What the last finished run changed, for taking it back.
struct LastRun {
  long pid = 0;
  std::string startHead;
  std::string endHead;
  std::vector<StagedEntry> staged;
  std::optional<std::vector<StagedEntry>> left;
};
/// The last run that is over; nothing when none is recorded or one is still going.
[[nodiscard]] core::Result<std::optional<LastRun>> ReadLastRun();
/// Removes the record of the last run (with the run lock held, once it is taken back).
[[nodiscard]] core::Result<> ClearLastRun();

/// Whether the last run can be taken back, and what taking it back would undo.
struct UndoPlan {
  enum class Verdict {
    kReady,           ///< its commits can go: HEAD, remotes and staging area as it left them
    kNothing,         ///< no finished run is recorded
    kNoCommits,       ///< the run committed nothing
    kHeadMoved,       ///< HEAD is not where the run left it
    kUnknown,         ///< the record does not say how the run left the staging area
    kPushed,          ///< a remote-tracking ref holds its commits
    kStagingChanged,  ///< the staging area changed since the run ended
  };
  Verdict verdict = Verdict::kNothing;
  LastRun run;
  std::string head;                  ///< HEAD now, "" before the first commit
  std::vector<std::string> commits;  ///< the run's commits, "SHORT-HASH SUBJECT", newest first
  std::vector<std::string> remotes;  ///< for kPushed: the remote-tracking refs holding them
  std::vector<std::string> changed;  ///< for kStagingChanged: the paths staged otherwise since
};
/// Reads the last run's record and checks it against the repository; changes nothing.
[[nodiscard]] core::Result<UndoPlan> PlanUndo();

/// What FinishInterruptedRun did about a record left by a run that is gone.
struct Recovery {
  enum class Outcome {
    kNothing,       ///< no run owed anything
    kCommitted,     ///< its commit was made: the staging area now shows it
    kNotCommitted,  ///< no commit was made: the user's entries are as they were
    kOwed,          ///< neither could be told apart: left alone, `line` says what is owed
  };
  Outcome outcome = Outcome::kNothing;
  /// The line to show the user; empty for kNothing.
  std::string line;
  /// The paths left alone because they were staged anew since.
  std::vector<std::string> untouched;
};

/// For every command that holds the run lock, before it changes anything: a
/// record left by an earlier run (gone, since the lock was free) is settled.
/// When HEAD is a commit on the recorded parent with the recorded tree, the
/// paths it changed take HEAD's entries in the real index; with HEAD still at
/// the recorded parent, the user's entries stand. Only paths whose real entry
/// is still the recorded one (or the parent's, for a path a hook added) are
/// touched. Leftover private index files are removed, never written through.
[[nodiscard]] core::Result<Recovery> FinishInterruptedRun();
/// The dry run's view of the same: the line saying what a record owes, or
/// "" when nothing is owed. Changes nothing.
[[nodiscard]] core::Result<std::string> PendingRunNote();

/// `git reset -q HEAD -- <paths>` with each path quoted for a POSIX shell as needed.
[[nodiscard]] std::string ResetCommand(const std::vector<std::string>& paths);

}  // namespace korvel::gitx
