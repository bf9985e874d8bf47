#pragma once
// The per-user SQLite file that keeps every repository's scopes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.hpp"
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
class Store {
 public:
  /// Creates the data directory and the file when missing and runs the schema.
  [[nodiscard]] static core::Result<std::unique_ptr<Store>> Open();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] core::Result<bool> HasScopes(const std::string& root);
  /// Prefixes of each scope in ascending byte order; scopes without prefixes are left out.
  [[nodiscard]] core::Result<core::ScopeMap> Scopes(const std::string& root);
  /// Replaces the repository's whole scope set and hash in one transaction.
  [[nodiscard]] core::Result<> SaveScopes(const std::string& root, const std::string& name,
                                          const core::ScopeMap& scopes, const std::string& gitignoreHash);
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
  /// An error once Close has run, so a stray call cannot reach a released handle.
  [[nodiscard]] core::Result<> ensureOpen() const;
  // The operations with SQLite's bare error; the public ones add the step and the file.
  [[nodiscard]] core::Result<bool> hasScopes(const std::string& root);
  [[nodiscard]] core::Result<core::ScopeMap> scopes(const std::string& root);
  [[nodiscard]] core::Result<> saveScopes(const std::string& root, const std::string& name,
                                          const core::ScopeMap& scopes, const std::string& gitignoreHash);
  [[nodiscard]] core::Result<StoredHash> storedGitignoreHash(const std::string& root);
  [[nodiscard]] core::Result<std::vector<RepoInfo>> listRepos();
  [[nodiscard]] core::Result<> deleteRepo(const std::string& root);
  [[nodiscard]] core::Result<> close();

  sqlite3* db_;
  std::string path_;
};

}  // namespace korvel::db
