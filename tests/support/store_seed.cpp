/*
 * Fills and lists a sandbox's store through db::Store, which withDataHome opens and closes for
 * each call. seedScopes saves first and, if a time is given, then rewrites the row with plain SQL.
 * XDG_DATA_HOME belongs to the whole process, so calls must not overlap with other threads using
 * the environment.
 */
#include "tests/support/store_seed.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "internal/db/store.hpp"

namespace korvel::testing {
namespace {

// The store finds its file through XDG_DATA_HOME; point it at the sandbox for the
// duration of `body` only.
void withDataHome(const std::string& dataHome, const std::function<void(db::Store&)>& body) {
  const char* previous = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv; nullopt keeps "unset" apart from
  // "empty".
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  {
    // The inner block destroys the store before the variable is put back.
    auto store = db::Store::Open();
    if (store) {
      body(**store);
      EXPECT_TRUE((*store)->Close());
    } else {
      ADD_FAILURE() << "opening the store: " << store.error().message();
    }
  }
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// "/tmp/a/repo" gives "repo"; a trailing slash gives "".
std::string lastElement(const std::string& root) {
  const auto slash = root.find_last_of('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

}  // namespace

void seedScopes(const std::string& dataHome, const std::string& root, const core::ScopeMap& scopes,
                const std::string& updatedAt) {
  withDataHome(dataHome, [&](db::Store& store) {
    auto saved = store.SaveScopes(root, lastElement(root), scopes, "");
    ASSERT_TRUE(saved) << saved.error().message();
  });
  if (updatedAt.empty()) return;
  sqlite3* db = nullptr;
  const std::string file = dataHome + "/gh-korvel/gh-korvel.sqlite";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // sqlite usually hands out a handle even when opening fails; it carries the message and still
    // has to be closed.
    ADD_FAILURE() << "opening " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "UPDATE repositories SET updated_at = ? WHERE path = ?", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, updatedAt.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, root.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  // 0 changes would mean that no row has `root` as its path.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

std::vector<db::RepoInfo> storedRepos(const std::string& dataHome) {
  std::vector<db::RepoInfo> repos;
  withDataHome(dataHome, [&](db::Store& store) {
    auto listed = store.ListRepos();
    // A failed ASSERT leaves only the lambda; the caller then gets an empty list.
    ASSERT_TRUE(listed) << listed.error().message();
    repos = std::move(*listed);
  });
  return repos;
}

}  // namespace korvel::testing
