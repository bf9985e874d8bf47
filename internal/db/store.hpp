#pragma once
// The per-user SQLite file that keeps every repository's scopes.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/core/scope_map.hpp"

struct sqlite3;

namespace korvel::db {

struct RepoInfo {
  std::string Name;
  std::string Path;
  std::int64_t ScopeCount = 0;
};

struct StoredHash {
  std::string hash;
  bool present = false;
};

/// $XDG_DATA_HOME/gh-korvel, else $HOME/.local/share/gh-korvel ("." for an empty HOME), cleaned.
[[nodiscard]] std::string Dir();
/// Dir()/gh-korvel.sqlite.
[[nodiscard]] std::string Path();

/// Every error of an operation names its step and the file, e.g.
/// "saving scopes to /home/u/.local/share/gh-korvel/gh-korvel.sqlite: database is locked".
class Store : core::NonCopyable {
 public:
  /// Creates the data directory and the file when missing and runs the schema.
  [[nodiscard]] static core::Result<std::unique_ptr<Store>> Open();
  /// Opens an existing file for reading only: nothing is created or written
  /// (every write fails). nullptr when there is no database file yet.
  [[nodiscard]] static core::Result<std::unique_ptr<Store>> OpenReadOnly();
  ~Store();

  [[nodiscard]] core::Result<bool> HasScopes(const std::string& root);
  /// Prefixes of each scope in ascending byte order; scopes without prefixes are left out.
  [[nodiscard]] core::Result<core::ScopeMap> Scopes(const std::string& root);
  /// Replaces the repository's whole scope set and hash in one transaction;
  /// the scopes are then the model's (the mark of SaveScopesByHand goes).
  [[nodiscard]] core::Result<> SaveScopes(const std::string& root, const std::string& name,
                                          const core::ScopeMap& scopes, const std::string& gitignoreHash);
  /// Replaces the repository's whole scope set and marks it as set by hand;
  /// the stored .gitignore hash stays as it was.
  [[nodiscard]] core::Result<> SaveScopesByHand(const std::string& root, const std::string& name,
                                                const core::ScopeMap& scopes);
  /// Whether the repository's scopes were last set by hand.
  [[nodiscard]] core::Result<bool> ScopesByHand(const std::string& root);
  [[nodiscard]] core::Result<StoredHash> StoredGitignoreHash(const std::string& root);
  /// Most recently saved first.
  [[nodiscard]] core::Result<std::vector<RepoInfo>> ListRepos();
  [[nodiscard]] core::Result<> DeleteRepo(const std::string& root);
  /// Closes the handle; the store is not used afterwards.
  [[nodiscard]] core::Result<> Close();

  /// The SQLite file did not exist yet at opening and gh-korvel.db stood beside it.
  bool HadLegacyDuckDB = false;

 private:
  Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  /// `operation` on the open handle, its error given the step and the file;
  /// an error once Close has run, so a stray call cannot reach a released handle.
  template <class Operation>
  std::invoke_result_t<Operation, sqlite3*> withDb(const char* step, Operation&& operation);
  [[nodiscard]] core::Result<> close();

  sqlite3* db_;
  std::string path_;
};

}  // namespace korvel::db
