#pragma once
// Turning the model's scope reply (or a legacy config) into a ScopeMap.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/scope_map.hpp"

namespace korvel::ai {

/// Deepest nesting of arrays and objects a scope reply may have; anything
/// deeper is not a scope map, and its text form would recurse that deep.
inline constexpr std::size_t kMaxScopeNesting = 64;

/// What CoerceScopeMap left out because it held control characters.
struct DroppedEntries {
  std::size_t names = 0;     ///< scopes left out whole
  std::size_t prefixes = 0;  ///< prefixes left out of kept scopes
  [[nodiscard]] std::size_t total() const { return names + prefixes; }
};

/// Whether arrays and objects in `json` nest deeper than `limit` (strings
/// recognised, so exact for valid JSON).
[[nodiscard]] bool NestsDeeperThan(std::string_view json, std::size_t limit);
/// The first balanced {…} span, braces included (quotes are not recognised).
[[nodiscard]] std::optional<std::string_view> ExtractJSONObject(std::string_view reply);
/// The scope map in a reply, or nothing when no usable object is found
/// (an object nesting deeper than kMaxScopeNesting is not usable).
[[nodiscard]] std::optional<core::ScopeMap> ParseScopesResponse(std::string_view reply,
                                                                DroppedEntries* dropped = nullptr);
/// Arrays become prefix lists (blank elements dropped), texts one-prefix
/// scopes, anything else is left out. Names and prefixes holding a control
/// character are left out too, counted in `dropped` when given. Nothing when
/// no entry survives or `loose` is not an object.
[[nodiscard]] std::optional<core::ScopeMap> CoerceScopeMap(const nlohmann::json& loose,
                                                           DroppedEntries* dropped = nullptr);

}  // namespace korvel::ai
