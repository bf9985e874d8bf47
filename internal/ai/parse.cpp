#include "internal/ai/parse.hpp"

#include <fmt/format.h>

namespace korvel::ai {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool isBlank(std::string_view text) { return text.find_first_not_of(kWhiteSpace) == std::string_view::npos; }

std::string compactDump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text a list element becomes; null and nested values become their JSON,
// which is never blank.
std::string elementText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return fmt::format("{}", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("{}", value.get<std::uint64_t>());
    // Shortest round-trip form: 2.5 → "2.5", 3.0 → "3".
    case nlohmann::json::value_t::number_float: return fmt::format("{}", value.get<double>());
    default: return compactDump(value);
  }
}

}  // namespace

std::optional<std::string_view> ExtractJSONObject(std::string_view reply) {
  std::size_t start = std::string_view::npos;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '{') {
      if (start == std::string_view::npos) start = i;
      ++depth;
    } else if (reply[i] == '}' && start != std::string_view::npos) {
      if (depth == 1) return reply.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<core::ScopeMap> ParseScopesResponse(std::string_view reply) {
  const auto span = ExtractJSONObject(reply);
  if (!span) return std::nullopt;
  const auto decoded = nlohmann::json::parse(span->begin(), span->end(), nullptr, false);
  if (decoded.is_discarded()) return std::nullopt;  // a later object is deliberately not tried
  return CoerceScopeMap(decoded);
}

std::optional<core::ScopeMap> CoerceScopeMap(const nlohmann::json& loose) {
  if (!loose.is_object()) return std::nullopt;
  core::ScopeMap scopes;
  for (const auto& [name, value] : loose.items()) {
    if (value.is_array()) {
      std::vector<std::string> prefixes;
      prefixes.reserve(value.size());
      for (const auto& element : value) {
        std::string text = elementText(element);
        if (!isBlank(text)) prefixes.push_back(std::move(text));  // kept untrimmed
      }
      scopes[name] = std::move(prefixes);
    } else if (value.is_string()) {
      scopes[name] = {value.get<std::string>()};
    }
  }
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

}  // namespace korvel::ai
