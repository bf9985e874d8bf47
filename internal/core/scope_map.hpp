#pragma once
// Scope name → ordered path prefixes. std::map orders keys by unsigned bytes,
// but nothing may rely on that: walks over a map use sortedScopeNames.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

using ScopeMap = std::map<std::string, std::vector<std::string>>;

/// The scope `path` belongs to: of the scopes with a prefix it starts with,
/// the one whose matching prefix is longest (nested scopes are more specific
/// than the scope around them), the first name in byte order among equal
/// lengths; "" when no prefix matches.
[[nodiscard]] std::string OwningScope(const ScopeMap& scopes, std::string_view path);

/// The files of `files`, in their order, whose owning scope is `scope`.
[[nodiscard]] std::vector<std::string> FilesOwnedBy(const ScopeMap& scopes, std::string_view scope,
                                                    const std::vector<std::string>& files);

/// The most specific scope with a prefix that every path of `paths` starts
/// with (longest such prefix, then the first name); "" when none holds them
/// all or `paths` is empty.
[[nodiscard]] std::string ScopeHoldingAll(const ScopeMap& scopes, const std::vector<std::string>& paths);

}  // namespace korvel::core
