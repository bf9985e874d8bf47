#pragma once
// Scope name → ordered path prefixes. std::map orders keys by unsigned bytes,
// but nothing may rely on that: walks over a map use sortedScopeNames.

#include <map>
#include <string>
#include <vector>

namespace korvel::core {

using ScopeMap = std::map<std::string, std::vector<std::string>>;

}  // namespace korvel::core
