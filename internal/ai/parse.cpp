/*
 * Turns a model's free-form reply into a scope map, and lets a caller with already decoded JSON
 * enter at the second half. The text path cuts out the first balanced brace span, refuses it if it
 * nests too deep, decodes it, and hands the value to the coercion step. That step is lenient about
 * value types but strict about control characters. Failure at any stage comes back as an empty
 * optional.
 */
#include "internal/ai/parse.hpp"

#include <fmt/format.h>

#include "internal/core/controls.hpp"

namespace korvel::ai {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool isBlank(std::string_view text) { return text.find_first_not_of(kWhiteSpace) == std::string_view::npos; }

// Prints on one line; the replace handler substitutes invalid UTF-8, where the default handler
// would throw.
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

// A flat scan that needs no decoding, so its own cost does not grow with depth. With limit 1,
// {"a":["x"]} gives true at the '[', where depth reaches 2.
bool NestsDeeperThan(std::string_view json, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : json) {
    if (inString) {
      // The character after a backslash is skipped, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string_view> ExtractJSONObject(std::string_view reply) {
  std::size_t start = std::string_view::npos;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '{') {
      if (start == std::string_view::npos) start = i;
      ++depth;
    } else if (reply[i] == '}' && start != std::string_view::npos) {
      // Once start is set, depth is at least 1 here. In "Sure: {"a":{}} ok" the first '}' lowers
      // depth from 2 to 1 and the second returns {"a":{}}.
      if (depth == 1) return reply.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<core::ScopeMap> ParseScopesResponse(std::string_view reply, DroppedEntries* dropped) {
  const auto span = ExtractJSONObject(reply);
  if (!span) return std::nullopt;
  // Decoding is iterative, but turning nested elements into text is not.
  if (NestsDeeperThan(*span, kMaxScopeNesting)) return std::nullopt;
  // The final false turns off exceptions: a syntax error yields a discarded value, tested next.
  const auto decoded = nlohmann::json::parse(span->begin(), span->end(), nullptr, false);
  if (decoded.is_discarded()) return std::nullopt;  // a later object is deliberately not tried
  return CoerceScopeMap(decoded, dropped);
}

std::optional<core::ScopeMap> CoerceScopeMap(const nlohmann::json& loose, DroppedEntries* dropped) {
  if (!loose.is_object()) return std::nullopt;
  DroppedEntries left;
  // A name or prefix with control characters could drive the terminal when
  // shown, and is no path anyone meant: it never enters the map.
  auto keep = [&left](const std::string& prefix) {
    if (!core::HasControl(prefix)) return true;
    ++left.prefixes;
    return false;
  };
  core::ScopeMap scopes;
  for (const auto& [name, value] : loose.items()) {
    if (!value.is_array() && !value.is_string()) continue;
    if (core::HasControl(name)) {
      ++left.names;
      continue;
    }
    std::vector<std::string> prefixes;
    if (value.is_array()) {
      prefixes.reserve(value.size());
      for (const auto& element : value) {
        std::string text = elementText(element);
        // Blankness is tested first, so a blank element is skipped without being counted as
        // dropped.
        if (!isBlank(text) && keep(text)) prefixes.push_back(std::move(text));  // kept untrimmed
      }
    } else if (const auto& text = value.get_ref<const std::string&>(); keep(text)) {
      prefixes.push_back(text);
    }
    // The scope is stored even when its list ended up empty.
    scopes[name] = std::move(prefixes);
  }
  // Written before the empty check, so the caller gets the counts even when no scope survives; the
  // earlier failure returns leave it untouched.
  if (dropped != nullptr) *dropped = left;
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

}  // namespace korvel::ai
