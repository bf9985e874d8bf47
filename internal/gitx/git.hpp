#pragma once
// The program's only way into a repository: runs git and reads what it prints.
// Path lists are read NUL-separated and never trimmed; paths handed back to
// git go through stdin, never argv, so no name is ever an option or pattern.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"

namespace korvel::gitx {

/// For its lifetime, git run by this thread through this adapter reads and
/// writes `index` instead of the index the process points git at: a thread
/// working ahead of the run must never hold the lock of the run's index.
class IndexScope : core::NonCopyable {
 public:
  explicit IndexScope(std::string index);
  ~IndexScope();

 private:
  std::string index_;
  const std::string* previous_;
};

/// git's stdout for `args`, trimmed; empty on any failure.
[[nodiscard]] std::string Git(const std::vector<std::string>& args);
/// Whether the current directory is inside a work tree (exit status only).
[[nodiscard]] bool IsRepo();
/// Splits at line feeds, dropping empty pieces; lines are not trimmed.
[[nodiscard]] std::vector<std::string> Lines(std::string_view text);
/// Splits NUL-separated output, dropping empty pieces; entries are not trimmed.
[[nodiscard]] std::vector<std::string> NulList(std::string_view text);

/// Whether untracked files take part: people who keep a home folder in git
/// set status.showUntrackedFiles=no so that the rest of it stays out of sight.
enum class Untracked { kListed, kHidden };
/// kHidden exactly when status.showUntrackedFiles is "no" (or false).
[[nodiscard]] Untracked UntrackedSetting();

/// Staged, unstaged and untracked (not ignored) paths, de-duplicated, sorted by bytes.
[[nodiscard]] std::vector<std::string> ChangedFiles(Untracked untracked = Untracked::kListed);
/// Paths staged against HEAD (`git diff --cached --name-only`, renames as removal and addition), in git's order.
[[nodiscard]] std::vector<std::string> StagedFiles();
/// Changed tracked paths not staged (`git diff --name-only`), in git's order.
[[nodiscard]] std::vector<std::string> UnstagedFiles();
/// Every tracked path (`git ls-files -z`), as git lists them; empty when git fails.
[[nodiscard]] std::vector<std::string> TrackedFiles();
/// Untracked paths no ignore rule excludes, in git's order (none when hidden).
/// A nested repository is listed as its folder with a trailing slash.
[[nodiscard]] std::vector<std::string> UntrackedFiles(Untracked untracked = Untracked::kListed);
/// Whether `git status --porcelain` lists anything.
[[nodiscard]] bool HasStatus(Untracked untracked = Untracked::kListed);
/// Unstages everything; the outcome is ignored.
void ResetStaging();
/// One-line log entries (hash, blank, subject) on no remote, newest first:
/// those of every branch and of HEAD, which may be on none.
[[nodiscard]] std::vector<std::string> UnpushedCommits();
/// Tracked and untracked (not ignored) paths, sorted, one per line.
[[nodiscard]] std::string Filetree(Untracked untracked = Untracked::kListed);
/// What GitignoreHash found.
struct GitignoreDigest {
  /// Lower-case hex SHA-256 of the file, or "" when it is missing or cannot be read.
  std::string hash;
  /// Why an existing file cannot be read (a link, not a regular file, or over
  /// 1 MiB), naming the file; "" when it was read or is missing.
  std::string unreadable;
};
/// The hash of root/.gitignore; the caller says what `unreadable` holds.
[[nodiscard]] GitignoreDigest GitignoreHash(const std::string& root);
/// `git rev-parse --show-toplevel`, trimmed, or "".
[[nodiscard]] std::string RepoRoot();
/// The root of the work tree the current directory is in. Error, worded for
/// the user: git's own reason when it gives one (its first error line, then
/// the lines after it, such as the safe.directory command it suggests),
/// "git was not found on PATH" when git cannot be started, and "Not in a git
/// repository" otherwise (also inside .git or a bare repository).
[[nodiscard]] core::Result<std::string> WorkTreeRoot();
/// The entries of `files` that begin with one of `prefixes`, each taken once.
[[nodiscard]] std::vector<std::string> FilesInScope(const std::vector<std::string>& files,
                                                    const std::vector<std::string>& prefixes);
/// Stages exactly `paths` (literal names), git's output passed through.
[[nodiscard]] core::Result<> StageFiles(const std::vector<std::string>& paths);
/// `git rev-parse --git-path name` made absolute against the current
/// directory; "" when git fails.
[[nodiscard]] std::string GitPath(const std::string& name);
/// How a staged diff is read: git's patch, or only its counts per file (`--numstat -z`).
enum class DiffForm { kPatch, kCounts };
/// The staged diff, in a form independent of the user's presentation settings, trimmed.
[[nodiscard]] std::string StagedDiff(DiffForm form = DiffForm::kPatch);
/// StagedDiff's git arguments, for the same diff against another index or commit.
[[nodiscard]] std::vector<std::string> StagedDiffArgs(DiffForm form = DiffForm::kPatch);
/// Trims git's output the way StagedDiff does.
void TrimDiff(std::string& text);
/// StageFiles' stdin for `paths` (update-index --add --remove --replace -z --stdin).
[[nodiscard]] std::string StageInput(const std::vector<std::string>& paths);
/// `git commit -F -` with the message's bytes on stdin, passed through.
[[nodiscard]] core::Result<> Commit(const std::string& message);
/// The editor command line `git commit -e` would run (GIT_EDITOR, core.editor,
/// VISUAL, EDITOR, then git's default), as `git var GIT_EDITOR` reports it.
/// Error when git finds none (a dumb terminal without EDITOR) or it is blank.
[[nodiscard]] core::Result<std::string> EditorCommand();
/// The current branch, or "" on a detached HEAD.
[[nodiscard]] std::string CurrentBranch();
/// Pushes refs/heads/<branch> to origin (the empty argument for an empty branch).
[[nodiscard]] core::Result<> Push(const std::string& branch);
/// "merge", "rebase", "cherry-pick" or "revert" when such an operation is
/// unfinished (unmerged paths count as a merge); nothing otherwise.
[[nodiscard]] std::optional<std::string> OperationInProgress();

}  // namespace korvel::gitx
