#pragma once
// Fitting a scope prompt into a token budget. A prompt that fits is returned
// as buildScopePrompt makes it, byte for byte; one that does not shows the
// deepest, then largest folders as one line each.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/ai/model.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::ai::budget {

/// The line a shortened scope prompt adds to its instructions, for callers and tests.
inline constexpr std::string_view kFolderLine =
    "A path ending in \"/\" stands for every file below it; the number in brackets counts them.";

/// How a scope prompt was fitted.
struct ScopeFit {
  std::string prompt;
  std::size_t tokens = 0;   ///< the counter's count of `prompt`
  bool shortened = false;   ///< false: `prompt` is buildScopePrompt's text
  std::size_t paths = 0;    ///< paths in the tree
  std::size_t hidden = 0;   ///< paths not listed on their own
  std::size_t folders = 0;  ///< folder lines standing for them
};

/// The scope prompt for `filetree` (one path per line) in at most `budget`
/// tokens: the deepest, then largest folders become one `path/ (N files)` line
/// each until it fits; every top-level entry stays.
[[nodiscard]] ScopeFit FitScopePrompt(std::string_view filetree, const core::ScopeMap* existing, std::size_t budget,
                                      const TokenCounter& counter);

}  // namespace korvel::ai::budget
