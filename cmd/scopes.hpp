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
/// What changes from `before` to `after`: added and removed scopes with their
/// prefixes, changed ones with the old and the new prefixes, the unchanged
/// only counted. False (and nothing printed) when nothing changes.
bool displayScopeChanges(const core::ScopeMap& before, const core::ScopeMap& after);

/// The scopes as the editor shows them: `name = ["prefix", ...]`, one line per
/// scope in name order; names other than letters, digits, '_' and '-' quoted.
[[nodiscard]] std::string scopesToml(const core::ScopeMap& scopes);
/// Whether a scope may be stored as given, by the rules the model's map obeys
/// (no control characters in the name or a prefix), and with a name and at
/// least one prefix, none blank. The error names the scope.
[[nodiscard]] core::Result<> checkScope(const std::string& name, const std::vector<std::string>& prefixes);
/// The scopes of an edited text (scopesToml's form; comments allowed), each
/// passing checkScope; an error names the line. `empty` is set when the text
/// holds nothing but blanks and comments.
[[nodiscard]] core::Result<core::ScopeMap> parseScopesToml(std::string_view text, bool& empty);

/// Regenerates the scopes when .gitignore changed since the last save; scopes
/// set by hand are kept, and the run says to refresh them.
[[nodiscard]] core::Result<> maybeAutoRefreshScopes(Session& session, const std::string& root, const std::string& name);

}  // namespace korvel::cmd
