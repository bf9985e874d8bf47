#pragma once
// Turning the model's scope reply (or a legacy config) into a ScopeMap.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/scope_map.hpp"

namespace korvel::ai {

/// The first balanced {…} span, braces included (quotes are not recognised).
[[nodiscard]] std::optional<std::string_view> ExtractJSONObject(std::string_view reply);
/// The scope map in a reply, or nothing when no usable object is found.
[[nodiscard]] std::optional<core::ScopeMap> ParseScopesResponse(std::string_view reply);
/// Arrays become prefix lists (blank elements dropped), texts one-prefix
/// scopes, anything else is left out. Nothing when no entry survives or
/// `loose` is not an object.
[[nodiscard]] std::optional<core::ScopeMap> CoerceScopeMap(const nlohmann::json& loose);

}  // namespace korvel::ai
