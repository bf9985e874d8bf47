#pragma once
// One-time migration of .github/Repo.toml and .github/scopes.json.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/ai/parse.hpp"
#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::cmd {

class Session;

/// The scopes of a Repo.toml's text; `file` names it in errors. Names and
/// prefixes with control characters are left out and counted in `dropped`.
[[nodiscard]] core::Result<core::ScopeMap> parseLegacyTOML(std::string_view content, const std::string& file,
                                                           ai::DroppedEntries& dropped);
/// The scopes of a scopes.json's text, in one pass; as parseLegacyTOML otherwise.
[[nodiscard]] core::Result<core::ScopeMap> parseLegacyJSON(std::string_view content, const std::string& file,
                                                           ai::DroppedEntries& dropped);
/// True when a legacy file was migrated into the store and archived. For a
/// run that commits, `leftOut` takes the file's path and its archive's (from
/// the root): the run's own change is for the user to commit or delete, and a
/// faint line says so.
[[nodiscard]] bool migrateLegacy(Session& session, const std::string& root, std::set<std::string>* leftOut = nullptr);
/// The legacy file the next migration reads, from the root (Repo.toml before
/// scopes.json); nothing when there is none.
[[nodiscard]] std::optional<std::string> nextLegacyFile(const std::string& root);
/// Whether the file system status of `path` can be read (a legacy file is there).
[[nodiscard]] bool fileExists(const std::string& path);
/// Renames `file` to file.migrated.YYYYMMDD_HHMMSS (local time); the archive path.
[[nodiscard]] core::Result<std::string> archiveMigrated(const std::string& file);

}  // namespace korvel::cmd
