#pragma once
// Scope generation by the model, scope listing, and the .gitignore-driven refresh.

#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::cmd {

/// Scope names in ascending byte order; every walk over a scope map uses it.
[[nodiscard]] std::vector<std::string> sortedScopeNames(const core::ScopeMap& scopes);
/// One model request from file tree to scopes; nothing after a reported failure.
[[nodiscard]] std::optional<core::ScopeMap> generateScopes(const core::ScopeMap* existing);
/// "  • name: prefix, prefix" per scope, in name order.
void displayScopes(const core::ScopeMap& scopes);
/// Regenerates the scopes when .gitignore changed since the last save.
[[nodiscard]] core::Result<> maybeAutoRefreshScopes(const std::string& root, const std::string& name);

}  // namespace korvel::cmd
