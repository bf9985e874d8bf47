/*
 * Resolves paths to scopes by plain byte prefix, with no notion of folders: "src/a" also matches
 * "src/ab.cpp". Both lookups scan the prefixes of all scopes and let better() settle each match,
 * so the result does not hang on the map's iteration order. FilesOwnedBy repeats the full
 * OwningScope scan for each file.
 */
#include "internal/core/scope_map.hpp"

#include <algorithm>
#include <cstddef>

#include "internal/core/text.hpp"

namespace korvel::core {
namespace {

// Whether (length, name) is a better owner than the best so far.
bool better(std::size_t length, const std::string& name, std::size_t bestLength, const std::string* best) {
  // The null test comes first: it guards *best below and lets an empty prefix win as first match,
  // where 0 > 0 would fail.
  if (best == nullptr || length > bestLength) return true;
  return length == bestLength && ByteLess(name, *best);
}

}  // namespace

std::string OwningScope(const ScopeMap& scopes, std::string_view path) {
  const std::string* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [name, prefixes] : scopes) {
    for (const std::string& prefix : prefixes) {
      if (!path.starts_with(prefix)) continue;
      if (better(prefix.size(), name, bestLength, best)) {
        best = &name;
        bestLength = prefix.size();
      }
    }
  }
  return best == nullptr ? std::string() : *best;
}

std::vector<std::string> FilesOwnedBy(const ScopeMap& scopes, std::string_view scope,
                                      const std::vector<std::string>& files) {
  std::vector<std::string> owned;
  for (const std::string& file : files) {
    // A file without an owner yields "", so an empty `scope` selects the unowned files.
    if (OwningScope(scopes, file) == scope) owned.push_back(file);
  }
  return owned;
}

std::string ScopeHoldingAll(const ScopeMap& scopes, const std::vector<std::string>& paths) {
  // all_of is true for an empty range, so without this return the longest prefix overall would
  // win.
  if (paths.empty()) return {};
  const std::string* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [name, prefixes] : scopes) {
    for (const std::string& prefix : prefixes) {
      const bool holdsAll =
          std::all_of(paths.begin(), paths.end(), [&](const std::string& path) { return path.starts_with(prefix); });
      if (holdsAll && better(prefix.size(), name, bestLength, best)) {
        best = &name;
        bestLength = prefix.size();
      }
    }
  }
  return best == nullptr ? std::string() : *best;
}

}  // namespace korvel::core
