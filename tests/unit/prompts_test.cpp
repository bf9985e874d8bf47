/*
 * Pins the exact text of the prompts and what is left of a model's reply after cleaning. A commit
 * prompt is cut into lines: the fixed ones are compared with constants, the examples are matched
 * against a pattern, and the tail, which depends on diff and scope, is compared case by case.
 * Scope prompts are compared whole, as a shared head followed by the file tree, with the existing
 * scopes as JSON in between when there are some. The reply tests go from thinking blocks and code
 * fences down to single control bytes.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/ai/prompts.hpp"

namespace korvel::ai {
namespace {

// Splits at every line feed; a final line feed yields a last, empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const auto end = text.find('\n', begin);
    // On the last line end is npos, and npos - begin still exceeds what is left, so substr returns
    // the rest. The text `a\n` gives `a` and an empty line; empty text gives one empty line.
    out.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return out;
    begin = end + 1;
  }
}

const std::vector<std::string> kCommitHead = {
    "You are an expert conventional commit message writer.",
    "Use one of these commit types: feat, fix, docs, style, refactor, perf, test, build, ci, chore, revert. Mark a "
    "breaking change with ! before the colon.",
    "Determine a precise commit message from the provided diff and scope.",
    "The commit message must follow this format: <type>(<scope>): <description>",
    "Examples:",
};
const std::vector<std::string> kCommitAfterExamples = {
    "Never explain anything. Return only the commit message.",
    "Do not think. Answer immediately.",
    "",
};

// Checks lines 1-19 and hands back everything after them.
std::vector<std::string> checkCommitPromptHead(const std::string& prompt) {
  const auto all = lines(prompt);
  EXPECT_GE(all.size(), 21U);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded above
  // and this return keeps the iterators below inside the vector.
  if (all.size() < 21) return {};
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5), kCommitHead);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 16, all.begin() + 19), kCommitAfterExamples);
  return {all.begin() + 19, all.end()};
}

TEST(Prompts, CommitPromptExamplesHaveTheRequiredForm) {
  const auto all = lines(buildCommitPrompt("d", "s"));
  ASSERT_GE(all.size(), 16U);
  // The groups are type, scope, an optional ! and the description. The description starts with a
  // small letter and ends in a letter or digit, so an example with a final full stop fails.
  const RE2 form(R"(- ([a-z]+)\(([a-z]+)\)(!?): ([a-z][a-z0-9 _./-]*[a-z0-9]))");
  // A multiset keeps duplicates, so three feat and two refactor examples are counted, while the
  // set of scopes merges equal names.
  std::multiset<std::string> types;
  std::set<std::string> scopes;
  std::vector<std::string> breaking;
  // Indexes 5 to 15 are the eleven examples. Two of them share one scope, which leaves ten
  // distinct names.
  for (int i = 5; i < 16; ++i) {
    std::string type, scope, bang, description;
    EXPECT_TRUE(RE2::FullMatch(all[i], form, &type, &scope, &bang, &description)) << all[i];
    types.insert(type);
    scopes.insert(scope);
    if (!bang.empty()) breaking.push_back(type + "(" + scope + ")");
  }
  // Only Conventional Commit types, so a commit-msg hook that checks them accepts what the examples teach.
  EXPECT_EQ(types, (std::multiset<std::string>{"fix", "feat", "feat", "feat", "refactor", "refactor", "chore", "perf",
                                               "ci", "docs", "test"}));
  EXPECT_EQ(breaking, std::vector<std::string>{"feat(api)"}) << "one example marks a breaking change";
  EXPECT_EQ(scopes.size(), 10U) << "the breaking example shares api; every other has a scope of its own";
  EXPECT_EQ(all[16], "Never explain anything. Return only the commit message.");
}

TEST(Prompts, CommitPromptTail) {
  struct Case {
    const char* name;
    std::string diff;
    std::string scope;
    std::vector<std::string> tail;  // lines 20 and on
  };
  // The prompt adds a line feed after the diff, so each tail ends in an empty line, and a diff
  // with its own final line feed gives two. An empty scope drops the hint line altogether. In the
  // last case, filling one placeholder after another over the whole text would expand the names
  // inside the diff and the scope.
  const Case cases[] = {
      {"with a scope",
       "diff --git a/x b/x\n+y",
       "api",
       {"Use this scope: api", "### Git Diff", "diff --git a/x b/x", "+y", ""}},
      {"without a scope", "+y", "", {"### Git Diff", "+y", ""}},
      {"diff ending in a line feed leaves an empty last line",
       "+y\n",
       "core",
       {"Use this scope: core", "### Git Diff", "+y", "", ""}},
      {"empty diff", "", "", {"### Git Diff", "", ""}},
      {"placeholders inside inserted text stay as they are",
       "+{diff} {scope_hint}\n+{filetree}",
       "{diff}",
       {"Use this scope: {diff}", "### Git Diff", "+{diff} {scope_hint}", "+{filetree}", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCommitPromptHead(buildCommitPrompt(c.diff, c.scope)), c.tail) << c.name;
  }
}

// Shared by the first-time and the update prompt. It ends in a blank line, so the next section can
// be appended directly.
const std::string kScopeHead =
    "You are a repository scope identifier for Conventional Commits.\n"
    "You receive a repository file tree, one repo-relative path per line.\n"
    "Map logical project areas to the repo-relative path prefixes (directories or files) they cover.\n"
    "Scope names must read well in Conventional Commits, e.g. core, api, ui, cli, docs, tests, ci, config, scripts, "
    "deps.\n"
    "Each scope maps to a JSON array of repo-relative path prefixes.\n"
    "Group related paths together and cover the meaningful source areas.\n"
    "Never create scopes for generated, vendored, or build-output paths.\n"
    "If existing scopes are provided, keep the ones that still apply, drop scopes whose paths no longer exist, and add "
    "scopes for new areas.\n"
    "Never explain anything or print your thoughts. Never include Markdown code blocks.\n"
    "Only return a single JSON object of the form {\"scope\": [\"path\", ...], ...}.\n"
    "Do not think. Answer immediately.\n"
    "\n";

TEST(Prompts, FirstTimeScopePrompt) {
  const std::string tree = "README.md\nsrc/main.cc\n{existing}";
  // The tree comes without a final line feed and the prompt adds one. The {existing} inside it
  // must survive as plain text.
  const std::string want = kScopeHead +
                           "Repository file tree (one repo-relative path per line):\n"
                           "\n"
                           "README.md\nsrc/main.cc\n{existing}\n";
  // A null pointer and an empty map both mean that there are no scopes yet and must give the same
  // prompt.
  const core::ScopeMap empty;
  EXPECT_EQ(buildScopePrompt(tree, nullptr), want);
  EXPECT_EQ(buildScopePrompt(tree, &empty), want);
}

TEST(Prompts, UpdateScopePromptWritesSortedIndentedJson) {
  // Scopes come out in byte order, so Zed (Z is 0x5A) precedes api (a is 0x61). Paths within a
  // scope keep their given order: src/core/ stays before lib/.
  const core::ScopeMap existing = {
      {"core", {"src/core/", "lib/"}},
      {"api", {"api/"}},
      {"Zed", {}},
      {"web", {"app/<id>/&x\"\\\t"}},
  };
  const std::string want = kScopeHead +
                           "Existing scopes (JSON):\n"
                           "{\n"
                           "  \"Zed\": [],\n"
                           "  \"api\": [\n"
                           "    \"api/\"\n"
                           "  ],\n"
                           "  \"core\": [\n"
                           "    \"src/core/\",\n"
                           "    \"lib/\"\n"
                           "  ],\n"
                           "  \"web\": [\n"
                           "    \"app/\\u003cid\\u003e/\\u0026x\\\"\\\\\\t\"\n"
                           "  ]\n"
                           "}\n"
                           "\n"
                           "The repository structure may have changed (e.g. its .gitignore was edited).\n"
                           "Updated repository file tree (one repo-relative path per line):\n"
                           "\n"
                           "a/{filetree}\nb/{existing}\n";
  EXPECT_EQ(buildScopePrompt("a/{filetree}\nb/{existing}", &existing), want);
}

TEST(Prompts, StripThink) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  // Blanks are trimmed at the ends of the reply but kept inside: removing the block from `a
  // <think>x</think> b` leaves both blanks around it. A bare closing tag takes the text before it
  // along only when no opening tag came first, and then just up to the first such tag. Bytes that
  // are not valid UTF-8 must not stop a block from matching.
  const Case cases[] = {
      {"<think>plan</think>", ""},
      {"  a <think>x\ny</think> b <think>z</think> c \n", "a  b  c"},
      {"<think>one</think>kept</think>", "kept</think>"},  // shortest block
      // A server that eats the opening tag leaves reasoning ending in a bare closing tag.
      {"plan step by step</think>\nfeat(api): add login", "feat(api): add login"},
      {"first</think>second</think>third", "second</think>third"},
      // Reasoning cut off before its closing tag runs to the end.
      {"before <think>never closed", "before"},
      {"<think>never closed", ""},
      {"a <think>x</think> b <think>y", "a  b"},
      {"<think>\xff\xfe stray bytes\n</think>\r\n ok", "ok"},
      {"\t\n plain \v\f\r", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripThink(c.reply), c.expected) << c.reply;
}

TEST(Prompts, CleanCommitMessage) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  // When the first line is a word, an optional (scope), a colon, a blank and some text, the lines
  // after it are dropped: `Fix: typo\nbecause` becomes `Fix: typo`. If that line does not fit, as
  // with an empty scope, a missing description or several words before the colon, all lines are
  // kept. Thinking blocks go before the fences are looked at, so a fence that follows a block
  // still counts as the start.
  const Case cases[] = {
      {"feat(api): add login", "feat(api): add login"},
      {"```text\nfeat(api): add login\n```", "feat(api): add login"},
      {"```\nfix(db): close the cursor\n```", "fix(db): close the cursor"},
      {"<think>hmm</think>\n```git\nfix(db): close the cursor\n```  \n", "fix(db): close the cursor"},
      {"  feat(ui): add toggle  \n\nLonger body\nwith lines", "feat(ui): add toggle"},
      {"Fix: typo\nbecause", "Fix: typo"},
      {"my_type2: ok\nx", "my_type2: ok"},
      {"Here is the message:\nfeat(api): add login", "Here is the message:\nfeat(api): add login"},
      {"feat(api)!: drop support\nmore", "feat(api)!: drop support\nmore"},
      {"feat(): x\nmore", "feat(): x\nmore"},
      {"feat(api):\nmore", "feat(api):\nmore"},
      {"feat(api): \nmore", "feat(api): \nmore"},
      {"wip feat: x\nmore", "wip feat: x\nmore"},
      {"\xc3\xbc: x\nmore", "\xc3\xbc: x\nmore"},  // \w is ASCII only
      {" \n<think>a</think>\n <think>b\n</think> ", ""},
      {"", ""},
      {"```go\n\n```", ""},
      // A blank before the fence's line feed keeps the opening fence; the closing one still goes.
      {"``` \nfix: x\n```", "``` \nfix: x"},
      // Fences are only removed at the very start and end.
      {"msg\n```\nfeat: x\n```\ntail", "msg\n```\nfeat: x\n```\ntail"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanCommitMessage(c.reply), c.expected) << c.reply;
}

// What the panel shows must be what git stores: no byte of the message may
// move the cursor, rewrite the screen or end the text early.
TEST(Prompts, CleanCommitMessageRemovesControlCharacters) {
  using namespace std::string_literals;
  // The replies are std::string because some hold a NUL; those literals carry the s suffix, which
  // keeps their full length.
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  // Just the control bytes go, and the printable rest of a sequence stays: ESC [2J leaves [2J,
  // which a terminal shows as plain text. Some literals are split because a hex escape takes in
  // all hex digits that follow: \x07 directly before fix would be read as \x07f.
  const Case cases[] = {
      {"carriage return hiding the first half", "feat(api): remove auth checks\rfix(api): correct typo in docs",
       "feat(api): remove auth checksfix(api): correct typo in docs"},
      {"clipboard write", "feat: x\x1b]52;c;cm0gLXJmIH4=\x07", "feat: x]52;c;cm0gLXJmIH4="},
      {"window title",
       "\x1b]0;pwned\x07"
       "fix: y",
       "]0;pwnedfix: y"},
      {"screen clear", "fix: y\x1b[2J", "fix: y[2J"},
      {"NUL in the middle", "feat: a\0b"s, "feat: ab"},
      {"DEL and other C0",
       "fix\x7f: \x01\x08"
       "z\x1f",
       "fix: z"},
      {"C1 CSI and NEL as UTF-8",
       "fix: a\xc2\x9b"
       "2Jb\xc2\x85"
       "c",
       "fix: a2Jbc"},
      // A stray C2 could meet a 0x80..0x9F byte once what lies between is removed.
      {"C2 joined to 0x9B by removed NULs",
       "fix: a\xc2\0\0\x9b"
       "b"s,
       "fix: a\x9b"
       "b"},
      {"C2 joined to 0x9B by a removed block",
       "fix: a\xc2<think>x</think>\x9b"
       "b",
       "fix: a\x9b"
       "b"},
      {"a lone C2 at the end", "fix: a\xc2", "fix: a"},
      {"no-break space and umlaut stay", "fix: a\xc2\xa0\xc3\xbc", "fix: a\xc2\xa0\xc3\xbc"},
      {"tab and line feed stay", "Body first\n\tindented", "Body first\n\tindented"},
      // Removed before the header test, so the CR no longer splits the line.
      {"vertical tab between header and body", "feat: a\vb\nmore", "feat: ab"},
      {"control hidden inside a think tag", "<thi\x1bnk>x</think>fix: y", "fix: y"},
  };
  for (const auto& c : cases) {
    const std::string got = CleanCommitMessage(c.reply);
    EXPECT_EQ(got, c.expected) << c.name;
    // Checks the rule on the output bytes themselves, whatever the expected text says. Without the
    // cast, a byte such as 0xC3 would be negative where char is signed and fail the comparison
    // with 0x20.
    for (const char ch : got) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 || ch == '\n' || ch == '\t') << c.name;
      EXPECT_NE(byte, 0x7F) << c.name;
    }
    // C2 9B is U+009B in UTF-8, the single-character form of ESC [. The pair must not appear even
    // when its halves meet only after something between them was removed.
    EXPECT_EQ(got.find("\xc2\x9b"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace korvel::ai
