#pragma once
// Counting helpers the commit and scope fitting share.
//
// Counting assumes that counts add up across a line feed followed by anything
// but another line break (true of byte-level BPE splits, which never join
// pieces across such a point); the chosen prompt is always counted whole at
// the end, so a counter that breaks the assumption costs room, never overflow.

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ai/model.hpp"

namespace korvel::ai::budget {

/// Counting goes in chunks of about this size, split where counts add up.
inline constexpr std::size_t kChunk = 4096;
/// Rounds of shrinking when the whole count of a candidate comes out above the budget.
inline constexpr int kRefineRounds = 6;
/// Tokens for the two joins of a prompt's frame with what it frames.
inline constexpr std::size_t kFrameJoins = 2;

/// A sum of counts and how far it may lie above the count of the whole.
struct Tally {
  std::size_t tokens = 0;
  std::size_t slack = 0;
  [[nodiscard]] bool over(std::size_t limit) const { return tokens > limit + slack; }
};

/// Adds `text` to `tally` chunk by chunk; true as soon as the tally is certainly over `limit`.
bool AddUpTo(Tally& tally, std::string_view text, std::size_t limit, const TokenCounter& counter);

/// Pieces joined, with their exact count.
struct Whole {
  std::string text;
  std::size_t tokens = 0;
};
/// The pieces joined when they fit `budget`; counting stops once they surely do not.
[[nodiscard]] std::optional<Whole> FitsWhole(std::initializer_list<std::string_view> pieces, std::size_t budget,
                                             const TokenCounter& counter);

/// `a - b`, or 0 when `b` is larger.
[[nodiscard]] inline std::size_t MinusOrZero(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

/// The room to try after a candidate's whole count came out `over` the budget:
/// shortening saves less than the sum of what it removes (markers and
/// joins stay), so a quarter more than the excess, and a few tokens so the
/// last rounds do not creep.
[[nodiscard]] std::size_t ShrunkRoom(std::size_t room, std::size_t over);

/// `at` moved back to the start of the UTF-8 character it falls in.
[[nodiscard]] std::size_t CharStart(std::string_view text, std::size_t at);

/// "1 file", "12 files", "1,204 files".
[[nodiscard]] std::string FilesWord(std::size_t n);

/// Appends the lines `make(i)`, for i from 0, to `out` (joined by line feeds)
/// while they fit `limit` tokens; returns how many fit.
template <typename Make>
std::size_t AppendWithin(std::string& out, std::size_t count, std::size_t limit, const TokenCounter& counter,
                         Make&& make) {
  std::size_t used = 0;
  std::size_t shown = 0;
  for (; shown < count; ++shown) {
    const std::string line = make(shown);
    const std::size_t tokens = counter.Count(line) + 1;  // the line feed, counted on its own
    if (used + tokens > limit) break;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
    used += tokens;
  }
  return shown;
}

}  // namespace korvel::ai::budget
