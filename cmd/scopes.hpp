#pragma once
// Scope generation by the model, scope listing, and the .gitignore-driven refresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/parse.hpp"
#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::cmd {

class Session;

/// A faint note on what was left out of a scope map, when anything was.
void noteDropped(const ai::DroppedEntries& dropped);
/// Scope names in ascending byte order; every walk over a scope map uses it.
[[nodiscard]] std::vector<std::string> sortedScopeNames(const core::ScopeMap& scopes);
/// One model request from file tree to scopes; nothing after a reported failure.
[[nodiscard]] std::optional<core::ScopeMap> generateScopes(Session& session, const core::ScopeMap* existing);
/// The entries through ui::Quote, joined by `separator`.
[[nodiscard]] std::string quotedList(const std::vector<std::string>& entries, std::string_view separator);
/// "  • name: prefix, prefix" per scope, in name order.
void displayScopes(const core::ScopeMap& scopes);
/// Regenerates the scopes when .gitignore changed since the last save.
[[nodiscard]] core::Result<> maybeAutoRefreshScopes(Session& session, const std::string& root, const std::string& name);

}  // namespace korvel::cmd
