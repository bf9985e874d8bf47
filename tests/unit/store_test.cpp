/*
 * Runs Store against real SQLite files in temporary folders and checks each effect through the
 * store's own calls, through a second plain SQLite connection, or through the file system. The
 * database path follows from XDG_DATA_HOME and HOME, so a test sets these first and opens the
 * store afterwards. Helpers turn a failed result into a recorded test failure plus a default
 * value, which lets one-line checks read the value directly. The last tests fork child processes
 * and judge them by exit status, because a test failure recorded in a child would not reach the
 * parent.
 */
#include "internal/db/store.hpp"

#include <dirent.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testkit.hpp"

namespace korvel::db {
namespace {

using core::ScopeMap;
using testing::TempDir;

/// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Copies the values at once, since the pointer from getenv may stop being valid after a later
  // setenv. An unset variable is saved as nullopt and an empty one as "", because the two must be
  // restored differently.
  EnvGuard() {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Only the two names read in the constructor are restored; a test that sets another variable
  // through set() would leave it changed for later tests.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  // A copy would put the same old values back a second time, at the end of its own lifetime, and
  // could undo a change made in between.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Static, so a test can change a variable without a guard at hand; some guard must already
  // exist, or nothing restores the value. nullopt removes the variable, while "" sets it to empty.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unwraps a result. On an error it records a non-fatal failure and returns T{}, so the test runs
// on with an empty value. For a pointer that value is null, so callers must check it before use.
template <class T>
T must(core::Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return T{};
  }
  // Moves the value out, because T may be move-only, as std::unique_ptr<Store> is.
  return std::move(*result);
}

// Overload for results that carry no value, so a save, delete or close can be checked with the
// same word as a read.
void must(const core::Result<>& result) {
  if (!result) ADD_FAILURE() << result.error().message();
}

/// The error's message, or "<no error>".
template <class T>
std::string errorOf(const core::Result<T>& result) {
  return result ? "<no error>" : result.error().message();
}

/// A second, plain connection to the database file (no URI parsing), for
/// looking behind the store's back and for setting up states it never writes.
class Raw {
 public:
  // The default flags leave out SQLITE_OPEN_CREATE, so a wrong path fails here instead of quietly
  // producing an empty database. After a failed open SQLite normally still hands out a handle,
  // which carries the error text and must be closed like any other.
  explicit Raw(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // sqlite3_close refuses while a prepared statement is alive; column() finalizes its statement
  // before it returns, so none is left by now.
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  /// SQLite's error text, or "" on success.
  std::string exec(const std::string& sql) {
    // sqlite3_exec allocates the message, so it is copied into a std::string before sqlite3_free
    // releases it. The SQL may hold several statements separated by semicolons; running stops at
    // the first one that fails.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return text;
  }
  /// The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The text pointer is valid only until the next step or finalize, so each value is copied
      // into the vector right away. A null pointer stands for SQL NULL and becomes "NULL".
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      values.emplace_back(text ? text : "NULL");
    }
    sqlite3_finalize(stmt);
    return values;
  }
  // For queries that should give one row. Another row count becomes text such as "<0 rows>" or "<2
  // rows>", so a comparison fails with a readable reason instead of indexing past the end.
  std::string one(const std::string& sql) {
    auto values = column(sql);
    return values.size() == 1 ? values[0] : fmt::format("<{} rows>", values.size());
  }

 private:
  sqlite3* db_ = nullptr;
};

// stat follows symbolic links, so a link to a regular file counts too; a missing path gives false.
bool isFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Leaves out "." and "..". A folder that cannot be opened gives an empty list, and the names come
// in the order of readdir, which is not sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(handle);
  }
  return names;
}

// Member order matters here: env_ saves the variables during construction, before SetUp changes
// them, and as the later member it is destroyed first, so the environment is restored before the
// temporary folder goes.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { EnvGuard::set("XDG_DATA_HOME", tmp_ / "data"); }

  // A failed opening is recorded but cannot stop the calling test from inside this helper, and the
  // pointer is then null. Callers therefore follow it with ASSERT_NE before they use the store.
  std::unique_ptr<Store> open() {
    auto store = must(Store::Open());
    EXPECT_NE(store, nullptr);
    return store;
  }

  TempDir tmp_;
  EnvGuard env_;
};

TEST(StoreDir, FollowsXdgThenHomeAndCleansLexically) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string dir;
  };
  // An empty XDG_DATA_HOME counts as unset and falls back to HOME; with both empty or unset the
  // result is a relative path. Cleaning works on the text alone: "/a//b/./c/../" loses the double
  // slash and the dot, and ".." cancels "c", giving "/a/b". In "a/../.." the first ".." cancels
  // "a" and the second stays, giving "..", while "/.." cannot climb above the root.
  const Case cases[] = {
      {"/data", "/home/u", "/data/gh-korvel"},
      {"/data/", "/home/u", "/data/gh-korvel"},
      {"/a//b/./c/../", std::nullopt, "/a/b/gh-korvel"},
      {"rel/dir", "/home/u", "rel/dir/gh-korvel"},
      {"./rel//", "/home/u", "rel/gh-korvel"},
      {"../up", "/home/u", "../up/gh-korvel"},
      {"a/../..", "/home/u", "../gh-korvel"},
      {"/..", "/home/u", "/gh-korvel"},
      {"", "/home/u", "/home/u/.local/share/gh-korvel"},
      {std::nullopt, "/home/u/", "/home/u/.local/share/gh-korvel"},
      {std::nullopt, "/", "/.local/share/gh-korvel"},
      {std::nullopt, "rel-home", "rel-home/.local/share/gh-korvel"},
      {"", "", ".local/share/gh-korvel"},
      {std::nullopt, std::nullopt, ".local/share/gh-korvel"},
  };
  // This test does not use the fixture, so it needs a guard of its own; one is enough for the
  // whole loop, since the old values are restored at the end.
  EnvGuard guard;
  for (const auto& c : cases) {
    EnvGuard::set("XDG_DATA_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg.value_or("<unset>") + " HOME=" + c.home.value_or("<unset>"));
    EXPECT_EQ(Dir(), c.dir);
    EXPECT_EQ(Path(), c.dir + "/gh-korvel.sqlite");
  }
}

/// What SQLite keeps in sqlite_master for one script statement: it drops
/// "IF NOT EXISTS" and the closing semicolon, and keeps the layout.
std::string storedForm(const std::vector<std::string>& lines) {
  // Needs at least the opening and the closing line, the first beginning with exactly the prefix
  // cut off here. Lines in between are indented by four spaces. The last element, ");", is skipped
  // by the loop bound and replaced by "\n)". So "CREATE TABLE IF NOT EXISTS scopes (" starts the
  // result as "CREATE TABLE scopes (".
  std::string text = "CREATE TABLE " + lines.front().substr(std::string("CREATE TABLE IF NOT EXISTS ").size());
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) text += "\n    " + lines[i];
  return text + "\n)";
}

TEST_F(StoreTest, FirstOpenCreatesDirectoriesFileAndSchema) {
  // None of these three levels exists yet, so the opening has to make the parents as well as its
  // own folder.
  const std::string dataHome = tmp_ / "deep/er/data";
  EnvGuard::set("XDG_DATA_HOME", dataHome);
  // With a zero umask the modes on disk are exactly those the store asked for. The mask belongs to
  // the whole process, so it is put back straight after the opening.
  const mode_t oldMask = ::umask(0);
  auto store = open();
  ::umask(oldMask);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->HadLegacyDuckDB);

  // Even without a umask, only the data folder and the file are private; the parents made on the way are not.
  const std::vector<std::pair<std::string, mode_t>> modes = {{tmp_ / "deep", 0755},
                                                             {tmp_ / "deep/er", 0755},
                                                             {dataHome, 0755},
                                                             {dataHome + "/gh-korvel", 0700},
                                                             {dataHome + "/gh-korvel/gh-korvel.sqlite", 0600}};
  for (const auto& [path, mode] : modes) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask 07777 drops the file type bits that st_mode also carries and keeps the permission,
    // setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
  }
  EXPECT_TRUE(isFile(dataHome + "/gh-korvel/gh-korvel.sqlite"));

  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"github_labels",
       {"CREATE TABLE IF NOT EXISTS github_labels (", "id INTEGER PRIMARY KEY AUTOINCREMENT,",
        "scope_id INTEGER NOT NULL UNIQUE REFERENCES scopes(id) ON DELETE CASCADE,", "label_name TEXT NOT NULL,",
        "color TEXT,", "synced_at TIMESTAMP", ");"}},
      {"repositories",
       {"CREATE TABLE IF NOT EXISTS repositories (", "id INTEGER PRIMARY KEY AUTOINCREMENT,",
        "path TEXT UNIQUE NOT NULL,", "name TEXT NOT NULL,", "gitignore_hash TEXT,",
        "scopes_by_hand INTEGER NOT NULL DEFAULT 0,", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,",
        "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP", ");"}},
      {"scope_paths",
       {"CREATE TABLE IF NOT EXISTS scope_paths (", "id INTEGER PRIMARY KEY AUTOINCREMENT,",
        "scope_id INTEGER NOT NULL REFERENCES scopes(id) ON DELETE CASCADE,", "path TEXT NOT NULL,",
        "UNIQUE(scope_id, path)", ");"}},
      {"scopes",
       {"CREATE TABLE IF NOT EXISTS scopes (", "id INTEGER PRIMARY KEY AUTOINCREMENT,",
        "repo_id INTEGER NOT NULL REFERENCES repositories(id) ON DELETE CASCADE,", "name TEXT NOT NULL,",
        "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,", "UNIQUE(repo_id, name)", ");"}},
  };
  // The schema is read through another connection while the store is still open, so it must
  // already be committed to the file.
  Raw raw(Path());
  std::vector<std::string> expectedNames;
  for (const auto& [name, lines] : tables) {
    expectedNames.push_back(name);
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'"),
              storedForm(lines));
  }
  // The AUTOINCREMENT keys bring SQLite's own sequence table along.
  expectedNames.push_back("sqlite_sequence");
  // Puts the list in the byte order that ORDER BY name uses; without it the comparison would
  // depend on the order of the table above.
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), expectedNames);
  must(store->Close());
}

// Modes are chosen only when something is created. A folder and a file that already stand there
// with wider modes keep them through a later opening and a save.
TEST_F(StoreTest, ExistingFolderAndFileKeepTheirModes) {
  const mode_t oldMask = ::umask(0);
  ASSERT_EQ(::mkdir((tmp_ / "data").c_str(), 0755) | ::mkdir(Dir().c_str(), 0755), 0);
  {
    auto first = open();  // makes the file in a folder that was there before
    ASSERT_NE(first, nullptr);
    must(first->Close());
  }
  // Moves the file away from the 0600 it was created with, so a store that set the mode again on
  // opening would show up as 0600 below.
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  auto again = open();
  ::umask(oldMask);
  ASSERT_NE(again, nullptr);
  must(again->SaveScopes("/w/r", "r", {{"a", {"a/"}}}, ""));
  struct stat info {};
  ASSERT_EQ(::stat(Dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// When SQLite refuses, the message says which operation on which file.
TEST_F(StoreTest, OperationErrorsNameTheStepAndTheFile) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  // The tables vanish through another connection while the store stays open, so its calls meet the
  // missing tables themselves, after an opening that succeeded.
  Raw raw(Path());
  EXPECT_EQ(raw.exec("DROP TABLE scope_paths; DROP TABLE scopes; DROP TABLE github_labels; DROP TABLE repositories;"),
            "");
  const std::string file = Path();
  // The store calls run here, while the list is built from top to bottom, and not in the loop
  // below, which only compares the collected messages.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {errorOf(store->HasScopes("/w/r")), "reading scopes from " + file + ": no such table: scopes"},
      {errorOf(store->Scopes("/w/r")), "reading scopes from " + file + ": no such table: scopes"},
      {errorOf(store->SaveScopes("/w/r", "r", {{"a", {"a/"}}}, "")),
       "saving scopes to " + file + ": no such table: repositories"},
      {errorOf(store->StoredGitignoreHash("/w/r")),
       "reading the stored .gitignore hash from " + file + ": no such table: repositories"},
      {errorOf(store->ListRepos()), "listing repositories in " + file + ": no such table: repositories"},
      {errorOf(store->DeleteRepo("/w/r")), "removing the repository from " + file + ": no such table: repositories"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(message, expected);
}

// The flag needs two things at once: something at the legacy path, file or folder, and no new
// database yet. The second opening finds the database made by the first, so it reports false
// although the legacy entry still stands there.
TEST_F(StoreTest, LegacyFlagOnlyOnTheOpeningThatCreatesTheFile) {
  struct Case {
    std::string legacy;  // what stands at gh-korvel.db: "", "file" or "dir"
    bool firstOpen;
  };
  for (const Case& c : {Case{"", false}, Case{"file", true}, Case{"dir", true}}) {
    SCOPED_TRACE("legacy=" + c.legacy);
    // Each case gets its own folder, because the database left behind by one case would make the
    // next opening no longer the first. The fixture's guard restores XDG_DATA_HOME at the end.
    TempDir tmp;
    EnvGuard::set("XDG_DATA_HOME", tmp.path());
    const std::string legacy = tmp / "gh-korvel/gh-korvel.db";
    if (c.legacy == "file") testing::writeFile(legacy, "old duckdb bytes");
    if (c.legacy == "dir") {
      ASSERT_EQ(::mkdir((tmp / "gh-korvel").c_str(), 0755) | ::mkdir(legacy.c_str(), 0755), 0);
    }

    auto first = open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->HadLegacyDuckDB, c.firstOpen);
    must(first->Close());
    auto second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->HadLegacyDuckDB);
  }
}

// The three cases stop at successive stages: making the folder, opening the file and running the
// schema. Each message starts with the step and its path, then gives the cause from the system or
// from SQLite.
TEST_F(StoreTest, OpenFailuresNameTheStepAndKeepTheCause) {
  struct Case {
    std::string what;
    std::string dataHome;
    std::string setUp;  // "database-dir" or "garbage"
    std::string message;
  };
  testing::writeFile(tmp_ / "plain-file", "x");
  const Case cases[] = {
      {"directory under a file", tmp_ / "plain-file", "",
       "creating " + tmp_ / "plain-file/gh-korvel" + ": mkdir " + tmp_ / "plain-file" + ": Not a directory"},
      {"database path is a directory", tmp_ / "d1", "database-dir",
       "opening " + tmp_ / "d1/gh-korvel/gh-korvel.sqlite" + ": unable to open database file"},
      {"file is not a database", tmp_ / "d2", "garbage",
       "initializing schema in " + tmp_ / "d2/gh-korvel/gh-korvel.sqlite" + ": file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard::set("XDG_DATA_HOME", c.dataHome);
    if (c.setUp == "database-dir") {
      ASSERT_EQ(::mkdir(c.dataHome.c_str(), 0755) | ::mkdir(Dir().c_str(), 0755) | ::mkdir(Path().c_str(), 0755), 0);
    }
    // SQLite does not check the header when it opens a file, only when a statement first reads it.
    // A file full of "g" therefore opens, and the error shows at the schema step.
    if (c.setUp == "garbage") testing::writeFile(Path(), std::string(4096, 'g'));
    // Calls Store::Open directly, because the fixture's open() would record the expected error as
    // a test failure.
    auto store = Store::Open();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.message);
  }
}

TEST_F(StoreTest, ScopesComeBackSortedWithoutRepeatsAndEmptyScopesOnlyCount) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  // The input holds repeats, unsorted prefixes, names that differ only in case, non-ASCII bytes
  // and a scope without prefixes.
  const ScopeMap saved = {
      {"core", {"src/core/", "lib/", "src/core/", "Lib/", "lib/"}},
      {"docs", {}},
      {"api", {"api/", "\xc3\xa9t\xc3\xa9/", "zz/"}},
  };
  must(store->SaveScopes("/w/one", "one", saved, "h1"));
  must(store->SaveScopes("/w/two", "two", {{"core", {"other/"}}}, "h2"));

  // Sorting is by bytes: "L" (0x4C) comes before "l" (0x6C), and the é, which starts with 0xC3,
  // comes after "z" (0x7A). The five core prefixes shrink to three, and docs is missing because it
  // has no prefix to list.
  const ScopeMap expected = {
      {"core", {"Lib/", "lib/", "src/core/"}},
      {"api", {"api/", "zz/", "\xc3\xa9t\xc3\xa9/"}},
  };
  EXPECT_EQ(must(store->Scopes("/w/one")), expected);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The name "core" is used in both repositories and must not mix their prefixes.
  EXPECT_EQ(must(store->Scopes("/w/two")), (ScopeMap{{"core", {"other/"}}}));
  EXPECT_TRUE(must(store->HasScopes("/w/one")));

  // A scope without prefixes counts as a scope but has nothing to list.
  must(store->SaveScopes("/w/three", "three", {{"docs", {}}}, ""));
  EXPECT_TRUE(must(store->HasScopes("/w/three")));
  EXPECT_EQ(must(store->Scopes("/w/three")), ScopeMap{});

  EXPECT_FALSE(must(store->HasScopes("/w/unknown")));
  EXPECT_EQ(must(store->Scopes("/w/unknown")), ScopeMap{});

  // Collected into a set because saves within the same second share a timestamp, which leaves
  // their order open. The count for /w/one is 3, since docs counts although Scopes lists only two.
  std::set<std::string> listed;
  for (const RepoInfo& repo : must(store->ListRepos())) {
    listed.insert(repo.Path + "=" + repo.Name + ":" + std::to_string(repo.ScopeCount));
  }
  EXPECT_EQ(listed, (std::set<std::string>{"/w/one=one:3", "/w/two=two:1", "/w/three=three:1"}));
}

TEST_F(StoreTest, EmptyMapKeepsTheRepositoryWithoutScopes) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  must(store->SaveScopes("/w/had", "had", {{"core", {"src/"}}}, "old"));
  // Saving an empty map is not a delete: the repository row stays and takes the new hash, while
  // its scopes and their prefixes go.
  must(store->SaveScopes("/w/had", "had", {}, "new"));
  must(store->SaveScopes("/w/fresh", "fresh", {}, "fresh-hash"));

  for (const std::string root : {"/w/had", "/w/fresh"}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(must(store->HasScopes(root)));
    EXPECT_EQ(must(store->Scopes(root)), ScopeMap{});
  }
  EXPECT_EQ(must(store->StoredGitignoreHash("/w/had")).hash, "new");
  auto repos = must(store->ListRepos());
  ASSERT_EQ(repos.size(), 2u);
  for (const RepoInfo& repo : repos) EXPECT_EQ(repo.ScopeCount, 0) << repo.Path;
  Raw raw(Path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scope_paths"), "0");
}

TEST_F(StoreTest, SavingAgainReplacesEverythingWithNewIdsAndKeepsTheName) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  must(store->SaveScopes("/w/r", "first-name", {{"b", {"b/"}}, {"a", {"a/", "a2/"}}, {"c", {"c/"}}}, "h1"));
  Raw raw(Path());
  // Scope rows are written in byte order of their names: upper case first.
  must(store->SaveScopes("/w/other", "other", {{"z", {"z/"}}, {"B", {"B/"}}, {"\xc3\xa9", {"e/"}}, {"a", {}}}, ""));
  EXPECT_EQ(raw.column("SELECT s.name FROM scopes s JOIN repositories r ON r.id = s.repo_id "
                       "WHERE r.path = '/w/other' ORDER BY s.id"),
            (std::vector<std::string>{"B", "a", "z", "\xc3\xa9"}));

  // AUTOINCREMENT does not hand out an id again, so a row of /w/r at or below these maxima would
  // be one that survived the next save. With ids counted from 1, the first save takes scopes 1 to
  // 3 and the other repository 4 to 7, so the new rows must start at 8 or later.
  const std::string oldMaxScope = raw.one("SELECT MAX(id) FROM scopes");
  const std::string oldMaxPath = raw.one("SELECT MAX(id) FROM scope_paths");
  // A label row of an old scope must go with it.
  EXPECT_EQ(raw.exec("INSERT INTO github_labels (scope_id, label_name) SELECT id, name FROM scopes WHERE name = 'b'"),
            "");

  must(store->SaveScopes("/w/r", "second-name", {{"b", {"new-b/"}}, {"d", {"d/"}}}, "h2"));
  EXPECT_EQ(must(store->Scopes("/w/r")), (ScopeMap{{"b", {"new-b/"}}, {"d", {"d/"}}}));
  // The name from the first save stays; a later save under another name does not overwrite it.
  EXPECT_EQ(raw.one("SELECT name FROM repositories WHERE path = '/w/r'"), "first-name");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scopes s JOIN repositories r ON r.id = s.repo_id "
                    "WHERE r.path = '/w/r' AND s.id <= " +
                    oldMaxScope),
            "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scope_paths sp JOIN scopes s ON s.id = sp.scope_id "
                    "JOIN repositories r ON r.id = s.repo_id WHERE r.path = '/w/r' AND sp.id <= " +
                    oldMaxPath),
            "0");
  // Searches the whole table for prefixes whose scope is gone, which the joined queries above
  // cannot see.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scope_paths WHERE scope_id NOT IN (SELECT id FROM scopes)"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM github_labels"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM repositories"), "2");
}

// The present flag is false both for a repository that was never stored and for a NULL hash, and
// true for an empty string. Callers that look at the hash alone cannot tell these apart, as all
// three give "".
TEST_F(StoreTest, StoredHashTellsAbsentNullEmptyAndText) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  const std::string hex(64, 'a');
  must(store->SaveScopes("/w/empty", "empty", {{"x", {"x/"}}}, ""));
  must(store->SaveScopes("/w/hex", "hex", {{"x", {"x/"}}}, hex));
  must(store->SaveScopes("/w/null", "null", {{"x", {"x/"}}}, hex));
  Raw raw(Path());
  EXPECT_EQ(raw.exec("UPDATE repositories SET gitignore_hash = NULL WHERE path = '/w/null'"), "");
  // An empty hash must reach the table as text; if it were bound as NULL, it would read back as
  // not present.
  EXPECT_EQ(raw.one("SELECT typeof(gitignore_hash) FROM repositories WHERE path = '/w/empty'"), "text");

  struct Case {
    std::string root;
    std::string hash;
    bool present;
  };
  for (const Case& c : {Case{"/w/never", "", false}, Case{"/w/null", "", false}, Case{"/w/empty", "", true},
                        Case{"/w/hex", hex, true}}) {
    SCOPED_TRACE(c.root);
    const StoredHash stored = must(store->StoredGitignoreHash(c.root));
    EXPECT_EQ(stored.hash, c.hash);
    EXPECT_EQ(stored.present, c.present);
  }
}

TEST_F(StoreTest, HandMadeScopesKeepTheHashUntilTheModelSavesAgain) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  must(store->SaveScopes("/w/r", "r", {{"x", {"x/"}}}, "old"));
  EXPECT_FALSE(must(store->ScopesByHand("/w/r")));
  // Saving by hand replaces the scopes and sets the mark but leaves the stored hash alone. The
  // ordinary save further down writes its own hash and clears the mark.
  must(store->SaveScopesByHand("/w/r", "r", {{"y", {"y/", "z/"}}}));
  EXPECT_TRUE(must(store->ScopesByHand("/w/r")));
  EXPECT_EQ(must(store->Scopes("/w/r")), (ScopeMap{{"y", {"y/", "z/"}}}));
  EXPECT_EQ(must(store->StoredGitignoreHash("/w/r")).hash, "old");
  must(store->SaveScopes("/w/r", "r", {{"x", {"x/"}}}, "new"));
  EXPECT_FALSE(must(store->ScopesByHand("/w/r")));

  // A repository first stored by hand has no hash yet: the next commit run records one.
  must(store->SaveScopesByHand("/w/fresh", "fresh", {{"y", {"y/"}}}));
  EXPECT_TRUE(must(store->ScopesByHand("/w/fresh")));
  EXPECT_FALSE(must(store->StoredGitignoreHash("/w/fresh")).present);
  // A repository that was never stored answers false and is not an error.
  EXPECT_FALSE(must(store->ScopesByHand("/w/never")));
}

// A file written before the mark existed: read-only it reads as "not by hand";
// opened for writing it gains the column and keeps its rows.
TEST_F(StoreTest, OldFileWithoutTheMarkOpensAndGainsIt) {
  // The raw connection can create a file but not its folders, so they have to exist first.
  std::filesystem::create_directories(Dir());
  {
    Raw raw(Path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The tables are new, so the first repository and the first scope both get id 1, which the
    // later inserts refer to directly.
    EXPECT_EQ(raw.exec("CREATE TABLE repositories (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL,"
                       " name TEXT NOT NULL, gitignore_hash TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
                       " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
                       "CREATE TABLE scopes (id INTEGER PRIMARY KEY AUTOINCREMENT, repo_id INTEGER NOT NULL"
                       " REFERENCES repositories(id) ON DELETE CASCADE, name TEXT NOT NULL,"
                       " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, UNIQUE(repo_id, name));"
                       "CREATE TABLE scope_paths (id INTEGER PRIMARY KEY AUTOINCREMENT, scope_id INTEGER NOT NULL"
                       " REFERENCES scopes(id) ON DELETE CASCADE, path TEXT NOT NULL, UNIQUE(scope_id, path));"
                       "INSERT INTO repositories (path, name, gitignore_hash) VALUES ('/w/old', 'old', 'h');"
                       "INSERT INTO scopes (repo_id, name) VALUES (1, 'core');"
                       "INSERT INTO scope_paths (scope_id, path) VALUES (1, 'src/core/');"),
              "");
  }
  {
    // The read-only opening has to come first, since the writable one below adds the missing
    // column and the old layout would then be gone.
    auto reader = must(Store::OpenReadOnly());
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(must(reader->ScopesByHand("/w/old")));
    EXPECT_EQ(must(reader->Scopes("/w/old")), (ScopeMap{{"core", {"src/core/"}}}));
    must(reader->Close());
  }
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(must(store->Scopes("/w/old")), (ScopeMap{{"core", {"src/core/"}}}));
  EXPECT_EQ(must(store->StoredGitignoreHash("/w/old")).hash, "h");
  EXPECT_FALSE(must(store->ScopesByHand("/w/old")));
  must(store->SaveScopesByHand("/w/old", "old", {{"core", {"core/"}}}));
  EXPECT_TRUE(must(store->ScopesByHand("/w/old")));
  must(store->Close());
  // A second opening finds the column there and adds nothing.
  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(must(again->ScopesByHand("/w/old")));
  Raw raw(Path());
  // Counting the column in the table's description shows that it is there exactly once after two
  // writable openings.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('repositories') WHERE name = 'scopes_by_hand'"), "1");
}

TEST_F(StoreTest, ListPutsTheMostRecentlySavedFirst) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  // Saved in the order a, b, c, then dated so that b is newest, a next and c oldest. That matches
  // neither the saving order nor its reverse, so the list can only come out right by following
  // updated_at.
  must(store->SaveScopes("/w/a", "a", {{"x", {"x/"}}, {"y", {"y/"}}}, ""));
  must(store->SaveScopes("/w/b", "b", {}, ""));
  must(store->SaveScopes("/w/c", "c", {{"x", {}}}, ""));
  Raw raw(Path());
  // Saves within one second share a timestamp: spread them out by hand.
  EXPECT_EQ(raw.exec("UPDATE repositories SET updated_at = '2024-01-01 00:00:02' WHERE path = '/w/a';"
                     "UPDATE repositories SET updated_at = '2024-01-01 00:00:03' WHERE path = '/w/b';"
                     "UPDATE repositories SET updated_at = '2024-01-01 00:00:01' WHERE path = '/w/c';"),
            "");
  auto order = [&] {
    std::vector<std::string> listed;
    for (const RepoInfo& repo : must(store->ListRepos())) {
      listed.push_back(repo.Name + ":" + repo.Path + ":" + std::to_string(repo.ScopeCount));
    }
    return listed;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"b:/w/b:0", "a:/w/a:2", "c:/w/c:1"}));
  // A save stamps the row with the current time, which is later than the 2024 dates set by hand,
  // so c moves from last to first and the others keep their order.
  must(store->SaveScopes("/w/c", "c", {{"x", {}}}, ""));
  EXPECT_EQ(order(), (std::vector<std::string>{"c:/w/c:1", "b:/w/b:0", "a:/w/a:2"}));
}

TEST_F(StoreTest, DeleteTakesScopesAndPathsAlongAndIgnoresUnknownRoots) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  must(store->SaveScopes("/w/gone", "gone", {{"a", {"a/", "b/"}}, {"c", {"c/"}}}, "h"));
  must(store->SaveScopes("/w/kept", "kept", {{"a", {"k/"}}}, "h"));
  Raw raw(Path());
  // Gives each of the three scopes one label, so the count of 1 at the end shows that two labels
  // left with the deleted repository and the kept one was not touched.
  EXPECT_EQ(raw.exec("INSERT INTO github_labels (scope_id, label_name) SELECT id, name FROM scopes"), "");

  must(store->DeleteRepo("/w/gone"));
  // Deleting a root that was never stored succeeds and changes nothing.
  must(store->DeleteRepo("/w/never-stored"));
  EXPECT_FALSE(must(store->HasScopes("/w/gone")));
  EXPECT_FALSE(must(store->StoredGitignoreHash("/w/gone")).present);
  EXPECT_EQ(must(store->Scopes("/w/kept")), (ScopeMap{{"a", {"k/"}}}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM repositories"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scopes"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scope_paths"), "1");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM github_labels"), "1");
}

TEST_F(StoreTest, FailedSaveChangesNothingAndLeavesNoTransactionOpen) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  must(store->SaveScopes("/w/r", "r", {{"old", {"old/"}}}, "old-hash"));
  Raw raw(Path());
  // The trigger is stored in the database file, so it also fires for the store's connection. It
  // refuses only the prefix "boom", which leaves the saves before and after the failure possible.
  EXPECT_EQ(raw.exec("UPDATE repositories SET updated_at = '2024-01-01 00:00:00';"
                     "CREATE TRIGGER refuse BEFORE INSERT ON scope_paths WHEN NEW.path = 'boom' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;"),
            "");

  for (const std::string root : {"/w/r", "/w/new"}) {
    SCOPED_TRACE(root);
    // Scopes are written in byte order of their names, so "a" is already inserted when "b" fails.
    // The save must then take back rows it has written: for /w/r the old scopes return, and for
    // /w/new no repository row may remain.
    auto saved = store->SaveScopes(root, "x", {{"a", {"a/"}}, {"b", {"boom"}}}, "new-hash");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "saving scopes to " + Path() + ": refused by trigger");
  }
  EXPECT_EQ(must(store->Scopes("/w/r")), (ScopeMap{{"old", {"old/"}}}));
  EXPECT_EQ(must(store->StoredGitignoreHash("/w/r")).hash, "old-hash");
  // One comparison covers two rules: there is no row for /w/new, and the timestamp of /w/r is
  // still the one set by hand.
  EXPECT_EQ(raw.column("SELECT path || ' ' || updated_at FROM repositories"),
            (std::vector<std::string>{"/w/r 2024-01-01 00:00:00"}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scopes"), "1");

  // No lock is left behind: another connection writes without waiting, and the store saves again.
  EXPECT_EQ(raw.exec("INSERT INTO repositories (path, name) VALUES ('/w/raw', 'raw')"), "");
  must(store->SaveScopes("/w/r", "r", {{"new", {"new/"}}}, "h"));
  EXPECT_EQ(must(store->Scopes("/w/r")), (ScopeMap{{"new", {"new/"}}}));

  must(store->Close());
  // After Close a call returns an error that names the step and the file, instead of touching the
  // closed connection.
  auto closed = store->HasScopes("/w/r");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "reading scopes from " + Path() + ": database is closed");
}

TEST_F(StoreTest, DataDirectoryWithUriCharactersOpensExactlyThatFile) {
  // Each name would change meaning if the path were read as a URI: "?" starts parameters, here an
  // in-memory database, "#" starts a fragment, and "%41" decodes to "A", so "50%41" would become
  // "50A".
  for (const std::string name : {"x?mode=memory&z=/", "we#ird", "50%", "50%41", "sp ace\xc3\xa9"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    EnvGuard::set("XDG_DATA_HOME", tmp / name);
    {
      auto store = open();
      ASSERT_NE(store, nullptr);
      must(store->SaveScopes("/w/r", "r", {{"core", {"src/"}}}, "h"));
      must(store->Close());
    }
    EXPECT_TRUE(isFile(Path())) << Path();
    // The first name ends in a slash, so its folder is the part before it. The others contain no
    // slash: find gives npos, and substr then returns the whole name. Exactly one entry in the
    // temporary folder means no file was made under a shortened or decoded name.
    std::string top = name.substr(0, name.find('/'));
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{top});
    EXPECT_EQ(Raw(Path()).one("SELECT path FROM repositories"), "/w/r");
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(must(reopened->Scopes("/w/r")), (ScopeMap{{"core", {"src/"}}}));
  }
}

/// The scope set that writer `writer` saves in round `round`; every part of it
/// names both, so a read that mixed two saves shows.
ScopeMap roundSet(int writer, int round) {
  // Writer 1 in round 7 gets the tag "1-7", and with it "w1" holding "r1-7/b" and "r1-7/a", plus
  // "shared" holding "s1-7". The b stands before the a, so the set differs from its sorted form.
  const std::string tag = fmt::format("{}-{}", writer, round);
  return {{fmt::format("w{}", writer), {fmt::format("r{}/b", tag), fmt::format("r{}/a", tag)}},
          {"shared", {fmt::format("s{}", tag)}}};
}

/// roundSet as Scopes hands it back: prefixes in byte order.
ScopeMap storedRoundSet(int writer, int round) {
  // Sorting only the prefixes is enough, since the repeats that a save would drop do not occur in
  // these sets.
  ScopeMap scopes = roundSet(writer, round);
  for (auto& [name, prefixes] : scopes) std::sort(prefixes.begin(), prefixes.end());
  return scopes;
}

/// Whether `scopes` is exactly one writer's set of one round.
bool isWholeRound(const ScopeMap& scopes) {
  // The single "shared" prefix names the writer and the round, for example "s2-13". The full set
  // for that pair is rebuilt and compared, so prefixes from another round, or a scope left over
  // from the other writer, make it fail.
  auto shared = scopes.find("shared");
  if (shared == scopes.end() || shared->second.size() != 1) return false;
  int writer = 0;
  int round = 0;
  if (std::sscanf(shared->second[0].c_str(), "s%d-%d", &writer, &round) != 2) return false;
  return scopes == storedRoundSet(writer, round);
}

TEST_F(StoreTest, TwoProcessesSavingTheSameRepositoryNeverFailOrMix) {
  constexpr int kWriters = 2;
  constexpr int kRounds = 200;
  {
    // The file exists before anyone forks, and no connection crosses the fork.
    auto store = open();
    ASSERT_NE(store, nullptr);
  }

  std::vector<pid_t> children;
  for (int writer = 1; writer <= kWriters; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own connection after the fork, as a SQLite connection must not be
      // carried into a child process. It leaves through _Exit, which skips destructors, so the
      // child does not remove the temporary folder still in use by the parent. Status 2 means the
      // opening failed, 1 a save and 3 the close.
      auto store = Store::Open();
      if (!store) {
        std::fprintf(stderr, "writer %d open: %s\n", writer, store.error().message().c_str());
        std::_Exit(2);
      }
      for (int round = 0; round < kRounds; ++round) {
        // The hash carries the same writer and round as the scopes, so the parent can check at the
        // end that both came from the same save.
        auto saved = (*store)->SaveScopes("/w/shared", "shared", roundSet(writer, round),
                                          std::to_string(writer) + "-" + std::to_string(round));
        if (!saved) {
          std::fprintf(stderr, "writer %d round %d: %s\n", writer, round, saved.error().message().c_str());
          std::_Exit(1);
        }
      }
      std::_Exit((*store)->Close() ? 0 : 3);
    }
    children.push_back(pid);
  }

  // Read alongside the writers: every read sees one whole save.
  auto reader = open();
  ASSERT_NE(reader, nullptr);
  int reads = 0;
  std::vector<int> statuses;
  while (statuses.size() < children.size()) {
    auto scopes = reader->Scopes("/w/shared");
    ASSERT_TRUE(scopes) << scopes.error().message();
    // Before the first writer commits, the repository is unknown and the read is empty; such reads
    // are fine but do not count.
    if (!scopes->empty()) {
      ++reads;
      ASSERT_TRUE(isWholeRound(*scopes)) << "mixed read after " << reads << " reads";
    }
    // WNOHANG returns at once, so the parent keeps reading while the children work. A child that
    // has ended is set to 0, so it is neither waited for again nor counted twice, and the outer
    // loop ends when there is a status for each child.
    for (pid_t& pid : children) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = 0;
      }
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const ScopeMap last = must(reader->Scopes("/w/shared"));
  const std::string hash = must(reader->StoredGitignoreHash("/w/shared")).hash;
  // Each writer ends with its last round, so whoever committed last left exactly that.
  const std::string lastRound = "-" + std::to_string(kRounds - 1);
  ASSERT_TRUE(hash == "1" + lastRound || hash == "2" + lastRound) << hash;
  // With 200 rounds counted from 0 the last hash is "1-199" or "2-199". Its first character gives
  // the writer, which works while writer numbers have one digit.
  EXPECT_EQ(last, storedRoundSet(hash[0] - '0', kRounds - 1));
  Raw raw(Path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM repositories"), "1");
  // One save leaves two scopes, the writer's own and "shared", with two prefixes and one; higher
  // counts would mean rows left from earlier rounds.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scopes"), "2");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM scope_paths"), "3");
}

// A child takes the write lock and reports over a pipe: "L" once it holds the lock, "R" just
// before it commits. If "R" can be read when the save returns, the save cannot have finished
// during the hold, so no clock is needed.
TEST_F(StoreTest, SaveWaitsForAnotherProcessesWriteLock) {
  struct Case {
    std::string begin;
    bool readsWait;  // an exclusive lock keeps even readers (and the schema script) waiting
  };
  for (const Case& c : {Case{"BEGIN IMMEDIATE", false}, Case{"BEGIN EXCLUSIVE", true}}) {
    SCOPED_TRACE(c.begin);
    {
      // The store is closed again before the fork, so the child inherits no open connection.
      // Saving here also resets the scopes and the hash for the second case.
      auto store = open();
      ASSERT_NE(store, nullptr);
      must(store->SaveScopes("/w/r", "r", {{"a", {"a/"}}}, "before"));
      must(store->Close());
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFds[0]);
      // The child works with plain SQLite calls and exit codes, since Raw would record its errors
      // only in the child's copy of the test state. The lock is held for 1.5 seconds, so the store
      // has to be willing to wait at least that long.
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(Path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::_Exit(2);
      const std::string hold = c.begin + "; INSERT INTO repositories (path, name) VALUES ('/w/holder', 'holder');";
      if (sqlite3_exec(db, hold.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::_Exit(3);
      if (::write(pipeFds[1], "L", 1) != 1) std::_Exit(4);
      ::usleep(1500 * 1000);
      // Announce the release before it happens: a save that ends after this byte waited for it.
      if (::write(pipeFds[1], "R", 1) != 1) std::_Exit(4);
      const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      std::_Exit(rc == SQLITE_OK ? 0 : 5);
    }
    ::close(pipeFds[1]);
    char byte = 0;
    // Blocks until the child holds the lock. The parent has closed its own write end, so if the
    // child dies early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'L');

    auto store = open();
    ASSERT_NE(store, nullptr);
    // A read first, as a caller would, then the save that must wait.
    EXPECT_TRUE(must(store->HasScopes("/w/r")));
    // poll with a timeout of 0 only looks whether a byte is waiting and does not consume it.
    pollfd released{pipeFds[0], POLLIN, 0};
    // With BEGIN IMMEDIATE readers go on, so the lock must still be held at this point. With BEGIN
    // EXCLUSIVE the opening and the read above have already waited, and "R" may have arrived, so
    // the check is left out.
    if (!c.readsWait) {
      EXPECT_EQ(::poll(&released, 1, 0), 0) << "the lock was gone before the save started";
    }
    must(store->SaveScopes("/w/r", "r", {{"b", {"b/"}}}, "after"));
    EXPECT_EQ(::poll(&released, 1, 0), 1) << "the save finished while the lock was held";
    ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'R');
    ::close(pipeFds[0]);

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(must(store->Scopes("/w/r")), (ScopeMap{{"b", {"b/"}}}));
    EXPECT_EQ(must(store->StoredGitignoreHash("/w/r")).hash, "after");
    // The holder's row and the saved repository are both there, so waiting did not cost the other
    // process its commit.
    EXPECT_EQ(must(store->ListRepos()).size(), 2u);
    // Paths are unique in repositories, so the row has to go before the next case, whose child
    // inserts the same path and would otherwise exit with 3.
    must(store->DeleteRepo("/w/holder"));
  }
}

}  // namespace
}  // namespace korvel::db
