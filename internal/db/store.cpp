#include "internal/db/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "internal/core/noncopyable.hpp"
#include "internal/core/os.hpp"
#include "internal/core/text.hpp"

namespace korvel::db {
namespace {

constexpr std::string_view kAppDir = "gh-korvel";
constexpr std::string_view kDatabaseFile = "gh-korvel.sqlite";
// Only its presence is checked, in legacyOnly; nothing here opens or changes it.
constexpr std::string_view kLegacyFile = "gh-korvel.db";
constexpr int kBusyTimeoutMs = 5000;

// Every statement is a create-if-missing, so the script runs at every opening;
// columns added later come from kAddedColumns.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS repositories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    gitignore_hash TEXT,
    scopes_by_hand INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS scopes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_id INTEGER NOT NULL REFERENCES repositories(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(repo_id, name)
);
CREATE TABLE IF NOT EXISTS scope_paths (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scope_id INTEGER NOT NULL REFERENCES scopes(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    UNIQUE(scope_id, path)
);
CREATE TABLE IF NOT EXISTS github_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scope_id INTEGER NOT NULL UNIQUE REFERENCES scopes(id) ON DELETE CASCADE,
    label_name TEXT NOT NULL,
    color TEXT,
    synced_at TIMESTAMP
);
)";

/// A column a file made by an older version lacks, and how it is added.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* alter;
};
constexpr AddedColumn kAddedColumns[] = {
    {"repositories", "scopes_by_hand", "ALTER TABLE repositories ADD COLUMN scopes_by_hand INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kHasScopes =
    "\n\t\tSELECT COUNT(*) FROM scopes s"
    "\n\t\tJOIN repositories r ON s.repo_id = r.id"
    "\n\t\tWHERE r.path = ?";
constexpr const char* kScopes =
    "\n\t\tSELECT s.name, sp.path"
    "\n\t\tFROM scopes s"
    "\n\t\tJOIN repositories r ON s.repo_id = r.id"
    "\n\t\tJOIN scope_paths sp ON sp.scope_id = s.id"
    "\n\t\tWHERE r.path = ?"
    "\n\t\tORDER BY s.name, sp.path";
constexpr const char* kListRepos =
    "\n\t\tSELECT r.name, r.path, COUNT(DISTINCT s.id) AS scope_count"
    "\n\t\tFROM repositories r"
    "\n\t\tLEFT JOIN scopes s ON s.repo_id = r.id"
    "\n\t\tGROUP BY r.id, r.name, r.path, r.updated_at"
    "\n\t\tORDER BY r.updated_at DESC";
constexpr const char* kStoredHash = "SELECT gitignore_hash FROM repositories WHERE path = ?";
constexpr const char* kDeleteRepo = "DELETE FROM repositories WHERE path = ?";
constexpr const char* kFindRepo = "SELECT id FROM repositories WHERE path = ?";
constexpr const char* kInsertRepo = "INSERT INTO repositories (path, name) VALUES (?, ?)";
constexpr const char* kClearScopes = "DELETE FROM scopes WHERE repo_id = ?";
constexpr const char* kInsertScope = "INSERT INTO scopes (repo_id, name) VALUES (?, ?)";
constexpr const char* kInsertPath = "INSERT OR IGNORE INTO scope_paths (scope_id, path) VALUES (?, ?)";
constexpr const char* kTouchRepo =
    "UPDATE repositories SET updated_at = CURRENT_TIMESTAMP, gitignore_hash = ?, scopes_by_hand = 0 WHERE id = ?";
// Scopes set by hand keep the stored hash: the change of .gitignore it stands for is still unanswered.
constexpr const char* kTouchRepoByHand =
    "UPDATE repositories SET updated_at = CURRENT_TIMESTAMP, scopes_by_hand = 1 WHERE id = ?";
constexpr const char* kByHand = "SELECT scopes_by_hand FROM repositories WHERE path = ?";

// A null handle is what sqlite3_open_v2 leaves when it cannot allocate the connection, so there is
// no message to ask it for.
core::Error sqliteError(sqlite3* db) { return core::Error(db ? sqlite3_errmsg(db) : "out of memory"); }

/// Runs SQL without results; the error is SQLite's message.
core::Result<> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  // SQLite allocates the message, so it has to be released with sqlite3_free, and only after the
  // error has been built from it. If there is none, the connection's last message serves.
  core::Error error(message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return core::Fail(std::move(error));
}

/// One prepared statement, finalized on every way out.
class Statement : core::NonCopyable {
 public:
  // The constructor is private, so a Statement starts out here with successfully compiled SQL. It
  // borrows the connection and must be gone before that is closed.
  [[nodiscard]] static core::Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return core::Fail(sqliteError(db));
    }
    return Statement(db, stmt);
  }
  // The source gives up its pointer, so its destructor finalizes null, which SQLite ignores, and
  // the statement is finalized once.
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  [[nodiscard]] core::Result<> bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may change or go
    // before step(). Parameter indexes count from 1, while the column indexes below count from 0.
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  [[nodiscard]] core::Result<> bind(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
  }
  /// True while a row is available, false once the statement is done.
  [[nodiscard]] core::Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return core::Fail(sqliteError(db_));
  }
  /// Runs a statement that yields no rows worth reading.
  [[nodiscard]] core::Result<> run() {
    TRY(step());
    return {};
  }
  /// Ready for new bindings and another run.
  [[nodiscard]] core::Result<> reset() {
    // The return code is dropped because it only repeats the failure of the last step(), which
    // step() has already reported.
    sqlite3_reset(stmt_);
    return check(sqlite3_clear_bindings(stmt_));
  }

  // Ask this before text() on the same column: reading a value as text may convert it, and its
  // reported type is undefined after that.
  [[nodiscard]] bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  [[nodiscard]] std::string text(int column) const {
    // The text is fetched before its size, since sqlite3_column_bytes then counts the bytes of
    // that same UTF-8 form. The pointer lasts only until the next step, hence the copied string.
    // NULL comes back as an empty string; isNull tells the two apart.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (bytes == nullptr) return {};
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  [[nodiscard]] std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] core::Result<> check(int rc) const {
    if (rc == SQLITE_OK) return {};
    return core::Fail(sqliteError(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

/// A write transaction that is rolled back unless commit() succeeded.
class Transaction : core::NonCopyable {
 public:
  // IMMEDIATE takes the write lock up front, so a busy file is waited for
  // (busy timeout) instead of failing when a read later turns into a write.
  [[nodiscard]] static core::Result<Transaction> begin(sqlite3* db) {
    TRY(exec(db, "BEGIN IMMEDIATE"));
    return Transaction(db);
  }
  // The moved-from object holds null, so its destructor does not roll back the transaction that
  // now belongs to the new one.
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  // This is how an early return from a TRY in saveScopes undoes the work done so far. Autocommit
  // is 0 only while a transaction is open, so no ROLLBACK is sent when there is nothing to undo.
  ~Transaction() {
    // SQLite may already have rolled back by itself after some errors.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)exec(db_, "ROLLBACK");
  }

  [[nodiscard]] core::Result<> commit() {
    TRY(exec(db_, "COMMIT"));
    // Reached only after COMMIT succeeded. If it fails, db_ stays set and the destructor rolls
    // back.
    db_ = nullptr;
    return {};
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

/// Joins the non-empty elements with "/" and cleans the result lexically:
/// no repeated or trailing separators, no "." elements, ".." resolved where it can be.
std::string joinClean(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // Nothing but empty elements gives an empty string, whereas elements that cancel out, such as
  // "a/..", give "." further down.
  if (joined.empty()) return joined;

  const bool rooted = joined.front() == '/';
  // These views point into `joined`, which must stay unchanged until `cleaned` is built.
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." removes the element before it. With none to remove it is dropped under the root and
      // kept in a relative path: "/a/../../b" becomes "/b", but "a/../../b" becomes "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }

  if (kept.empty() && !rooted) return ".";
  std::string cleaned;
  if (rooted) cleaned.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append(kept[i]);
  }
  return cleaned;
}

// The errno value comes in as an argument because building the message could overwrite errno
// itself.
core::Error errnoError(const char* op, const std::string& path, int error) {
  return core::Error(std::string(op) + " " + path + ": " + std::strerror(error));
}

// The data folder lists the path of every repository the user works in: it
// is the user's alone. Parents made on the way are ordinary folders.
constexpr mode_t kDataDirMode = 0700;
// With only /home/u present, .local and share get this mode and the gh-korvel folder inside them
// gets kDataDirMode.
constexpr mode_t kParentDirMode = 0755;
constexpr mode_t kDatabaseFileMode = 0600;

/// mkdir -p: `mode` for the last element, kParentDirMode for missing parents
/// (the umask applies). Existing folders keep their modes.
core::Result<> makeDirectories(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // stat succeeded here, so errno says nothing useful; ENOTDIR is supplied by hand for a path
    // taken by something other than a folder.
    if (S_ISDIR(info.st_mode)) return {};
    return core::Fail(errnoError("mkdir", path, ENOTDIR));
  }
  const std::size_t slash = path.find_last_of('/');
  // Parents come first, since mkdir makes one level only. The recursion ends at a folder that
  // exists, at a name directly under the root (slash at 0) or at a relative name without a slash.
  if (slash != std::string::npos && slash > 0) TRY(makeDirectories(path.substr(0, slash), kParentDirMode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before lstat, which may set errno anew; the message should give the reason mkdir
    // failed.
    const int error = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return core::Fail(errnoError("mkdir", path, error));
  }
  return {};
}

/// SQLite reads "file:" names as URIs: escape everything but unreserved bytes
/// and "/" so that "?", "#" and "%" in a directory name stay part of the path.
std::string fileUri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '/' || byte == '.' || byte == '_' || byte == '~' || byte == '-';
    // For example "/a b?" becomes "file:/a%20b%3F". The path should not begin with "//", which a
    // URI reads as the start of a host name; joinClean folds repeated slashes, so Path() never
    // gives one.
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      core::AppendHex(uri, byte, core::HexCase::kUpper);
    }
  }
  return uri;
}

/// True only when the database file is absent and the legacy file is there.
bool legacyOnly(const std::string& databasePath) {
  struct stat info {};
  // Only ENOENT counts as absent. After another failure, such as a denied search of the folder,
  // the database may well exist, so the answer is false.
  if (::stat(databasePath.c_str(), &info) == 0 || errno != ENOENT) return false;
  const std::string legacy = joinClean({Dir(), kLegacyFile});
  return ::stat(legacy.c_str(), &info) == 0;
}

/// Creates the database file empty with kDatabaseFileMode when it is missing:
/// SQLite would make it readable by everyone (and its journals follow the
/// file's mode). An existing file keeps its mode.
void createPrivately(const std::string& databasePath) {
  // Any failure (already there, a folder in the way) is left to SQLite's own open to report.
  const core::Fd created(::open(databasePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseFileMode));
}

// On success the caller owns the raw handle and must close it or give it to a Store.
core::Result<sqlite3*> openHandle(const std::string& databasePath,
                                  int access = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  // Has to come before sqlite3_open_v2, which would otherwise create the file with its own mode. A
  // read-only open skips it and so leaves no empty file behind.
  if ((access & SQLITE_OPEN_CREATE) != 0) createPrivately(databasePath);
  sqlite3* db = nullptr;
  const std::string uri = fileUri(databasePath);
  if (sqlite3_open_v2(uri.c_str(), &db, access | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    // A failed open usually still returns a handle, and that handle holds the message, so it is
    // read before the close. Closing a null handle does nothing.
    core::Error cause = sqliteError(db);
    sqlite3_close(db);
    return core::Fail(std::move(cause).Wrap("opening {}", databasePath));
  }
  return db;
}

core::Result<bool> hasColumn(sqlite3* db, const char* table, const char* column) {
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?"));
  TRY(stmt.bind(1, std::string(table)));
  TRY(stmt.bind(2, std::string(column)));
  TRY_ASSIGN(const bool row, stmt.step());
  return row && stmt.int64(0) > 0;
}

// Looked for first without the write lock, so that an up-to-date file opens
// while another run writes; checked again under it, so two runs opening an
// old file at once add each column once.
core::Result<> addMissingColumns(sqlite3* db) {
  for (const AddedColumn& added : kAddedColumns) {
    TRY_ASSIGN(const bool present, hasColumn(db, added.table, added.column));
    if (present) continue;
    TRY_ASSIGN(Transaction transaction, Transaction::begin(db));
    TRY_ASSIGN(const bool addedMeanwhile, hasColumn(db, added.table, added.column));
    if (!addedMeanwhile) TRY(exec(db, added.alter));
    TRY(transaction.commit());
  }
  return {};
}

core::Result<> setUpConnection(sqlite3* db) {
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return core::Fail(sqliteError(db));
  TRY(exec(db, "PRAGMA foreign_keys = 1"));
  TRY(exec(db, kSchema));
  return addMissingColumns(db);
}

// A success passes through untouched; an error is wrapped with the step and the path, as in
// "saving scopes to" followed by the database file.
template <class T>
core::Result<T> inContext(core::Result<T> result, std::string_view step, const std::string& path) {
  if (!result) return core::Fail(std::move(result).error().Wrap("{} {}", step, path));
  return result;
}

}  // namespace

// XDG_DATA_HOME=/x gives /x/gh-korvel and HOME=/home/u gives /home/u/.local/share/gh-korvel. With
// both empty the result is .local/share/gh-korvel, relative to the current directory.
std::string Dir() {
  const std::string xdg = core::EnvValue("XDG_DATA_HOME");
  if (!xdg.empty()) return joinClean({xdg, kAppDir});
  const std::string home = core::EnvValue("HOME");
  return joinClean({home.empty() ? std::string_view(".") : std::string_view(home), ".local", "share", kAppDir});
}

std::string Path() { return joinClean({Dir(), kDatabaseFile}); }

core::Result<std::unique_ptr<Store>> Store::Open() {
  const std::string dir = Dir();
  if (auto made = makeDirectories(dir, kDataDirMode); !made)
    return core::Fail(std::move(made).error().Wrap("creating {}", dir));

  const std::string databasePath = Path();
  // Must be asked before openHandle, which creates the database file and would make the answer
  // false every time.
  const bool hadLegacy = legacyOnly(databasePath);
  TRY_ASSIGN(auto* db, openHandle(databasePath));
  if (auto ready = setUpConnection(db); !ready) {
    // No Store owns the handle yet, so it is closed by hand here. From the construction below on,
    // the destructor does it.
    sqlite3_close(db);
    return core::Fail(std::move(ready).error().Wrap("initializing schema in {}", databasePath));
  }
  std::unique_ptr<Store> store(new Store(db, databasePath));
  store->HadLegacyDuckDB = hadLegacy;
  return store;
}

// Success may carry a null pointer, meaning that there is no database yet, so callers have to test
// it before use. The schema is not applied either: the file is read as it stands.
core::Result<std::unique_ptr<Store>> Store::OpenReadOnly() {
  const std::string databasePath = Path();
  struct stat info {};
  if (::stat(databasePath.c_str(), &info) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there; it
    // is treated like a missing one.
    if (errno == ENOENT || errno == ENOTDIR) return std::unique_ptr<Store>();
    return core::Fail("opening {}: {}", databasePath, std::strerror(errno));
  }
  TRY_ASSIGN(sqlite3 * db, openHandle(databasePath, SQLITE_OPEN_READONLY));
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    core::Error error = sqliteError(db);
    sqlite3_close(db);
    return core::Fail(std::move(error).Wrap("opening {}", databasePath));
  }
  return std::unique_ptr<Store>(new Store(db, databasePath));
}

Store::~Store() {
  // The v2 form accepts a connection that still has statements and frees it once the last is
  // finalized. After close() db_ is null and there is nothing to do.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// The operation must return a core::Result, because the closed-store failure is converted to that
// same type and both ways out go through inContext.
template <class Operation>
std::invoke_result_t<Operation, sqlite3*> Store::withDb(const char* step, Operation&& operation) {
  using Outcome = std::invoke_result_t<Operation, sqlite3*>;
  if (db_ == nullptr) return inContext(Outcome(core::Fail("database is closed")), step, path_);
  return inContext(operation(db_), step, path_);
}

namespace {

core::Result<bool> hasScopes(sqlite3* db, const std::string& root) {
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, kHasScopes));
  TRY(stmt.bind(1, root));
  TRY_ASSIGN(const bool row, stmt.step());
  return row && stmt.int64(0) > 0;
}

core::Result<core::ScopeMap> scopes(sqlite3* db, const std::string& root) {
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, kScopes));
  TRY(stmt.bind(1, root));
  core::ScopeMap scopes;
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    // The first row of a scope creates its entry. Rows arrive sorted by path, so prefixes saved as
    // "src/b", "src/a" come back as "src/a", "src/b".
    scopes[stmt.text(0)].push_back(stmt.text(1));
  }
  return scopes;
}

core::Result<> saveScopes(sqlite3* db, const std::string& root, const std::string& name, const core::ScopeMap& scopes,
                          const std::string* gitignoreHash) {
  TRY_ASSIGN(Transaction transaction, Transaction::begin(db));

  std::int64_t repoId = 0;
  {
    TRY_ASSIGN(Statement find, Statement::prepare(db, kFindRepo));
    TRY(find.bind(1, root));
    TRY_ASSIGN(const bool row, find.step());
    if (row) repoId = find.int64(0);

    // The name given at creation stays; later saves only replace the scopes.
    TRY_ASSIGN(Statement change, Statement::prepare(db, row ? kClearScopes : kInsertRepo));
    if (row) {
      TRY(change.bind(1, repoId));
      TRY(change.run());
    } else {
      TRY(change.bind(1, root));
      TRY(change.bind(2, name));
      TRY(change.run());
      repoId = sqlite3_last_insert_rowid(db);
    }
  }

  std::vector<const core::ScopeMap::value_type*> ordered;
  ordered.reserve(scopes.size());
  for (const auto& scope : scopes) ordered.push_back(&scope);
  // Scope ids follow the names' byte order.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return core::ByteLess(a->first, b->first); });

  if (!ordered.empty()) {
    TRY_ASSIGN(Statement insertScope, Statement::prepare(db, kInsertScope));
    TRY_ASSIGN(Statement insertPath, Statement::prepare(db, kInsertPath));
    for (const auto* scope : ordered) {
      TRY(insertScope.reset());
      TRY(insertScope.bind(1, repoId));
      TRY(insertScope.bind(2, scope->first));
      TRY(insertScope.run());
      const std::int64_t scopeId = sqlite3_last_insert_rowid(db);
      for (const std::string& prefix : scope->second) {
        TRY(insertPath.reset());
        TRY(insertPath.bind(1, scopeId));
        TRY(insertPath.bind(2, prefix));
        TRY(insertPath.run());
      }
    }
  }

  // No hash: the scopes were set by hand.
  if (gitignoreHash != nullptr) {
    TRY_ASSIGN(Statement touch, Statement::prepare(db, kTouchRepo));
    TRY(touch.bind(1, *gitignoreHash));
    TRY(touch.bind(2, repoId));
    TRY(touch.run());
  } else {
    TRY_ASSIGN(Statement touch, Statement::prepare(db, kTouchRepoByHand));
    TRY(touch.bind(1, repoId));
    TRY(touch.run());
  }
  return transaction.commit();
}

core::Result<bool> scopesByHand(sqlite3* db, const std::string& root) {
  // A file opened read-only is not brought up to date: an older one has no mark.
  TRY_ASSIGN(const bool marked, hasColumn(db, "repositories", "scopes_by_hand"));
  if (!marked) return false;
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, kByHand));
  TRY(stmt.bind(1, root));
  TRY_ASSIGN(const bool row, stmt.step());
  return row && stmt.int64(0) != 0;
}

core::Result<StoredHash> storedGitignoreHash(sqlite3* db, const std::string& root) {
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, kStoredHash));
  TRY(stmt.bind(1, root));
  TRY_ASSIGN(const bool row, stmt.step());
  // An unknown repository and one whose hash is NULL give the same default value. A stored empty
  // string is not NULL and takes the return below.
  if (!row || stmt.isNull(0)) return StoredHash{};
  return StoredHash{stmt.text(0), true};
}

core::Result<std::vector<RepoInfo>> listRepos(sqlite3* db) {
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, kListRepos));
  std::vector<RepoInfo> repos;
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    repos.push_back(RepoInfo{stmt.text(0), stmt.text(1), stmt.int64(2)});
  }
  return repos;
}

// Scopes, paths and labels go with the row through the cascade. A root that is not stored deletes
// nothing and still succeeds.
core::Result<> deleteRepo(sqlite3* db, const std::string& root) {
  TRY_ASSIGN(Statement stmt, Statement::prepare(db, kDeleteRepo));
  TRY(stmt.bind(1, root));
  return stmt.run();
}

}  // namespace

core::Result<> Store::close() {
  // Cleared before the attempt, so that whatever the outcome the destructor does not close the
  // handle again and later calls report a closed database.
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_close(db) == SQLITE_OK) return {};
  // sqlite3_close leaves the connection open when it fails, so its message can still be read, but
  // only before the call below gives the handle up.
  core::Error error = sqliteError(db);
  // Still busy: let SQLite release it as soon as it can.
  sqlite3_close_v2(db);
  return core::Fail(std::move(error));
}

core::Result<bool> Store::HasScopes(const std::string& root) {
  return withDb("reading scopes from", [&](sqlite3* db) { return hasScopes(db, root); });
}

core::Result<core::ScopeMap> Store::Scopes(const std::string& root) {
  return withDb("reading scopes from", [&](sqlite3* db) { return scopes(db, root); });
}

core::Result<> Store::SaveScopes(const std::string& root, const std::string& name, const core::ScopeMap& scopes,
                                 const std::string& gitignoreHash) {
  return withDb("saving scopes to", [&](sqlite3* db) { return saveScopes(db, root, name, scopes, &gitignoreHash); });
}

core::Result<> Store::SaveScopesByHand(const std::string& root, const std::string& name, const core::ScopeMap& scopes) {
  return withDb("saving scopes to", [&](sqlite3* db) { return saveScopes(db, root, name, scopes, nullptr); });
}

core::Result<bool> Store::ScopesByHand(const std::string& root) {
  return withDb("reading scopes from", [&](sqlite3* db) { return scopesByHand(db, root); });
}

core::Result<StoredHash> Store::StoredGitignoreHash(const std::string& root) {
  return withDb("reading the stored .gitignore hash from", [&](sqlite3* db) { return storedGitignoreHash(db, root); });
}

core::Result<std::vector<RepoInfo>> Store::ListRepos() {
  return withDb("listing repositories in", [](sqlite3* db) { return listRepos(db); });
}

core::Result<> Store::DeleteRepo(const std::string& root) {
  return withDb("removing the repository from", [&](sqlite3* db) { return deleteRepo(db, root); });
}

core::Result<> Store::Close() {
  // The handle passed in is ignored because close() takes db_ itself. A second Close() does not
  // get this far: withDb answers "database is closed".
  return withDb("closing", [this](sqlite3* /*db*/) { return close(); });
}

}  // namespace korvel::db
