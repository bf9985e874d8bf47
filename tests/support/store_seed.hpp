#pragma once
// Puts repositories into a sandbox's store through the store itself, so tests
// can give a repository scopes without asking a model.

#include <string>
#include <vector>

#include "internal/core/scope_map.hpp"
#include "internal/db/store.hpp"

namespace korvel::testing {

/// Saves `scopes` (empty: a row without scopes) for `root`, named after its last
/// element, into the store under `dataHome`. A non-empty `updatedAt`
/// ("YYYY-MM-DD HH:MM:SS") replaces the save time, to fix the listing order.
void seedScopes(const std::string& dataHome, const std::string& root, const core::ScopeMap& scopes,
                const std::string& updatedAt = "");
/// The repositories stored under `dataHome`, as the store lists them.
[[nodiscard]] std::vector<db::RepoInfo> storedRepos(const std::string& dataHome);

}  // namespace korvel::testing
