/*
 * Checks the text handling around the Qwen2 split: cutting text into pieces, replacing malformed
 * UTF-8, composing to NFC and finding a split by name. The splitter is pulled piece by piece until
 * Next returns false. The two clean-up functions report differently: ReplaceInvalidUtf8 returns an
 * empty optional when there is nothing to replace, while AppendNfc writes its result into the
 * caller's string either way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ai/budget/pretokenizer.hpp"

namespace korvel::ai::budget {
namespace {

// Copies each view into a string, so the result stays usable after the text passed in is gone.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  Qwen2Splitter splitter(text);
  std::string_view piece;
  while (splitter.Next(piece)) out.emplace_back(piece);
  return out;
}

TEST(Qwen2Split, FollowsThePatternsAlternativesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // The first alternative that matches at the current position wins. In " 'Ve" the space takes the
  // apostrophe as punctuation, so no contraction is seen and "Ve" stands alone. A tab can lead a
  // word ("\tab") but not punctuation, where only a space joins.
  const Case cases[] = {
      {"empty", "", {}},
      {"contraction only at the start of a piece", "I'm x'll 'Ve", {"I", "'m", " x", "'ll", " '", "Ve"}},
      {"contraction before more letters", "'mall", {"'m", "all"}},
      {"one leading mark joins a word", "main.cpp $x\tab", {"main", ".cpp", " $", "x", "\tab"}},
      {"line ends never lead a word", "a\nb\r\nc", {"a", "\n", "b", "\r\n", "c"}},
      {"digits one by one", "x123 4", {"x", "1", "2", "3", " ", "4"}},
      {"other numbers too", "\xC2\xBD\xE2\x85\xAB", {"\xC2\xBD", "\xE2\x85\xAB"}},
      {"punctuation run keeps its line ends", "x = {};\n\n}", {"x", " =", " {};\n\n", "}"}},
      {"space before punctuation joins it", "a . b", {"a", " .", " b"}},
      {"whitespace up to the last line end", "a  \n  b", {"a", "  \n", " ", " b"}},
      {"whitespace run before a word keeps its last space for it", "a    b", {"a", "   ", " b"}},
      {"single tab before punctuation stands alone", "a\t.", {"a", "\t", "."}},
      {"whitespace at the end stays whole", "a   ", {"a", "   "}},
      {"no-break space is whitespace", "a\u00A0\u00A0b", {"a", "\u00A0", "\u00A0b"}},
      {"next line is no whitespace", "a\u0085b", {"a", "\u0085b"}},
      {"combining marks are neither letters nor digits",
       "\xE0\xA4\xA8\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
       {"\xE0\xA4\xA8\xE0\xA4\xB8", "\xE0\xA5\x8D\xE0\xA4\xA4", "\xE0\xA5\x87"}},
      {"emoji are symbols", "go \xF0\x9F\x9A\x80\xF0\x9F\x9A\x80!", {"go", " \xF0\x9F\x9A\x80\xF0\x9F\x9A\x80!"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << c.name;
}

TEST(Qwen2Split, LongRunsSplitInLinearPieces) {
  // A backtracking engine revisits such runs once per character.
  const std::string spaces(1 << 20, ' ');
  // The run gives up its last space to the word, leaving 1048575 spaces and then " x".
  EXPECT_EQ(pieces(spaces + "x"), (std::vector<std::string>{spaces.substr(1), " x"}));
  // Here the first piece ends at the last line end, and the spaces after it again leave one for
  // "x".
  const std::string mixed = std::string(1 << 19, '\n') + std::string(1 << 19, ' ');
  EXPECT_EQ(pieces(mixed + "x"),
            (std::vector<std::string>{std::string(1 << 19, '\n'), std::string((1 << 19) - 1, ' '), " x"}));
}

// Bytes that begin a valid sequence but are cut short share one replacement, so E2 82 gives one.
// ED cannot be followed by A0, so in ED A0 80 each byte fails on its own and gives three.
TEST(InvalidUtf8, OneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xFF", r},
      {"a\x80z", "a" + r + "z"},
      {"\xE2\x82", r},  // a cut three-byte sequence
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong: neither byte can start anything
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},                  // a cut emoji
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},
      {"caf\xE9!", "caf" + r + "!"},
  };
  // The fallback text turns an unexpected empty optional into a readable mismatch.
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUtf8(c.in).value_or("(valid)"), c.out);
  EXPECT_EQ(ReplaceInvalidUtf8("plain ascii and caf\xC3\xA9 \xF0\x9F\x98\x80"), std::nullopt);
}

// An ASCII character is not final until the next one is seen, since a following mark can change
// it, as with "e" and "=". Marks are sorted by combining class, dot below (220) before dot above
// (230). In the last case the dot above still joins the x, because the lower-class mark between
// them does not block it.
TEST(Nfc, ComposesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"cafe\xCC\x81!", "caf\xC3\xA9!"},              // e + acute, the e is ASCII
      {"=\xCC\xB8", "\xE2\x89\xA0"},                  // = + long solidus overlay
      {"\xE2\x84\xA6", "\xCE\xA9"},                   // ohm sign
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},   // Hangul jamo
      {"q\xCC\xA3\xCC\x87y", "q\xCC\xA3\xCC\x87y"},   // already in canonical order
      {"q\xCC\x87\xCC\xA3y", "q\xCC\xA3\xCC\x87y"},   // marks reordered
      {"x\xCC\xA3\xCC\x87", "\xE1\xBA\x8B\xCC\xA3"},  // composes past a lower mark
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNfc(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Two names share one split, and an unknown or empty name gets no default.
TEST(PreTokenizer, KnownNames) {
  EXPECT_EQ(SplitFor("qwen2"), Split::kQwen2);
  EXPECT_EQ(SplitFor("qwen35"), Split::kQwen2);
  EXPECT_EQ(SplitFor("llama-bpe"), std::nullopt);
  EXPECT_EQ(SplitFor(""), std::nullopt);
}

}  // namespace
}  // namespace korvel::ai::budget
