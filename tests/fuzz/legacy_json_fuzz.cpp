// The one-pass scopes.json reader against the plain reading: decode the
// whole document, then take each entry's members in file order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/migrate.hpp"
#include "internal/core/controls.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using nlohmann::ordered_json;

// Checks parseLegacyJSON against a slower reading in two steps. The reference decodes the
// document, fetches scope and path of an entry through member, and files the path under its scope
// unless a control character rules the entry out. Both readings must then agree on failure, scopes
// and drop counts. The case folding here covers ASCII letters alone, so other bytes must match
// exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member's text; nothing when it is there but not a string.
std::optional<std::string> member(const ordered_json& entry, std::string_view key) {
  auto found = entry.find(key);
  if (found == entry.end()) {
    // Reached only without an exact match, which wins wherever it stands. Here the first match in
    // file order is taken: {"SCOPE":"a","Scope":"b"} gives "a".
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (equalsIgnoringCase(it.key(), key)) {
        found = it;
        break;
      }
    }
  }
  // A missing or null member reads as empty text, whereas one of another type fails the whole
  // document.
  if (found == entry.end() || found->is_null()) return std::string();
  if (!found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Nothing when the reader must fail.
std::optional<korvel::core::ScopeMap> reference(std::string_view content, korvel::ai::DroppedEntries& dropped) {
  const ordered_json document = ordered_json::parse(content, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  korvel::core::ScopeMap scopes;
  if (document.is_null()) return scopes;
  if (!document.is_array()) return std::nullopt;
  std::set<std::string> droppedNames;
  for (const auto& entry : document) {
    // A null entry keeps these empty defaults and so is treated like {}.
    std::optional<std::string> scope = std::string();
    std::optional<std::string> path = std::string();
    if (!entry.is_null()) {
      if (!entry.is_object()) return std::nullopt;
      scope = member(entry, "scope");
      path = member(entry, "path");
      if (!scope || !path) return std::nullopt;
    }
    if (korvel::core::HasControl(*scope)) {
      // The set makes a bad name count once: two entries sharing it raise names by 1, while bad
      // paths are counted per entry. As the scope is tested first, an entry with both parts bad
      // adds nothing to prefixes.
      if (droppedNames.insert(*scope).second) ++dropped.names;
    } else if (korvel::core::HasControl(*path)) {
      ++dropped.prefixes;
    } else {
      scopes[*scope].push_back(*path);
    }
  }
  return scopes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  korvel::ai::DroppedEntries dropped;
  const auto got = korvel::cmd::parseLegacyJSON(content, "scopes.json", dropped);
  korvel::ai::DroppedEntries wantDropped;
  const auto want = reference(content, wantDropped);
  korvel::fuzz::expect(got.has_value() == want.has_value(), "fails exactly when the plain reading fails",
                       got ? std::string_view("ok") : std::string_view(got.error().message()));
  if (got) {
    korvel::fuzz::expect(*got == *want, "the same scopes as the plain reading", content);
    // Counts are compared on success alone, because the reference may have counted some entries
    // before the one that made it fail.
    korvel::fuzz::expect(dropped.names == wantDropped.names && dropped.prefixes == wantDropped.prefixes,
                         "the same entries left out", content);
  } else {
    korvel::fuzz::expect(got.error().message().starts_with("scopes.json: "), "the error names the file",
                         got.error().message());
  }
  return 0;
}
