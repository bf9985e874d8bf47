#pragma once
// Shrinks a staged diff before it goes into the fixed-size prompt.

#include <string>
#include <string_view>

namespace korvel::diff {

/// Generated and lock files keep only headers, JSON files at most 50 changed
/// lines, other file sections their first 200 lines. Pure; never fails.
[[nodiscard]] std::string Filter(std::string_view diff);

}  // namespace korvel::diff
