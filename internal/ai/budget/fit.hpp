#pragma once
// Fitting a prompt into a token budget. A prompt that fits is returned as the
// plain prompt builders make it, byte for byte; one that does not is shortened
// so the instructions stay whole and every file is still named.
//
// Counting assumes that counts add up across a line feed followed by anything
// but another line break (true of byte-level BPE splits, which never join
// pieces across such a point); the chosen prompt is always counted whole at
// the end, so a counter that breaks the assumption costs room, never overflow.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/ai/model.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::ai::budget {

/// Marker texts a shortened prompt may carry, for callers and tests.
inline constexpr std::string_view kGeneratedHunks = "[Generated/lock file - {} hunks, content filtered]";
inline constexpr std::string_view kSectionCut = "[... {} more lines cut to fit the context window ...]";
inline constexpr std::string_view kLineCut = " [... {} more bytes cut ...]";
inline constexpr std::string_view kCountsHeading =
    "[Too many files to show their changes; added, removed and path of each:]";
inline constexpr std::string_view kFoldersHeading = "[Too many files to list; changed files per folder:]";
inline constexpr std::string_view kSomeCountsHeading = "[Added, removed and path of the first files:]";
inline constexpr std::string_view kFolderLine =
    "A path ending in \"/\" stands for every file below it; the number in brackets counts them.";

/// Lines longer than this many bytes are cut inside a shortened diff.
inline constexpr std::size_t kLongLine = 400;

/// How a commit prompt was fitted.
struct CommitFit {
  std::string prompt;
  std::size_t tokens = 0;      ///< the counter's count of `prompt`
  bool shortened = false;      ///< false: `prompt` is buildCommitPrompt's text
  std::size_t files = 0;       ///< file sections in the diff
  std::size_t cut = 0;         ///< sections kept in part, with a marker line
  std::size_t summarized = 0;  ///< sections named only: header, count line or folder count
};

/// The commit prompt for `filtered` (Filter's output) and `scope` in at most
/// `budget` tokens of `counter`. `raw`, the diff before filtering, gives the
/// line counts when files can only be listed; empty means counting `filtered`.
[[nodiscard]] CommitFit FitCommitPrompt(std::string_view filtered, std::string_view raw, std::string_view scope,
                                        std::size_t budget, const TokenCounter& counter);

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

/// True when `text` certainly holds more than `limit` tokens; false when it
/// may fit. Stops counting once the answer is known, so a huge text costs
/// about `limit` tokens of counting.
[[nodiscard]] bool SurelyOver(std::string_view text, std::size_t limit, const TokenCounter& counter);

}  // namespace korvel::ai::budget
