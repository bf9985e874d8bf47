#include "internal/ai/budget/sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::ai::budget {
namespace {

const std::string kMark = "[Generated/lock file - content filtered]";

// A section as the table writes it.
struct Want {
  std::string header;
  std::string body;
  bool hasBody = true;
  bool collapse = false;
  std::size_t hunks = 0;
};

TEST(Sections, SplitAtFileHeaders) {
  const std::string lockHunks = "diff --git a/x.lock b/x.lock\n@@ -1 +1 @@\n" + kMark + "\n@@ -9 +9 @@\n" + kMark;
  const struct {
    const char* name;
    std::string diff;
    DiffKind kind;
    std::vector<Want> want;
  } cases[] = {
      {"nothing", "", DiffKind::kFiltered, {}},
      {"two files",
       "diff --git a/a b/a\n+1\ndiff --git a/b b/b\n-2",
       DiffKind::kFiltered,
       {{"diff --git a/a b/a", "+1"}, {"diff --git a/b b/b", "-2"}}},
      {"text before the first header",
       "note\ndiff --git a/a b/a\n+1",
       DiffKind::kFiltered,
       {{"", "note"}, {"diff --git a/a b/a", "+1"}}},
      {"a header that ends the diff", "diff --git a/a b/a", DiffKind::kFiltered, {{"diff --git a/a b/a", "", false}}},
      {"a header ending in a line feed has an empty body",
       "diff --git a/a b/a\n",
       DiffKind::kFiltered,
       {{"diff --git a/a b/a", ""}}},
      {"a header inside a line is no header",
       "diff --git a/a b/a\n+x diff --git a/b b/b",
       DiffKind::kFiltered,
       {{"diff --git a/a b/a", "+x diff --git a/b b/b"}}},
      {"a generated file with two marked hunks collapses",
       lockHunks,
       DiffKind::kFiltered,
       {{"diff --git a/x.lock b/x.lock", lockHunks.substr(lockHunks.find('\n') + 1), true, true, 2}}},
      {"one marked hunk stays as it is",
       "diff --git a/x.lock b/x.lock\n@@ -1 +1 @@\n" + kMark,
       DiffKind::kFiltered,
       {{"diff --git a/x.lock b/x.lock", "@@ -1 +1 @@\n" + kMark, true, false, 1}}},
      {"hunks without the marker are no generated file",
       "diff --git a/a b/a\n@@ -1 +1 @@\n+1\n@@ -9 +9 @@\n+2",
       DiffKind::kFiltered,
       {{"diff --git a/a b/a", "@@ -1 +1 @@\n+1\n@@ -9 +9 @@\n+2"}}},
      {"a raw diff is not looked at for markers",
       lockHunks,
       DiffKind::kRaw,
       {{"diff --git a/x.lock b/x.lock", lockHunks.substr(lockHunks.find('\n') + 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Section> got = SplitSections(c.diff, c.kind);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].header, c.want[i].header);
      EXPECT_EQ(got[i].body, c.want[i].body);
      EXPECT_EQ(got[i].hasBody, c.want[i].hasBody);
      EXPECT_EQ(got[i].collapse, c.want[i].collapse);
      EXPECT_EQ(got[i].hunks, c.want[i].hunks);
    }
  }
}

std::vector<std::string> rendered(const Section& section, std::size_t lineCap) {
  std::vector<std::string> lines;
  Cursor at;
  for (std::string line; NextLine(section, lineCap, at, line);) lines.push_back(line);
  return lines;
}

TEST(Sections, RenderCutsLongLinesAndCollapsesGeneratedHunks) {
  // Sections point into the diff: it must outlive them.
  const std::string diff = "diff --git a/a b/a\n+short\n+" + std::string(20, 'x') + "\n+\xC3\xA9\xC3\xA9";
  const Section plain = SplitSections(diff, DiffKind::kFiltered)[0];
  EXPECT_EQ(rendered(plain, 100),
            (std::vector<std::string>{"+short", "+" + std::string(20, 'x'), "+\xC3\xA9\xC3\xA9"}));
  // The cut never splits a character: byte 2 is inside the first "é", so the line keeps "+".
  EXPECT_EQ(rendered(plain, 2),
            (std::vector<std::string>{"+s [... 4 more bytes cut ...]", "+x [... 19 more bytes cut ...]",
                                      "+ [... 4 more bytes cut ...]"}));

  const std::string lock = "diff --git a/x.lock b/x.lock\n--- a/x.lock\n+++ b/x.lock\n@@ -1 +1 @@\n" + kMark +
                           "\n@@ -5 +5 @@\n" + kMark + "\n@@ -9 +9 @@\n" + kMark;
  const Section collapsed = SplitSections(lock, DiffKind::kFiltered)[0];
  EXPECT_EQ(rendered(collapsed, 400), (std::vector<std::string>{"--- a/x.lock", "+++ b/x.lock",
                                                                "[Generated/lock file - 3 hunks, content filtered]"}));
  EXPECT_EQ(rendered(SplitSections(lock, DiffKind::kRaw)[0], 400).size(), 8u);
}

TEST(Sections, LinesLeftCountsWhatIsNotRenderedYet) {
  const Section section = SplitSections("diff --git a/a b/a\n+1\n+2\n+3", DiffKind::kFiltered)[0];
  Cursor at;
  EXPECT_EQ(LinesLeft(section, at), 3u);
  std::string line;
  ASSERT_TRUE(NextLine(section, 400, at, line));
  EXPECT_EQ(LinesLeft(section, at), 2u);
  while (NextLine(section, 400, at, line)) {
  }
  EXPECT_EQ(LinesLeft(section, at), 0u);
  EXPECT_EQ(LinesLeft(SplitSections("diff --git a/a b/a", DiffKind::kFiltered)[0], Cursor{}), 0u);
}

TEST(Sections, PathsAndNumstatLines) {
  const struct {
    std::string diff;
    std::string path;
    std::string numstat;
  } cases[] = {
      {"diff --git a/src/x.c b/src/x.c\n--- a/src/x.c\n+++ b/src/x.c\n@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d", "src/x.c",
       "2\t1\tsrc/x.c"},
      // Blanks and " b/" inside the name: the two halves alike decide.
      {"diff --git a/my b/file b/my b/file\n@@ -1 +1 @@\n-x\n+y", "my b/file", "1\t1\tmy b/file"},
      {"diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\nrename to new.txt", "new.txt",
       "0\t0\told.txt → new.txt"},
      {"diff --git a/a/x.c b/b/x.c\nsimilarity index 90%\nrename from a/x.c\nrename to b/x.c\n--- a/a/x.c\n+++ "
       "b/b/x.c\n"
       "@@ -1 +1 @@\n-rename from z\n+y",
       "b/x.c", "1\t1\ta/x.c → b/x.c"},
      {"diff --git a/logo.png b/logo.png\nBinary files a/logo.png and b/logo.png differ", "logo.png", "-\t-\tlogo.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diff);
    const Section section = SplitSections(c.diff, DiffKind::kRaw)[0];
    EXPECT_EQ(SectionPath(section.header), c.path);
    EXPECT_EQ(NumstatLine(section), c.numstat);
  }
}

}  // namespace
}  // namespace korvel::ai::budget
