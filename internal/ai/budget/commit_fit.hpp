#pragma once
// Fitting a commit prompt into a token budget. A prompt that fits is returned
// as buildCommitPrompt makes it, byte for byte; one that does not keeps its
// instructions whole and still names every file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/budget/sections.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/prompts.hpp"

namespace korvel::ai::budget {

/// Marker texts a shortened commit prompt may carry, for callers and tests.
inline constexpr std::string_view kSectionCut = "[... {} more lines cut to fit the context window ...]";
inline constexpr std::string_view kCountsHeading =
    "[Too many files to show their changes; added, removed and path of each:]";
inline constexpr std::string_view kFoldersHeading = "[Too many files to list; changed files per folder:]";
inline constexpr std::string_view kSomeCountsHeading = "[Added, removed and path of the first files:]";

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
/// `shape`'s parts are in the frame: counted first, never shortened.
[[nodiscard]] CommitFit FitCommitPrompt(std::string_view filtered, std::string_view raw, std::string_view scope,
                                        std::size_t budget, const TokenCounter& counter, const CommitShape& shape = {});

/// Whether the file headers of a diff of `paths` alone would overflow a
/// `window`-token prompt by far, so that its commit prompt can only list the
/// files: then FitCommitListing makes it without the patch ever being read.
/// Counted as git writes a header for each path, up to where the answer is clear.
[[nodiscard]] bool HeadersOverflow(const std::vector<std::string>& paths, std::size_t window,
                                   const TokenCounter& counter);

/// The commit prompt FitCommitPrompt makes when only names and counts fit,
/// from git's `--numstat -z` listing of the diff in place of its patch.
[[nodiscard]] CommitFit FitCommitListing(std::string_view numstat, std::string_view scope, std::size_t budget,
                                         const TokenCounter& counter, const CommitShape& shape = {});

}  // namespace korvel::ai::budget
