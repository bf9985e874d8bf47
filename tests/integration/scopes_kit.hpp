#pragma once
// Shared checks of the scope commands' end-to-end tests: what the store file
// holds (read with SQLite itself), output without styling, archive stamps.

#include <sqlite3.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pty.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {

/// The database the binary uses inside `box`.
inline std::string dbPathOf(const Sandbox& box) { return box.dataHome() + "/gh-korvel/gh-korvel.sqlite"; }

/// One repository as stored: every scope row (also those without prefixes) with its prefixes
/// in ascending byte order, and the hash column (nothing for NULL or no row).
struct StoredRepo {
  bool exists = false;
  std::string name;
  std::map<std::string, std::vector<std::string>> scopes;
  std::optional<std::string> hash;
};

inline StoredRepo readStoredRepo(const Sandbox& box, const std::string& root) {
  StoredRepo repo;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPathOf(box).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return repo;
  }
  auto text = [](sqlite3_stmt* stmt, int column) {
    const unsigned char* value = sqlite3_column_text(stmt, column);
    return std::string(value ? reinterpret_cast<const char*>(value) : "");
  };
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, gitignore_hash FROM repositories WHERE path = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, root.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    repo.exists = true;
    repo.name = text(stmt, 0);
    if (sqlite3_column_type(stmt, 1) != SQLITE_NULL) repo.hash = text(stmt, 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db,
                     "SELECT s.name, p.path FROM scopes s JOIN repositories r ON r.id = s.repo_id "
                     "LEFT JOIN scope_paths p ON p.scope_id = s.id WHERE r.path = ? ORDER BY s.name, p.path",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, root.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto& paths = repo.scopes[text(stmt, 0)];
    if (sqlite3_column_type(stmt, 1) != SQLITE_NULL) paths.push_back(text(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return repo;
}

/// The store's mark for scopes set by hand, read with SQLite itself.
inline bool storedByHand(const Sandbox& box, const std::string& root) {
  sqlite3* db = nullptr;
  bool byHand = false;
  if (sqlite3_open_v2(dbPathOf(box).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT scopes_by_hand FROM repositories WHERE path = ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, root.c_str(), -1, SQLITE_TRANSIENT);
    byHand = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return byHand;
}

/// `text` without CSI escape sequences, split into lines (a final line feed ends the last line).
inline std::vector<std::string> plainLines(const std::string& text) {
  const std::string plain = StripAnsi(text);
  std::vector<std::string> lines;
  std::string line;
  for (char c : plain) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

/// SHA-256 of a file below the work tree, as sha256sum prints it.
inline std::string sha256Of(Sandbox& box, const std::string& relative) {
  const ProcResult r = sh("sha256sum " + relative, box.repo(), box.env());
  return r.out.substr(0, r.out.find(' '));
}

/// The local time an archive stamp (YYYYMMDD_HHMMSS) stands for; nothing when malformed.
inline std::optional<std::time_t> stampTime(const std::string& stamp) {
  if (stamp.size() != 15 || stamp[8] != '_') return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
  }
  std::tm local{};
  if (::strptime(stamp.c_str(), "%Y%m%d_%H%M%S", &local) == nullptr) return std::nullopt;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

}  // namespace korvel::testing
