/*
 * Checks Filter, which shortens a git diff section by section. A line that begins with "diff
 * --git" opens a section, and its path picks the rule: a normal section keeps 200 lines, a JSON
 * section keeps 50 changed lines besides its headers and context, and a generated or lock file
 * keeps its headers with a marker for each hunk. The tests build input and expected output as
 * lists of lines, join both and compare the whole strings. Tables worked by hand cover the limits,
 * and a second, simpler reading of the rules covers random diffs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/diff/filter.hpp"

namespace korvel::diff {
namespace {

const std::string kGenerated = "[Generated/lock file - content filtered]";
const std::string kJsonCut = "[... JSON truncated after 50 lines ...]";
const std::string kCut = "[... truncated after 200 lines ...]";

// Puts line feeds between lines and none after the last, so a list that ends in an empty string
// gives text with a final line feed. The tests use this to say whether that line feed survives.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Numbering starts at 1, so the last line kept before a cut carries the count itself, such as
// "+v50", and a limit that is off by one shows in the failure text.
void append(std::vector<std::string>& lines, const std::string& prefix, int count) {
  for (int i = 1; i <= count; ++i) lines.push_back(prefix + std::to_string(i));
}

TEST(Filter, SmallDiffsPassThroughOrLoseContent) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The lock file loses its final line feed because the empty piece after it counts as content,
  // which that rule drops. In normal and JSON sections the same piece is kept like other lines.
  const Case cases[] = {
      {"empty", "", ""},
      {"only a line feed", "\n", "\n"},
      {"normal file keeps its final line feed",
       "diff --git a/src/main.c b/src/main.c\nindex 1..2 100644\n--- a/src/main.c\n+++ b/src/main.c\n"
       "@@ -1 +1 @@\n-old\n+new\n",
       "diff --git a/src/main.c b/src/main.c\nindex 1..2 100644\n--- a/src/main.c\n+++ b/src/main.c\n"
       "@@ -1 +1 @@\n-old\n+new\n"},
      {"json file keeps its final line feed",
       "diff --git a/cfg/app.json b/cfg/app.json\n@@ -1,3 +1,3 @@\n {\n-  \"a\": 1\n+  \"a\": 2\n }\n",
       "diff --git a/cfg/app.json b/cfg/app.json\n@@ -1,3 +1,3 @@\n {\n-  \"a\": 1\n+  \"a\": 2\n }\n"},
      {"lock file with two hunks keeps headers only and loses the final line feed",
       "diff --git a/yarn.lock b/yarn.lock\nindex 3..4 100644\n--- a/yarn.lock\n+++ b/yarn.lock\n"
       "@@ -1,3 +1,3 @@\n context\n-left-pad@1\n+left-pad@2\n@@ -40,2 +40,3 @@\n other\n+added\n"
       "\\ No newline at end of file\n",
       "diff --git a/yarn.lock b/yarn.lock\nindex 3..4 100644\n--- a/yarn.lock\n+++ b/yarn.lock\n"
       "@@ -1,3 +1,3 @@\n" +
           kGenerated + "\n@@ -40,2 +40,3 @@\n" + kGenerated},
      {"generated file drops mode and rename notes",
       "diff --git a/dist/app.js b/dist/app.js\nnew file mode 100644\nindex 0..5\n--- /dev/null\n"
       "+++ b/dist/app.js\n@@ -0,0 +1 @@\n+x",
       "diff --git a/dist/app.js b/dist/app.js\nindex 0..5\n--- /dev/null\n+++ b/dist/app.js\n@@ -0,0 +1 @@\n" +
           kGenerated},
      {"carriage returns are not line ends", "diff --git a/w.txt b/w.txt\r\n+a\rb\r\n",
       "diff --git a/w.txt b/w.txt\r\n+a\rb\r\n"},
      {"text before the first file header is a normal section", "note\n+x\n-y", "note\n+x\n-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter(c.input), c.expected) << c.name;
}

TEST(Filter, MixedDiffHandlesEachSectionByItsOwnRule) {
  std::vector<std::string> in = {"diff --git a/package-lock.json b/package-lock.json",
                                 "index 1..2 100644",
                                 "--- a/package-lock.json",
                                 "+++ b/package-lock.json",
                                 "@@ -1,2 +1,2 @@",
                                 "-  \"version\": \"1\"",
                                 "+  \"version\": \"2\"",
                                 "diff --git a/data/big.json b/data/big.json",
                                 "@@ -1,60 +1,60 @@"};
  append(in, "+\"row\": ", 60);
  in.push_back("diff --git a/src/app.cc b/src/app.cc");
  in.push_back("@@ -1 +1 @@");
  in.push_back("+int main() {}");
  // Stands for the final line feed. It survives because the last section is a normal one, far
  // below its limit.
  in.push_back("");

  std::vector<std::string> want = {"diff --git a/package-lock.json b/package-lock.json",
                                   "index 1..2 100644",
                                   "--- a/package-lock.json",
                                   "+++ b/package-lock.json",
                                   "@@ -1,2 +1,2 @@",
                                   kGenerated,
                                   "diff --git a/data/big.json b/data/big.json",
                                   "@@ -1,60 +1,60 @@"};
  // Of the 60 changed rows 50 stay, and the marker takes the place of the other ten. The next file
  // header then starts afresh under the normal rule.
  append(want, "+\"row\": ", 50);
  want.push_back(kJsonCut);
  want.push_back("diff --git a/src/app.cc b/src/app.cc");
  want.push_back("@@ -1 +1 @@");
  want.push_back("+int main() {}");
  want.push_back("");
  EXPECT_EQ(Filter(join(in)), join(want));
}

// The expected treatment of a section, used by the classification table to pick the output that
// filtered() builds.
enum class Rule { Normal, Json, Generated };

// One section of 60 added lines: each rule gives a different, known output.
std::string section(const std::string& header) {
  // Sixty added lines are more than the 50 a JSON section keeps and fewer than the 200 of a normal
  // one. With fewer than 51, the JSON and normal rules would give the same text and the table
  // could not tell them apart.
  std::vector<std::string> lines = {header, "@@ -0,0 +1,60 @@"};
  append(lines, "+line ", 60);
  return join(lines);
}

std::string filtered(const std::string& header, Rule rule) {
  std::vector<std::string> lines = {header, "@@ -0,0 +1,60 @@"};
  switch (rule) {
    case Rule::Generated: lines.push_back(kGenerated); break;
    case Rule::Json:
      append(lines, "+line ", 50);
      lines.push_back(kJsonCut);
      break;
    case Rule::Normal: append(lines, "+line ", 60); break;
  }
  return join(lines);
}

// The path is read from just after the first "b/" in the header up to the next blank, wherever
// that "b/" stands. In "a/lib/x.json" it is the end of "lib/", so the path is x.json, and "my
// notes.json" is seen as "my". Changing how the path is found moves files from one rule to
// another, as the dist/lib/x.go row shows.
TEST(Filter, ClassifiesSectionsByThePathAfterTheFirstBSlash) {
  struct Case {
    std::string header;
    Rule rule;
  };
  const Case cases[] = {
      {"diff --git a/package-lock.json b/package-lock.json", Rule::Generated},  // lock before JSON
      {"diff --git a/web/yarn.lock b/web/yarn.lock", Rule::Generated},
      {"diff --git a/go.mod b/go.mod", Rule::Generated},
      {"diff --git a/Cargo.lock b/Cargo.lock", Rule::Generated},
      {"diff --git a/src/build/util.c b/src/build/util.c", Rule::Generated},
      {"diff --git a/mybuild/x.c b/mybuild/x.c", Rule::Generated},
      {"diff --git a/app.min.json b/app.min.json", Rule::Generated},  // contains .min.js
      {"diff --git a/static/site.min.css b/static/site.min.css", Rule::Generated},
      {"diff --git a/out/app.js.map b/out/app.js.map", Rule::Generated},
      {"diff --git a/node_modules/x/i.js b/node_modules/x/i.js", Rule::Generated},
      {"diff --git a/pkg/__pycache__/m.cpython-311.pyc b/pkg/__pycache__/m.cpython-311.pyc", Rule::Generated},
      {"diff --git a/m.pyc b/m.pyc", Rule::Generated},
      {"diff --git a/m.pyc.txt b/m.pyc.txt", Rule::Normal},
      {"diff --git a/config/app.json b/config/app.json", Rule::Json},
      {"diff --git a/lib/x.json b/lib/x.json", Rule::Json},          // path seen as x.json
      {"diff --git a/dist/lib/x.go b/dist/lib/x.go", Rule::Normal},  // path seen as x.go
      {"diff --git a/my notes.json b/my notes.json", Rule::Normal},  // path seen as my
      {"diff --git a/old.json b/new.txt", Rule::Normal},             // the new name counts
      {"diff --git a/new.txt b/old.json", Rule::Json},
      {"diff --git a/src/main.rs b/src/main.rs", Rule::Normal},
      {"diff --git", Rule::Normal},  // no path at all
      // Bytes that are not UTF-8 are still part of the path.
      {"diff --git a/caf\xe9/dist/x.c b/caf\xe9/dist/x.c", Rule::Generated},
      {"diff --git a/\xff\xfe.json b/\xff\xfe.json", Rule::Json},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter(section(c.header)), filtered(c.header, c.rule)) << c.header;
}

TEST(Filter, NormalSectionsKeepTheirFirst200Lines) {
  const std::string header = "diff --git a/a.c b/a.c";
  // The totals lie just below, at, just above and well above the limit of 200.
  for (const int total : {199, 200, 201, 260}) {
    std::vector<std::string> in = {header};
    // The file header is one of the counted lines, so only total - 1 lines follow it.
    append(in, "+", total - 1);
    std::vector<std::string> want = {header};
    append(want, "+", std::min(total, 200) - 1);
    if (total > 200) want.push_back(kCut);
    EXPECT_EQ(Filter(join(in)), join(want)) << total << " lines";
  }

  // Each file header starts a new count; only a line that begins with
  // "diff --git" is one; the final line feed of a cut section is gone.
  std::vector<std::string> in;
  std::vector<std::string> want;
  for (const char* name : {"a.c", "b.c"}) {
    const std::string h = std::string("diff --git a/") + name + " b/" + name;
    in.push_back(h);
    append(in, " ctx ", 150);
    in.push_back("+diff --git a/yarn.lock b/yarn.lock");
    append(in, " more ", 100);
    in.push_back(" diff --git a/yarn.lock b/yarn.lock");
    in.push_back("@@ -1 +1 @@");
    want.push_back(h);
    append(want, " ctx ", 150);
    want.push_back("+diff --git a/yarn.lock b/yarn.lock");
    // The header, 150 context lines and the "+diff --git" line make 152, which leaves 48 of the
    // 200. The two lookalike lines start with "+" and a blank, so they neither open a section nor
    // reset the count.
    append(want, " more ", 48);
    want.push_back(kCut);
  }
  // One file's input is 1 + 150 + 1 + 100 + 1 + 1 = 254 lines and its output 1 + 150 + 1 + 48 + 1
  // = 201, so both inserts land between a.c and b.c. The lock section there must not disturb the
  // counts around it.
  in.insert(in.begin() + 254, {"diff --git a/yarn.lock b/yarn.lock", "@@ -1 +1 @@", "+x"});
  want.insert(want.begin() + 201, {"diff --git a/yarn.lock b/yarn.lock", "@@ -1 +1 @@", kGenerated});
  EXPECT_EQ(Filter(join(in) + "\n"), join(want));
}

TEST(Filter, TextWithoutFileHeadersIsOneNormalSection) {
  std::vector<std::string> in;
  append(in, "line ", 300);
  std::vector<std::string> want;
  append(want, "line ", 200);
  want.push_back(kCut);
  EXPECT_EQ(Filter(join(in)), join(want));
}

TEST(Filter, JsonSectionsKeepAtMost50ChangedLines) {
  const std::string header = "diff --git a/d.json b/d.json";
  // At 50 changes the marker is caused by "+late" in the second hunk, at 51 by the last change of
  // the loop, and at 70 by a change in the middle. The count runs on across hunks of the same
  // file.
  for (const int changes : {50, 51, 70}) {
    std::vector<std::string> in = {header, "index 1..2 100644", "--- a/d.json", "+++ b/d.json", "@@ -1 +1 @@"};
    for (int i = 1; i <= changes; ++i) {
      in.push_back(fmt::format("{}{}", i % 2 ? "-" : "+", i));
      // Context lines stand between the changes to show that they are not counted and still come
      // through after the cut.
      in.push_back(" same " + std::to_string(i));
    }
    in.push_back("@@ -90 +90 @@");
    in.push_back("+late");
    in.push_back("+++not a change");  // looks like a header, so it is kept and not counted
    in.push_back("\\ No newline at end of file");
    in.push_back("");

    std::vector<std::string> want = {header, "index 1..2 100644", "--- a/d.json", "+++ b/d.json", "@@ -1 +1 @@"};
    for (int i = 1; i <= changes; ++i) {
      if (i <= 50) want.push_back(fmt::format("{}{}", i % 2 ? "-" : "+", i));
      // The marker stands where the 51st change was. Changes 52 and up vanish without another one.
      if (i == 51) want.push_back(kJsonCut);
      want.push_back(" same " + std::to_string(i));
    }
    want.push_back("@@ -90 +90 @@");
    if (changes == 50) want.push_back(kJsonCut);  // "+late" is the 51st change
    want.push_back("+++not a change");
    want.push_back("\\ No newline at end of file");
    want.push_back("");
    EXPECT_EQ(Filter(join(in)), join(want)) << changes << " changes";
  }
}

TEST(Filter, JsonSectionWithExactly50ChangesHasNoMarker) {
  std::vector<std::string> in = {"diff --git a/d.json b/d.json", "@@ -1,50 +1,50 @@"};
  append(in, "+v", 50);
  // The empty last piece is context, not a change, so it does not become the 51st and bring in the
  // marker.
  in.push_back("");
  EXPECT_EQ(Filter(join(in)), join(in));
}

// A literal line-by-line reading of the rules, for random diffs built from
// lines whose role is known, so the bulk paths of Filter are checked too.
TEST(Filter, AgreesWithALineByLineReadingOnRandomDiffs) {
  enum class Kind { Text, Header, Change, NormalFile, JsonFile, LockFile };
  struct Line {
    std::string text;
    Kind kind;
  };
  // The order matters: the draw below takes the three file headers by index 0 to 2 and the other
  // lines from index 3 on. A new file header must join the first group and the 3 in both places
  // must grow with it.
  const Line pool[] = {
      {"diff --git a/src/a.c b/src/a.c", Kind::NormalFile},
      {"diff --git a/cfg/x.json b/cfg/x.json", Kind::JsonFile},
      {"diff --git a/go.sum b/go.sum", Kind::LockFile},
      {"@@ -1,3 +1,4 @@", Kind::Header},
      {"index 1..2 100644", Kind::Header},
      {"+++ b/x", Kind::Header},
      {"--- a/x", Kind::Header},
      {"+added", Kind::Change},
      {"-removed", Kind::Change},
      {" context", Kind::Text},
      {"", Kind::Text},
      {" diff --git a/go.sum b/go.sum", Kind::Text},
      {"\\ No newline at end of file", Kind::Text},
  };
  std::uint32_t seed = 12345;
  // The fixed seed makes each run draw the same diffs, so a failing round can be repeated.
  // Unsigned arithmetic wraps around by definition, which this generator relies on.
  auto next = [&] { return seed = seed * 1103515245U + 12345U; };
  for (int round = 0; round < 300; ++round) {
    std::vector<Line> diff;
    // Up to 699 lines, with a file header in about 8 of 1000 draws, leaves sections long enough to
    // pass the 200 and 50 limits.
    const std::size_t count = next() % 700;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t r = next() % 1000;
      // Mostly content lines, a file header now and then.
      diff.push_back(r < 8 ? pool[r % 3] : pool[3 + r % (std::size(pool) - 3)]);
    }
    std::vector<std::string> in;
    std::vector<std::string> want;
    // Lines before the first file header follow the normal rule.
    Kind mode = Kind::NormalFile;
    std::size_t normal = 0;
    std::size_t changes = 0;
    for (const auto& line : diff) {
      in.push_back(line.text);
      const bool file = line.kind == Kind::NormalFile || line.kind == Kind::JsonFile || line.kind == Kind::LockFile;
      if (file) {
        normal = 0;
        changes = 0;
        mode = line.kind;
        // The header of a JSON or lock section is written here and not counted. A normal header
        // falls through instead, because it is the first of that section's 200 lines.
        if (mode != Kind::NormalFile) {
          want.push_back(line.text);
          continue;
        }
      }
      if (mode == Kind::NormalFile) {
        if (normal < 200) want.push_back(line.text);
        if (normal == 200) want.push_back(kCut);
        ++normal;
      } else if (line.kind == Kind::Header) {
        want.push_back(line.text);
        // Only a hunk line brings the marker; "index", "---" and "+++" lines are kept as they are.
        // Other lines of a lock section match no branch below and are dropped.
        if (mode == Kind::LockFile && line.text.starts_with("@@")) want.push_back(kGenerated);
      } else if (mode == Kind::JsonFile) {
        if (line.kind != Kind::Change) {
          want.push_back(line.text);
        } else if (++changes <= 50) {
          want.push_back(line.text);
        } else if (changes == 51) {
          want.push_back(kJsonCut);
        }
      }
    }
    ASSERT_EQ(Filter(join(in)), join(want)) << "round " << round;
  }
}

}  // namespace
}  // namespace korvel::diff
