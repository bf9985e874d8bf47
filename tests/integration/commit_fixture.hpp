#pragma once
// What the commit-run suites share: a sandbox wired to a fake model that
// writes a message naming the scope it was asked about, scopes put straight
// into the store, and the "nothing lost" check that every run ends with.

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/scope_map.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/git.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing::commitrun {

namespace fs = std::filesystem;

/// Splits NUL-separated git output; entries are kept exactly.
inline std::vector<std::string> nulSplit(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

/// Output lines, without the line feeds.
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

/// What `git commit` itself prints on success: the summary and the mode lines.
inline bool isGitCommitOutput(const std::string& line) {
  if (line.size() > 1 && line[0] == '[' && line.find("] ") != std::string::npos) return true;
  for (const char* start : {" create mode ", " delete mode ", " mode change ", " rename "}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return line.find(" file changed") != std::string::npos || line.find(" files changed") != std::string::npos;
}

/// Our own lines of a run's standard output.
inline std::vector<std::string> ownLines(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& line : lines(out)) {
    if (!isGitCommitOutput(line)) kept.push_back(line);
  }
  return kept;
}

inline bool contains(const std::vector<std::string>& haystack, const std::string& line) {
  for (const auto& candidate : haystack) {
    if (candidate == line) return true;
  }
  return false;
}

/// The three lines of the message panel for a one-line ASCII message.
inline std::vector<std::string> panel(const std::string& message) {
  std::string bar;
  for (std::size_t i = 0; i < message.size() + 2; ++i) bar += "─";
  return {"╭" + bar + "╮", "│ " + message + " │", "╰" + bar + "╯"};
}

/// The scope a commit prompt names, or "" for a group without one.
inline std::string scopeOf(const std::string& prompt) {
  static const std::string kHint = "Use this scope: ";
  const auto at = prompt.find(kHint);
  if (at == std::string::npos) return "";
  const auto start = at + kHint.size();
  return prompt.substr(start, prompt.find('\n', start) - start);
}

/// The first path of the diff in a prompt ("diff --git a/X b/X").
inline std::string firstDiffPath(const std::string& prompt) {
  static const std::string kHead = "diff --git a/";
  const auto at = prompt.find(kHead);
  if (at == std::string::npos) return "?";
  const auto start = at + kHead.size();
  return prompt.substr(start, prompt.find(" b/", start) - start);
}

/// The message the fake model writes for a prompt.
inline std::string messageFor(const std::string& prompt) {
  const std::string scope = scopeOf(prompt);
  if (scope.empty()) return "chore: update " + firstDiffPath(prompt);
  return "feat(" + scope + "): update " + scope;
}

/// A user's sandbox, a bare origin on request, and a fake model answering
/// commit prompts with messageFor.
class CommitBox {
 public:
  CommitBox() {
    box.extra()["GH_KORVEL_OLLAMA_HOST"] = ollama.url();
    ollama.onGenerate([](const GenerateRequest& request) { return GenerateReply::text(messageFor(request.prompt)); });
  }

  Sandbox box;
  FakeOllama ollama;

  /// The repository root as git reports it, the store's key.
  [[nodiscard]] std::string root() {
    std::string top = box.git({"rev-parse", "--show-toplevel"});
    while (!top.empty() && top.back() == '\n') top.pop_back();
    return top;
  }

  /// Saves `scopes` with the current .gitignore hash, as a finished `init` would.
  void seed(const core::ScopeMap& scopes) {
    ::setenv("XDG_DATA_HOME", box.dataHome().c_str(), 1);
    auto store = db::Store::Open();
    ASSERT_TRUE(store) << store.error().message();
    const std::string top = root();
    auto saved = (*store)->SaveScopes(top, fs::path(top).filename().string(), scopes, gitx::GitignoreHash(top).hash);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE((*store)->Close());
  }

  /// The stored .gitignore hash, read with SQL; "NULL" for a NULL column.
  [[nodiscard]] std::string storedHash() { return sqlText("SELECT IFNULL(gitignore_hash, 'NULL') FROM repositories"); }

  /// Runs one SQL statement on the store file; the first column of the first row.
  std::string sqlText(const std::string& sql) {
    std::string result;
    sqlite3* db = nullptr;
    const std::string file = box.dataHome() + "/gh-korvel/gh-korvel.sqlite";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
      sqlite3_close(db);
      return result;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else if (const int rc = sqlite3_step(stmt); rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      if (text != nullptr) result = reinterpret_cast<const char*>(text);
    } else if (rc != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
  }

  /// git's output, or "" when it fails (no test failure).
  std::string gitQuiet(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcResult r = runProcess(argv, box.env(), box.repo());
    return r.status == 0 ? r.out : "";
  }

  /// The run with no controlling terminal: every question is answered no.
  ProcResult runDetached(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{"setsid", "-w", binaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, box.env(), cwd.empty() ? box.repo() : cwd);
  }

  /// Commits from `since` (exclusive; "" for all) to HEAD, oldest first.
  std::vector<std::string> commitsSince(const std::string& since) {
    const std::string range = since.empty() ? "HEAD" : since + "..HEAD";
    std::vector<std::string> out;
    for (const std::string& line : lines(gitQuiet({"rev-list", "--reverse", range}))) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  /// The paths a commit changes, sorted by bytes.
  std::vector<std::string> filesOf(const std::string& commit) {
    auto files = nulSplit(
        gitQuiet({"diff-tree", "-r", "-z", "--no-renames", "--name-only", "--no-commit-id", "--root", commit}));
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string subjectOf(const std::string& commit) {
    std::string s = gitQuiet({"log", "-1", "--format=%s", commit});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string head() {
    std::string s = gitQuiet({"rev-parse", "-q", "--verify", "HEAD"});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  /// Staged paths, sorted.
  std::vector<std::string> staged() {
    auto files = nulSplit(gitQuiet({"diff", "--cached", "--name-only", "-z", "--no-renames"}));
    std::sort(files.begin(), files.end());
    return files;
  }
};

/// Index entries by path: "mode oid stage" from `git ls-files -s`.
inline std::map<std::string, std::string> indexEntries(CommitBox& repo) {
  std::map<std::string, std::string> entries;
  for (const std::string& record : nulSplit(repo.gitQuiet({"ls-files", "-s", "-z"}))) {
    const auto tab = record.find('\t');
    if (tab != std::string::npos) entries[record.substr(tab + 1)] += record.substr(0, tab) + ";";
  }
  return entries;
}

/// Paths added with intent only (`git add -N`): the work tree diff shows them as new.
inline std::set<std::string> intentToAdd(CommitBox& repo) {
  const auto paths = nulSplit(repo.gitQuiet({"diff", "--name-only", "--diff-filter=A", "--no-renames", "-z"}));
  return {paths.begin(), paths.end()};
}

/// The bytes of every pending change before a run, and the staging area, to
/// prove afterwards that each change is either in exactly one new commit or
/// still where it was: in the work tree and in the staging area.
class Snapshot {
 public:
  /// `moved`: paths the run is expected to move away itself (a migrated legacy
  /// file); paths that begin with one of them (its archive) are exempt too.
  explicit Snapshot(CommitBox& repo, std::set<std::string> moved = {}) : repo_(repo), moved_(std::move(moved)) {
    head_ = repo.head();
    index_ = indexEntries(repo);
    intents_ = intentToAdd(repo);
    // A file taken out of the index and kept (`git rm --cached`) is committed as a removal.
    for (auto& p :
         nulSplit(repo.gitQuiet({"diff", "--cached", "--name-only", "--diff-filter=D", "--no-renames", "-z"}))) {
      removed_.insert(p);
    }
    std::set<std::string> paths;
    for (auto& p :
         nulSplit(repo.gitQuiet({"diff", "--name-only", "-z", "--no-renames", head_.empty() ? "--cached" : "HEAD"}))) {
      paths.insert(p);
    }
    for (auto& p : nulSplit(repo.gitQuiet({"ls-files", "--others", "--exclude-standard", "-z", "--full-name"}))) {
      if (p.back() != '/') paths.insert(p);  // nested repositories are not files
    }
    for (const auto& p : paths) {
      if (!isMoved(p)) changes_[p] = read(p);
    }
  }

  /// Fails the test unless every recorded change is committed once with the
  /// same bytes, or left uncommitted, the work tree kept every byte, and every
  /// path no commit took has exactly its staged entry of before (a committed
  /// one has HEAD's).
  void verify() {
    std::map<std::string, std::vector<std::string>> touchedBy;
    for (const auto& commit : repo_.commitsSince(head_)) {
      for (const auto& path : repo_.filesOf(commit)) {
        touchedBy[path].push_back(commit);
        EXPECT_TRUE(changes_.count(path) || isMoved(path)) << "commit " << commit << " holds unchanged " << path;
      }
    }
    verifyIndex(touchedBy);
    for (const auto& [path, before] : changes_) {
      EXPECT_EQ(read(path), before) << "work tree changed: " << path;
      const auto it = touchedBy.find(path);
      if (it == touchedBy.end()) continue;
      ASSERT_EQ(it->second.size(), 1u) << path << " committed more than once";
      EXPECT_EQ(blob(it->second.front(), path), removed_.count(path) ? Content{} : before)
          << "committed bytes differ: " << path;
    }
  }

  [[nodiscard]] const std::string& head() const { return head_; }

 private:
  struct Content {
    bool present = false;
    std::string bytes;
    bool operator==(const Content& other) const { return present == other.present && bytes == other.bytes; }
  };
  friend std::ostream& operator<<(std::ostream& os, const Content& c) {
    return os << (c.present ? "\"" + c.bytes + "\"" : std::string("(absent)"));
  }

  void verifyIndex(const std::map<std::string, std::vector<std::string>>& touchedBy) {
    const auto after = indexEntries(repo_);
    const auto intents = intentToAdd(repo_);
    std::map<std::string, std::string> headEntries;
    if (!touchedBy.empty()) {
      for (const std::string& record : nulSplit(repo_.gitQuiet({"ls-tree", "-r", "-z", "--full-tree", "HEAD"}))) {
        // "mode type oid\tpath" as "mode oid 0;", the form of ls-files -s
        const auto tab = record.find('\t');
        const auto first = record.find(' ');
        const auto second = record.find(' ', first + 1);
        if (tab == std::string::npos || second == std::string::npos) continue;
        headEntries[record.substr(tab + 1)] =
            record.substr(0, first) + " " + record.substr(second + 1, tab - second - 1) + " 0;";
      }
    }
    std::set<std::string> paths;
    for (const auto& [path, entry] : index_) paths.insert(path);
    for (const auto& [path, entry] : after) paths.insert(path);
    auto entryOf = [](const std::map<std::string, std::string>& m, const std::string& path) {
      const auto it = m.find(path);
      return it == m.end() ? std::string("(none)") : it->second;
    };
    for (const auto& path : paths) {
      if (isMoved(path)) continue;
      if (touchedBy.count(path)) {
        EXPECT_EQ(entryOf(after, path), entryOf(headEntries, path)) << "staged entry of committed " << path;
      } else {
        EXPECT_EQ(entryOf(after, path), entryOf(index_, path)) << "staged entry changed: " << path;
        EXPECT_EQ(intents.count(path), intents_.count(path)) << "intent-to-add changed: " << path;
      }
    }
  }

  bool isMoved(const std::string& path) const {
    for (const auto& m : moved_) {
      if (path.rfind(m, 0) == 0) return true;
    }
    return false;
  }

  Content read(const std::string& path) const {
    const fs::path full = fs::path(repo_.box.repo()) / path;
    std::error_code ec;
    const auto status = fs::symlink_status(full, ec);
    if (ec || !fs::exists(status)) return {};
    if (fs::is_symlink(status)) return {true, fs::read_symlink(full, ec).string()};
    return {true, readFile(full.string())};
  }

  Content blob(const std::string& commit, const std::string& path) const {
    const std::string spec = commit + ":" + path;
    if (runProcess({"git", "cat-file", "-e", spec}, repo_.box.env(), repo_.box.repo()).status != 0) return {};
    return {true, runProcess({"git", "cat-file", "blob", spec}, repo_.box.env(), repo_.box.repo()).out};
  }

  CommitBox& repo_;
  std::set<std::string> moved_;
  std::string head_;
  std::map<std::string, Content> changes_;
  std::map<std::string, std::string> index_;
  std::set<std::string> intents_;
  std::set<std::string> removed_;
};

}  // namespace korvel::testing::commitrun
