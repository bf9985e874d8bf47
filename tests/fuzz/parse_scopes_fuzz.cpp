// ParseScopesResponse against a reading of its rules: the first balanced
// span, decoded when it nests at most 64 deep, then each member coerced.
// Whatever the reply, no name or prefix holds a control character.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/ai/parse.hpp"
#include "internal/core/controls.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using nlohmann::json;

// Checks ParseScopesResponse against a plain walk over the decoded JSON. The reference gets its
// span from ExtractJSONObject itself, so errors there are not what this target finds. It refuses
// deep nesting, decodes, and collects prefixes by member, with textOf turning array elements into
// text; null, arrays and objects become their compact dump.
std::string textOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Unsigned values also pass is_number_integer, so they are taken first; read as int64,
  // 18446744073709551615 would come out as -1.
  if (value.is_number_integer() && value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
  if (value.is_number_float()) return fmt::format("{}", value.get<double>());
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool blank(std::string_view text) {
  return text.find_first_not_of(korvel::fuzz::kWhiteSpace) == std::string_view::npos;
}

// Object depth counted on the decoded value.
std::size_t depthOf(const json& value) {
  // A scalar has depth 0 and a container one more than its deepest element, so {} is 1 and
  // {"a":[1]} is 2.
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
  }
  return 0;
}

std::optional<korvel::core::ScopeMap> reference(std::string_view reply, korvel::ai::DroppedEntries& dropped) {
  const auto span = korvel::ai::ExtractJSONObject(reply);
  if (!span) return std::nullopt;
  // Deeper inputs are refused before decoding; the reference may recurse only that far.
  if (korvel::ai::NestsDeeperThan(*span, korvel::ai::kMaxScopeNesting)) return std::nullopt;
  const json decoded = json::parse(span->begin(), span->end(), nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
  // The tree can be shallower than the text, because a repeated key keeps its last value:
  // {"a":[[1]],"a":1} decodes to depth 1.
  korvel::fuzz::expect(depthOf(decoded) <= korvel::ai::kMaxScopeNesting, "the depth check is exact", *span);
  korvel::core::ScopeMap scopes;
  for (const auto& [name, value] : decoded.items()) {
    // The type test precedes the name test, so a number under a bad name is skipped without being
    // counted.
    if (!value.is_array() && !value.is_string()) continue;
    if (korvel::core::HasControl(name)) {
      ++dropped.names;
      continue;
    }
    // This creates the scope before a prefix is accepted, so {"api":[]} still yields api with an
    // empty list.
    auto& prefixes = scopes[name];
    if (value.is_string()) {
      if (korvel::core::HasControl(value.get<std::string>())) {
        ++dropped.prefixes;
      } else {
        // A string value is kept even when blank: {"api":" "} stores " ", while {"api":[" "]}
        // stores nothing.
        prefixes.push_back(value.get<std::string>());
      }
      continue;
    }
    for (const auto& element : value) {
      const std::string text = textOf(element);
      if (blank(text)) continue;
      if (korvel::core::HasControl(text)) {
        ++dropped.prefixes;
      } else {
        prefixes.push_back(text);
      }
    }
  }
  // Reached with no scopes when no member had both a usable type and a clean name.
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  korvel::ai::DroppedEntries dropped;
  const auto got = korvel::ai::ParseScopesResponse(reply, &dropped);
  korvel::ai::DroppedEntries wantDropped;
  const auto want = reference(reply, wantDropped);
  korvel::fuzz::expect(got == want, "ParseScopesResponse equals the plain reading", reply);
  // Counts are not compared on failure, where the reference may already have counted bad names.
  if (got) {
    korvel::fuzz::expect(dropped.names == wantDropped.names && dropped.prefixes == wantDropped.prefixes,
                         "the left-out entries are counted", reply);
    for (const auto& [name, prefixes] : *got) {
      korvel::fuzz::expect(!korvel::core::HasControl(name), "no control in a name", name);
      for (const auto& prefix : prefixes)
        korvel::fuzz::expect(!korvel::core::HasControl(prefix), "no control in a prefix", prefix);
    }
  }
  return 0;
}
