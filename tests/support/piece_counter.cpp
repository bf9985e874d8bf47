/*
 * Splits text into runs in a single left-to-right pass and charges each run by the class of its
 * first byte. The byte total in counted_ carries over from call to call.
 */
#include "tests/support/piece_counter.hpp"

namespace korvel::testing {
namespace {

bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool lineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::size_t PieceCounter::Count(std::string_view text) const {
  counted_ += text.size();
  std::size_t tokens = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t j = i + 1;
    if (letter(c)) {
      while (j < text.size() && letter(static_cast<unsigned char>(text[j]))) ++j;
      // Rounds up to whole tokens: 4 letters give (4 + 3) / 4 = 1, 5 letters give 8 / 4 = 2.
      tokens += (j - i + 3) / 4;
    } else if (blank(c)) {
      while (j < text.size() && blank(static_cast<unsigned char>(text[j]))) ++j;
      ++tokens;
    } else if (lineBreak(c)) {
      while (j < text.size() && lineBreak(static_cast<unsigned char>(text[j]))) ++j;
      ++tokens;
    } else {
      ++tokens;
    }
    i = j;
  }
  return tokens;
}

}  // namespace korvel::testing
