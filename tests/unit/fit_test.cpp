/*
 * Checks how commit and scope prompts are shortened to a token budget. Fixtures build a raw diff,
 * diff::Filter reduces it, and FitCommitPrompt gets both, since the counts in its listings come
 * from the raw one; FitCommitListing must reach the same listing from git's counts alone. Scope
 * prompts start from a list of paths, whose folders collapse into one line each. The shared
 * checkers take the frame off a prompt or recount its tokens with the same PieceCounter the fit
 * was given, so the reported numbers are tested against the text itself.
 */
#include "internal/ai/budget/fit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/ai/prompts.hpp"
#include "internal/core/text.hpp"
#include "internal/diff/filter.hpp"
#include "tests/support/diff_fixtures.hpp"
#include "tests/support/piece_counter.hpp"

namespace korvel::ai::budget {
namespace {

using testing::PieceCounter;

// The paths the file headers of `diff` name, in order.
std::vector<std::string> headerPaths(const std::string& diff) {
  std::vector<std::string> paths;
  // A match counts only at the start of the diff or just after a line feed, so the same words
  // inside a changed line are passed over.
  for (std::size_t at = 0; (at = diff.find("diff --git a/", at)) != std::string::npos; ++at) {
    if (at != 0 && diff[at - 1] != '\n') continue;
    // The first " b/" after the header's start is taken as the border between the two paths, so a
    // fixture path must not contain it. For a rename this gives the new path. When no line feed
    // follows, the length runs past the end and substr stops at the end of the text.
    const std::size_t b = diff.find(" b/", at);
    paths.push_back(diff.substr(b + 3, diff.find('\n', b) - b - 3));
  }
  return paths;
}

// What the same change gives as git's `--numstat -z` listing: `added` lines added per file.
std::string numstatOf(const std::vector<std::string>& paths, std::size_t added) {
  std::string out;
  // The NUL that ends a record is added as a char; as the string literal "\0" it would add
  // nothing.
  for (const std::string& path : paths) out += fmt::format("{}\t0\t{}", added, path) + '\0';
  return out;
}

// The listing made from git's counts is the names-and-counts prompt the patch gives.
void expectSameListing(const CommitFit& fromPatch, const CommitFit& fromCounts) {
  EXPECT_EQ(fromCounts.prompt, fromPatch.prompt);
  EXPECT_EQ(fromCounts.tokens, fromPatch.tokens);
  EXPECT_EQ(fromCounts.files, fromPatch.files);
  EXPECT_EQ(fromCounts.summarized, fromPatch.summarized);
  EXPECT_TRUE(fromCounts.shortened);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moving on by the needle's length counts overlapping matches once. The needle must not be
  // empty, or the position would stand still and the loop would not end.
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// What every fitted commit prompt must hold: the frame whole, within the budget, every file named.
void expectSoundCommitFit(const CommitFit& fit, const std::string& diff, std::string_view scope, std::size_t budget,
                          const PieceCounter& counter) {
  const PromptFrame frame = CommitPromptFrame(scope);
  EXPECT_TRUE(fit.prompt.starts_with(frame.head)) << fit.prompt.substr(0, 2000);
  EXPECT_TRUE(fit.prompt.ends_with(frame.tail));
  // Counted on the finished prompt, so a fit that merely adds up the counts of its parts fails
  // wherever joining them changes the number.
  EXPECT_EQ(fit.tokens, counter.Count(fit.prompt));
  EXPECT_LE(fit.tokens, budget);
  // Full paths are looked for, so a prompt that collapsed files into folder lines would fail here.
  // Call it only with a budget that leaves room for each name.
  for (const std::string& path : headerPaths(diff)) {
    EXPECT_NE(fit.prompt.find(path), std::string::npos) << path;
  }
}

TEST(FitCommitPrompt, APromptThatFitsIsTheBuildersTextExactly) {
  const PieceCounter counter;
  // The last diff holds the literal texts {diff} and {scope_hint}, so the fit must agree with the
  // builder even where a change looks like a template.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {testing::codeSection("src/a.cpp", 20), "core"},
      {diff::Filter(testing::lockSection("Cargo.lock", 3) + testing::codeSection("x.py", 5)), ""},
      {"diff --git a/{diff} b/{diff}\n+{scope_hint}\n\n", "api"},
  };
  for (const auto& [diff, scope] : cases) {
    SCOPED_TRACE(diff.substr(0, 60));
    const std::string want = buildCommitPrompt(diff, scope);
    const std::size_t tokens = counter.Count(want);
    // The budget equals the prompt's own count, which shows that the limit is inclusive.
    const CommitFit exact = FitCommitPrompt(diff, diff, scope, tokens, counter);
    EXPECT_FALSE(exact.shortened);
    EXPECT_EQ(exact.prompt, want);
    EXPECT_EQ(exact.tokens, tokens);
    // An empty diff has nothing to shorten, so a smaller budget isn't tried.
    if (diff.empty()) continue;
    // One token less and the same prompt would overflow.
    const CommitFit under = FitCommitPrompt(diff, diff, scope, tokens - 1, counter);
    EXPECT_TRUE(under.shortened);
    expectSoundCommitFit(under, diff, scope, tokens - 1, counter);
  }
}

TEST(FitCommitPrompt, SmallSectionsStayWholeAndLargeOnesShareTheRestEqually) {
  const PieceCounter counter;
  const std::string small = testing::codeSection("src/small.cpp", 6);
  // With 190 lines each, the large sections stay below the 200 lines that Filter keeps, so the
  // cuts found below come from the fit.
  const std::string diff =
      diff::Filter(small + testing::codeSection("src/big1.cpp", 190, 2) + testing::codeSection("src/big2.cpp", 190, 3));
  const std::size_t budget = 3000;
  // The raw diff can be empty here because no file ends up in the counts listing, which is what
  // needs it.
  const CommitFit fit = FitCommitPrompt(diff, "", "core", budget, counter);
  ASSERT_TRUE(fit.shortened);
  expectSoundCommitFit(fit, diff, "core", budget, counter);
  EXPECT_EQ(fit.files, 3u);
  EXPECT_EQ(fit.cut, 2u);
  EXPECT_EQ(fit.summarized, 0u);
  EXPECT_NE(fit.prompt.find(small), std::string::npos);  // whole, byte for byte
  EXPECT_EQ(occurrences(fit.prompt, "more lines cut to fit the context window ...]"), 2u);

  // The two large sections get shares within one line of each other.
  const std::size_t one = fit.prompt.find("diff --git a/src/big1.cpp");
  const std::size_t two = fit.prompt.find("diff --git a/src/big2.cpp");
  // The second large section is the last of the diff, so it ends where the frame's tail begins.
  const std::size_t end = fit.prompt.size() - CommitPromptFrame("core").tail.size();
  const std::size_t first = counter.Count(fit.prompt.substr(one, two - one));
  const std::size_t second = counter.Count(fit.prompt.substr(two, end - two));
  // The counts are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number.
  EXPECT_LE(first > second ? first - second : second - first, 40u) << first << " vs " << second;
  // The window is used, not left mostly empty.
  EXPECT_GE(fit.tokens, budget * 9 / 10);
}

// The shapes that broke the plain prompt, each alone and inside a group.
TEST(FitCommitPrompt, OverBudgetFixturesFitNameEveryFileAndFillTheWindow) {
  const PieceCounter counter;
  struct Case {
    const char* name;
    std::string diff;
  };
  const std::string others = testing::codeSection("src/app.cpp", 30) + testing::codeSection("README.md", 4, 9);
  const std::vector<Case> cases = {
      {"300 files", testing::manyFiles(300, 40)},
      {"2 MB line", testing::longLineSection("data/blob.txt", 2 << 20) + others},
      {"SVG", testing::svgSection("assets/logo.svg", 200) + others},
      {"lock file", others + testing::lockSection("Cargo.lock", 300)},
      {"JSON", testing::jsonSection("fixtures/big.json", 50, 20000) + others},
  };
  // Comes to 8,032 tokens, so a prompt with cuts must use at least 7,228 of them.
  const std::size_t budget = 8192 - 96 - 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filtered = diff::Filter(c.diff);
    // Makes sure the fixture really is too large, as the checks on shortening would otherwise
    // prove nothing.
    ASSERT_GT(counter.Count(buildCommitPrompt(filtered, "app")), budget);
    const CommitFit fit = FitCommitPrompt(filtered, c.diff, "app", budget, counter);
    EXPECT_TRUE(fit.shortened);
    // The paths come from the raw diff, so a file lost in Filter is noticed as well as one lost in
    // the fit.
    expectSoundCommitFit(fit, c.diff, "app", budget, counter);
    // When something had to be cut (sections or long lines), the window is used, not left mostly empty.
    if (fit.cut > 0 || fit.prompt.find(" more bytes cut ...]") != std::string::npos) {
      EXPECT_GE(fit.tokens, budget * 9 / 10) << "fitted share of the budget";
    }
    // Very long lines are cut, never passed whole.
    std::size_t longest = 0;
    for (std::size_t at = 0, next; at < fit.prompt.size(); at = next + 1) {
      // The last line may have no line feed; find then gives npos, which is clamped to the
      // prompt's size so that the loop ends after it.
      next = std::min(fit.prompt.find('\n', at), fit.prompt.size());
      longest = std::max(longest, next - at);
    }
    // The bound is 1,048,576 bytes, half the length of the blob's 2,097,152 byte line.
    EXPECT_LT(longest, std::size_t{1} << 20);
  }
}

TEST(FitCommitPrompt, LockFileHunkMarkersBecomeOneLineWithTheirCount) {
  const PieceCounter counter;
  const std::string diff = diff::Filter(testing::lockSection("Cargo.lock", 300) + testing::svgSection("a.svg", 60));
  const CommitFit fit = FitCommitPrompt(diff, "", "", 6000, counter);
  ASSERT_TRUE(fit.shortened);
  // The next file's header must follow the counted marker directly, so no hunk header or second
  // marker can remain between them.
  EXPECT_NE(fit.prompt.find("+++ b/Cargo.lock\n[Generated/lock file - 300 hunks, content filtered]\ndiff --git"),
            std::string::npos);
  EXPECT_EQ(fit.prompt.find("@@ -10,7"), std::string::npos);
  EXPECT_EQ(fit.prompt.find("[Generated/lock file - content filtered]"), std::string::npos);
}

TEST(FitCommitPrompt, LongLinesAreCutWithTheirLength) {
  const PieceCounter counter;
  const std::string diff = diff::Filter(testing::longLineSection("blob.txt", 2 << 20));
  const CommitFit fit = FitCommitPrompt(diff, "", "", 2000, counter);
  ASSERT_TRUE(fit.shortened);
  // The cut line says how many of its bytes are not shown, grouped by thousands.
  const std::size_t marker = fit.prompt.find(" [... ");
  ASSERT_NE(marker, std::string::npos);
  // The shown part is measured from the start of the line and so includes the diff's leading '+'.
  // That is the 1 added to 2 << 20 below: with 3,000 bytes shown, the marker must say 2,094,153.
  const std::size_t start = fit.prompt.rfind('\n', marker) + 1;
  const std::size_t shown = marker - start;
  EXPECT_GE(shown, kLongLine);
  EXPECT_EQ(fit.prompt.substr(marker, fit.prompt.find('\n', marker) - marker),
            " [... " + core::GroupedNumber((2 << 20) + 1 - shown) + " more bytes cut ...]");
  EXPECT_EQ(fit.cut + fit.summarized, 0u);  // once capped, the section fits whole
  // With most of the window free, more of the line is shown than the first cap.
  EXPECT_GE(fit.tokens, 2000u * 9 / 10);
}

TEST(FitCommitPrompt, SummarizedRenamesNameBothPathsAndCountOnce) {
  const PieceCounter counter;
  std::string raw;
  for (int i = 0; i < 400; ++i) {
    if (i > 0) raw += '\n';
    raw += fmt::format(
        "diff --git a/old/file{0}.txt b/new/file{0}.txt\nsimilarity index 100%\nrename from old/file{0}.txt\n"
        "rename to new/file{0}.txt",
        i);
  }
  const std::string filtered = diff::Filter(raw);
  // The count of a prompt with an empty diff is what the frame costs. Budgets written as frame
  // plus something therefore state the room for the diff alone, here 24 tokens for each of the 400
  // renames.
  const std::size_t frame = counter.Count(buildCommitPrompt("", ""));
  const CommitFit fit = FitCommitPrompt(filtered, raw, "", frame + 400 * 24, counter);
  ASSERT_TRUE(fit.shortened);
  EXPECT_EQ(fit.files, 400u);
  EXPECT_EQ(fit.summarized, 400u);
  // A pure rename has no added or removed lines, hence the two zeros.
  EXPECT_NE(fit.prompt.find("\n0\t0\told/file0.txt → new/file0.txt\n"), std::string::npos) << fit.prompt;
  // A rename is one file in the folder counts too.
  EXPECT_NE(fit.prompt.find("\nnew/ (400 files)\n"), std::string::npos) << fit.prompt;

  std::string numstat;
  for (int i = 0; i < 400; ++i) {
    // In git's -z form a rename leaves the path after the counts empty and then gives the old and
    // the new path, each ended by a NUL. One rename is thus three NULs but must count as one file.
    numstat += std::string("0\t0\t") + '\0' + fmt::format("old/file{}.txt", i) + '\0' +
               fmt::format("new/file{}.txt", i) + '\0';
  }
  expectSameListing(fit, FitCommitListing(numstat, "", frame + 400 * 24, counter));
}

TEST(FitCommitPrompt, WithoutRoomForHeadersFilesAreListedWithCountsThenPerFolder) {
  const PieceCounter counter;
  const std::string raw = testing::manyFiles(300, 210);
  const std::string filtered = diff::Filter(raw);
  const std::size_t frame = counter.Count(buildCommitPrompt("", ""));

  // Room for one short line per file, not for headers.
  const CommitFit listed = FitCommitPrompt(filtered, raw, "", frame + 300 * 20, counter);
  ASSERT_TRUE(listed.shortened);
  EXPECT_EQ(listed.summarized, 300u);
  EXPECT_NE(listed.prompt.find(std::string(kCountsHeading)), std::string::npos);
  // Counted from the diff before filtering: 210 added lines, not the 200 Filter kept.
  EXPECT_NE(listed.prompt.find("\n210\t0\tsrc/core/file0.cpp\n"), std::string::npos);
  EXPECT_NE(listed.prompt.find("\n210\t0\tdocs/file299.cpp"), std::string::npos);
  EXPECT_EQ(listed.prompt.find("diff --git"), std::string::npos);
  EXPECT_LE(listed.tokens, frame + 300 * 20);

  // Less room still: one line per folder.
  const CommitFit folders = FitCommitPrompt(filtered, raw, "", frame + 200, counter);
  EXPECT_NE(folders.prompt.find(std::string(kFoldersHeading)), std::string::npos);
  EXPECT_NE(folders.prompt.find("\nsrc/core/ (60 files)\n"), std::string::npos) << folders.prompt;
  EXPECT_NE(folders.prompt.find("\ndocs/ (60 files)\n"), std::string::npos);
  // The room left after the folders goes to the first files' own lines.
  EXPECT_NE(folders.prompt.find(std::string(kSomeCountsHeading) + "\n210\t0\tsrc/core/file0.cpp\n"), std::string::npos);
  EXPECT_LE(folders.tokens, frame + 200);

  // The paths are taken in the order of the diff's headers, because the prompts are compared as
  // whole texts and a different order would fail.
  const std::string numstat = numstatOf(headerPaths(raw), 210);
  expectSameListing(listed, FitCommitListing(numstat, "", frame + 300 * 20, counter));
  expectSameListing(folders, FitCommitListing(numstat, "", frame + 200, counter));
}

TEST(HeadersOverflow, OnlyWhenTheHeadersAloneAreFarOverTheWindow) {
  const PieceCounter counter;
  auto paths = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("src/module{}/file{}.cpp", i % 7, i));
    return out;
  };
  // Measured rather than assumed, so the file counts below follow the counter. If a header cost 16
  // tokens, the two middle cases would be 1,024 files, about twice the window, and 2,048 files,
  // about four times.
  std::size_t oneHeader = counter.Count("diff --git a/src/module0/file0.cpp b/src/module0/file0.cpp\n");
  ASSERT_GT(oneHeader, 4u);
  struct Case {
    std::size_t files;
    std::size_t window;
    bool overflows;
  };
  const std::vector<Case> cases = {
      {0, 100, false},
      {5, 8192, false},
      // Over the window but not three times over: a diff of renames could still show them all.
      {8192 * 2 / oneHeader, 8192, false},
      {8192 * 4 / oneHeader, 8192, true},
      {100'000, 8192, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeadersOverflow(paths(c.files), c.window, counter), c.overflows) << c.files << " files, " << c.window;
  }
}

TEST(FitCommitPrompt, PathsWithBlanksAndTextBeforeTheFirstHeaderAreKept) {
  const PieceCounter counter;
  std::string diff = "stray text\n";
  std::vector<std::string> countLines = {std::string(kCountsHeading)};
  for (int i = 0; i < 30; ++i) {
    // Blanks in both kinds of path, and a folder named b in the odd ones, give headers like "diff
    // --git a/b/c d 1.txt b/b/c d 1.txt", which can't be split at the first blank or at the first
    // "b/".
    const std::string path = (i % 2 ? "b/c d " : "my notes/to do ") + std::to_string(i) + ".txt";
    diff += testing::codeSection(path, 150, i + 1);
    countLines.push_back("150\t0\t" + path);
  }
  const std::string filtered = diff::Filter(diff);
  const CommitFit fit = FitCommitPrompt(filtered, diff, "", 3000, counter);
  expectSoundCommitFit(fit, diff, "", 3000, counter);
  EXPECT_NE(fit.prompt.find("### Git Diff\nstray text\n"), std::string::npos);

  // Room for the count lines exactly, not for the headers.
  std::size_t room = counter.Count(buildCommitPrompt("", "")) + 4;  // the joins, counted apart
  // One token more per line pays for its line feed.
  for (const std::string& line : countLines) room += counter.Count(line) + 1;
  const CommitFit listed = FitCommitPrompt(filtered, diff, "", room, counter);
  std::string want;
  for (const std::string& line : countLines) want += line + "\n";
  // The listing must start right after the heading and run unbroken in the diff's order, so the
  // stray text has no place before it.
  EXPECT_NE(listed.prompt.find("### Git Diff\n" + want), std::string::npos) << listed.prompt;
}

// ---- scope prompt ----

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    // On the last line `end` is npos and the length is clamped to what is left. Text that ends in
    // a line feed gives a final empty string, and empty text gives one empty string.
    out.emplace_back(text.substr(begin, end - begin));
    if (end == std::string_view::npos) return out;
    begin = end + 1;
  }
}

// The tree part of a fitted prompt, and a check that every path is accounted for.
void expectEveryPathCovered(const ScopeFit& fit, const std::string& tree, const core::ScopeMap* existing) {
  // The frame is built with kFolderLine, the note on folder lines, so the check is meant for
  // shortened fits.
  const PromptFrame frame = ScopePromptFrame(existing, kFolderLine);
  ASSERT_TRUE(fit.prompt.starts_with(frame.head));
  ASSERT_TRUE(fit.prompt.ends_with(frame.tail));
  const std::string shown =
      fit.prompt.substr(frame.head.size(), fit.prompt.size() - frame.head.size() - frame.tail.size());
  std::vector<std::string> folders;
  std::set<std::string> files;
  for (const std::string& line : splitLines(shown)) {
    // A line such as "src/gen/proto/ (300 files)" is kept as "src/gen/proto/". The slash stays so
    // that a folder lib/ doesn't claim paths under library/. Other lines are taken as file paths.
    const std::size_t mark = line.find("/ (");
    if (mark != std::string::npos && line.ends_with(")"))
      folders.push_back(line.substr(0, mark + 1));
    else
      files.insert(line);
  }
  std::size_t hidden = 0;
  for (const std::string& path : splitLines(tree)) {
    const bool inFolder =
        std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path.starts_with(f); });
    // Each path of the tree must either lie under a shown folder or have its own line, and the
    // number under folders must be the one the fit reports as hidden.
    if (inFolder)
      ++hidden;
    else
      EXPECT_TRUE(files.count(path)) << path;
  }
  EXPECT_EQ(hidden, fit.hidden);
  EXPECT_EQ(folders.size(), fit.folders);
  // Every top-level entry is still there.
  std::set<std::string> top;
  // A path is reduced to its first folder with the slash, "src/a/b.c" to "src/", while a file at
  // the top keeps its whole name.
  for (const std::string& path : splitLines(tree))
    top.insert(path.substr(0, path.find('/') == std::string::npos ? path.size() : path.find('/') + 1));
  for (const std::string& entry : top) EXPECT_NE(shown.find(entry), std::string::npos) << entry;
}

TEST(FitScopePrompt, APromptThatFitsIsTheBuildersTextExactly) {
  const PieceCounter counter;
  const core::ScopeMap existing = {{"api", {"src/api/"}}, {"core", {"src/"}}};
  const std::string tree = testing::deepTree(200, 3);
  // The cast gives both elements of the braced list the same type, which the loop needs to deduce
  // it.
  for (const core::ScopeMap* scopes : {static_cast<const core::ScopeMap*>(nullptr), &existing}) {
    const std::string want = buildScopePrompt(tree, scopes);
    const std::size_t tokens = counter.Count(want);
    const ScopeFit fit = FitScopePrompt(tree, scopes, tokens, counter);
    EXPECT_FALSE(fit.shortened);
    EXPECT_EQ(fit.prompt, want);
    const ScopeFit under = FitScopePrompt(tree, scopes, tokens - 1, counter);
    EXPECT_TRUE(under.shortened);
    EXPECT_LE(under.tokens, tokens - 1);
    EXPECT_NE(under.prompt.find(std::string(kFolderLine) + "\n"), std::string::npos);
    expectEveryPathCovered(under, tree, scopes);
  }
}

TEST(FitScopePrompt, LargeTreesCollapseTheDeepestAndLargestFoldersFirst) {
  const PieceCounter counter;
  const std::size_t budget = 16384 - 1024 - 64;
  struct Case {
    const char* name;
    std::string tree;
  };
  const std::vector<Case> cases = {
      {"40,000 paths deep", testing::deepTree(40000, 6)},
      {"40,000 files in one folder", testing::flatTree("assets/icons", 40000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeFit fit = FitScopePrompt(c.tree, nullptr, budget, counter);
    ASSERT_TRUE(fit.shortened);
    EXPECT_LE(fit.tokens, budget);
    EXPECT_EQ(fit.tokens, counter.Count(fit.prompt));
    // The flat tree has four paths besides its 40,000 icons; the tree that starts with "CMake" has
    // 40,000 in all.
    EXPECT_EQ(fit.paths, 40000u + (c.tree.starts_with("CMake") ? 0u : 4u));
    expectEveryPathCovered(fit, c.tree, nullptr);
  }
  // Relies on the flat tree being the second case. Collapsing its one huge folder frees enough
  // room, so the small src files must keep their own lines.
  const ScopeFit flat = FitScopePrompt(cases[1].tree, nullptr, budget, counter);
  EXPECT_NE(flat.prompt.find("\nassets/icons/ (40,000 files)\nsrc/main.c\nsrc/util.c\n"), std::string::npos);
  EXPECT_EQ(flat.folders, 1u);
}

TEST(FitScopePrompt, OnlyAsDeepAsNeeded) {
  const PieceCounter counter;
  // One deep folder of many files and a shallow folder of few: the deep one goes first.
  std::string tree = "README.md\nlib/a.c\nlib/b.c\nlib/c.c";
  for (int i = 0; i < 300; ++i) tree += "\nsrc/gen/proto/msg" + std::to_string(1000 + i) + ".pb.c";
  tree += "\nsrc/main.c";
  // Half of the whole prompt's count is reached by collapsing the 300 generated files alone, so
  // lib/ must stay open although it is a folder too.
  const std::size_t budget = counter.Count(buildScopePrompt(tree, nullptr)) / 2;
  const ScopeFit fit = FitScopePrompt(tree, nullptr, budget, counter);
  EXPECT_NE(fit.prompt.find("\nlib/a.c\nlib/b.c\nlib/c.c\nsrc/gen/proto/ (300 files)\nsrc/main.c\n"), std::string::npos)
      << fit.prompt;
  EXPECT_EQ(fit.folders, 1u);
  EXPECT_EQ(fit.hidden, 300u);
}

TEST(FitScopePrompt, TooManyTopLevelFilesAreListedAsFarAsTheyFit) {
  const PieceCounter counter;
  std::string tree;
  // With all 5,000 files at the top there is no folder to collapse, so the list itself has to be
  // cut. The coverage check isn't used here, because the files left out appear neither by name nor
  // under a folder.
  for (int i = 0; i < 5000; ++i) tree += fmt::format("{}file{}.txt", i ? "\n" : "", 10000 + i);
  const std::size_t budget = 4000;
  const ScopeFit fit = FitScopePrompt(tree, nullptr, budget, counter);
  EXPECT_LE(fit.tokens, budget);
  EXPECT_NE(fit.prompt.find("\nfile10000.txt\n"), std::string::npos);
  EXPECT_NE(fit.prompt.find(" more entries ...]\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel::ai::budget
