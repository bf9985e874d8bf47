#include "internal/ai/budget/counting.hpp"

#include <algorithm>

#include "internal/core/text.hpp"

namespace korvel::ai::budget {

namespace {

// A chunk without a point where counts add up is split here anyway, at a character boundary.
constexpr std::size_t kMaxChunk = 16 * 1024;
// What a split inside a line may add to a sum of counts.
constexpr std::size_t kSplitSlack = 2;
// shrunkRoom: the excess over this many parts is added again, and this many tokens.
constexpr std::size_t kOverShare = 4;
constexpr std::size_t kOverPad = 4;

bool isBreak(char c) { return c == '\n' || c == '\r'; }

// End of the chunk that starts at `pos`: just after a line feed that is not
// followed by another line break, or a forced split that adds to `slack`.
std::size_t chunkEnd(std::string_view text, std::size_t pos, std::size_t& slack) {
  if (text.size() - pos <= kChunk) return text.size();
  const std::size_t hardEnd = std::min(text.size(), pos + kMaxChunk);
  std::size_t from = pos + kChunk;
  while (from < hardEnd) {
    const void* hit = std::memchr(text.data() + from, '\n', hardEnd - from);
    if (hit == nullptr) break;
    const auto feed = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (feed + 1 >= text.size()) return text.size();
    if (!isBreak(text[feed + 1])) return feed + 1;
    from = feed + 1;
  }
  if (hardEnd == text.size()) return text.size();
  slack += kSplitSlack;
  const std::size_t cut = CharStart(text, hardEnd);
  return cut > pos ? cut : hardEnd;
}

}  // namespace

std::size_t CharStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool AddUpTo(Tally& tally, std::string_view text, std::size_t limit, const TokenCounter& counter) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = chunkEnd(text, pos, tally.slack);
    tally.tokens += counter.Count(text.substr(pos, end - pos));
    if (tally.over(limit)) return true;
    pos = end;
  }
  return false;
}

std::optional<Whole> FitsWhole(std::initializer_list<std::string_view> pieces, std::size_t budget,
                               const TokenCounter& counter) {
  Tally tally;
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    if (AddUpTo(tally, piece, budget, counter)) return std::nullopt;
    ++tally.slack;  // the join of two pieces
    size += piece.size();
  }
  Whole whole;
  whole.text.reserve(size);
  for (const std::string_view piece : pieces) whole.text.append(piece);
  whole.tokens = counter.Count(whole.text);
  if (whole.tokens > budget) return std::nullopt;
  return whole;
}

std::size_t ShrunkRoom(std::size_t room, std::size_t over) {
  return MinusOrZero(room, over + over / kOverShare + kOverPad);
}

std::string FilesWord(std::size_t n) { return n == 1 ? "1 file" : core::GroupedNumber(n) + " files"; }

}  // namespace korvel::ai::budget
