#pragma once
// One-time migration of .github/Repo.toml and .github/scopes.json.

#include <string>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// True when a legacy file was migrated into the store and archived.
[[nodiscard]] bool migrateLegacy(const std::string& root);
[[nodiscard]] bool migrateTOML(const std::string& root, const std::string& name, const std::string& file);
[[nodiscard]] bool migrateJSON(const std::string& root, const std::string& name, const std::string& file);
/// Renames `file` to file.migrated.YYYYMMDD_HHMMSS (local time); the archive path.
[[nodiscard]] core::Result<std::string> archiveMigrated(const std::string& file);

}  // namespace korvel::cmd
