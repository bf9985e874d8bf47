#include "internal/diff/numstat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::diff {
namespace {

using namespace std::string_literals;

TEST(Numstat, EntriesAndTheirLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"3\t1\tsrc/a.cpp\0"s
       "-\t-\tlogo.png\0"s,
       {"3\t1\tsrc/a.cpp", "-\t-\tlogo.png"}},
      {"0\t0\t\0old/a.txt\0new/a.txt\0"s
       "2\t0\tb.txt\0"s,
       {"0\t0\told/a.txt → new/a.txt", "2\t0\tb.txt"}},
      // Names as the patch's headers write them: no line of the listing can be split by a name.
      {"1\t0\tsp ace/tab\there\0"s
       "1\t0\tline\nfeed\"q\\\0"s
       "1\t0\tcafé/ü.txt\0"s
       "1\t0\tbell\a\x7f\0"s,
       {"1\t0\t\"sp ace/tab\\there\"", "1\t0\t\"line\\nfeed\\\"q\\\\\"", "1\t0\tcafé/ü.txt", "1\t0\t\"bell\\a\\177\""}},
      // An entry git did not finish is left out.
      {"1\t0\ta.txt\0"s
       "2\t2\tb.t",
       {"1\t0\ta.txt"}},
      {"1\t0\ta.txt\0"s
       "0\t0\t\0old.txt\0"s,
       {"1\t0\ta.txt"}},
      {"garbage\0"s
       "1\t0\ta.txt\0"s,
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const FileCount& file : ParseNumstat(c.text)) lines.push_back(NumstatLine(file));
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

}  // namespace
}  // namespace korvel::diff
