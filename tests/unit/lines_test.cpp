/*
 * Checks that Lines cuts a text at its line feeds without losing a byte, so that n line feeds give
 * n + 1 lines, and that its iterator knows each line's offset.
 */
#include "internal/core/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view line : Lines(text)) out.emplace_back(line);
  return out;
}

TEST(Lines, SplitAtLineFeedsSoThatJoiningGivesTheTextBack) {
  const struct {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"one\n", {"one", ""}},
      {"one\ntwo", {"one", "two"}},
      {"\n\n", {"", "", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = split(c.text);
    EXPECT_EQ(lines, c.lines) << c.text;
    std::string joined;
    // The line feed goes before each line but the first, so an empty last line brings back a final
    // one.
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Lines, OffsetIsWhereTheLineStarts) {
  const std::string_view text = "ab\n\ncd";
  std::vector<std::size_t> offsets;
  // The line feeds are at 2 and 3, so the empty line starts at 3 and "cd" at 4.
  for (auto it = Lines(text).begin(); it != Lines::end(); ++it) offsets.push_back(it.offset());
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 3, 4}));
}

}  // namespace
}  // namespace korvel::core
