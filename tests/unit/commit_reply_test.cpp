// A model's commit reply must hold a Conventional Commit header, wherever in
// the reply it stands; what the user types in the editor is only cleaned.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/ai/parse.hpp"

namespace korvel::ai {
namespace {

// Every reply here is parsed with the default rules. Accepted forms stand beside near misses to
// mark the edge of the grammar: "feat( ): x" loses its blank parentheses and passes, while
// "feat((api)): x" is refused outright rather than repaired.
TEST(CommitReply, FindsTheHeaderWhereverTheReplyPutsIt) {
  struct Case {
    const char* name;
    std::string reply;
    // The optional itself is compared, so a parser that returned an empty string for an unusable
    // reply would fail these rows.
    std::optional<std::string> expected;  // nothing: unusable
  };
  // The literal in the controls row is split after \x01 because a hex escape swallows all hex
  // digits that follow it, and the "a" of "at" is one. The \r in that row is deleted, not taken as
  // a line break, so "x\rmore" becomes "xmore".
  const Case cases[] = {
      {"a header alone", "feat(api): add login", "feat(api): add login"},
      {"preamble and a fence", "Here is the commit message:\n```\nfeat(api): add login\n```", "feat(api): add login"},
      {"preamble, fence with a language, words after it",
       "Sure, here it is:\n\n```text\nfix(db): close the cursor\n```\n\nLet me know if you need anything else.",
       "fix(db): close the cursor"},
      {"reasoning before a fence", "<think>\nThe user wants x.\n</think>\n\n```git\nfix(db): close the cursor\n```\n",
       "fix(db): close the cursor"},
      {"a list marker", "- feat(ui): add a toggle", "feat(ui): add a toggle"},
      {"a star marker inside a fence", "```\n* docs: describe the flags\n```", "docs: describe the flags"},
      {"enclosing backticks", "The message: \n`ci: cache the build`", "ci: cache the build"},
      {"the first matching line of several", "Options:\nfeat: one\nfix: two", "feat: one"},
      {"type in any case, scope in lower case", "Fix(Core): x", "fix(core): x"},
      {"all capitals", "REFACTOR: split the parser", "refactor: split the parser"},
      {"empty parentheses are no scope", "feat(): x", "feat: x"},
      {"blank parentheses too", "feat( ): x", "feat: x"},
      {"breaking change", "feat(api)!: x", "feat(api)!: x"},
      {"breaking change without a scope", "revert!: undo the migration", "revert!: undo the migration"},
      {"several blanks after the colon", "perf:   reuse buffers  ", "perf: reuse buffers"},
      {"controls go before matching",
       "fe\x01"
       "at: x\rmore",
       "feat: xmore"},
      {"a header only in reasoning", "<think>feat: x</think>I cannot tell.", std::nullopt},
      {"chat only", "Sure! I'd be happy to help.", std::nullopt},
      {"a type outside the list", "breaking(config): rename the option", std::nullopt},
      {"init is no type", "init(repo): set up", std::nullopt},
      {"a word before the type", "wip feat: x", std::nullopt},
      {"no description", "feat(api):", std::nullopt},
      {"blank description", "feat(api):   ", std::nullopt},
      {"no blank after the colon", "feat:x", std::nullopt},
      {"bang after the colon", "feat:! x", std::nullopt},
      {"nested parentheses", "feat((api)): x", std::nullopt},
      {"empty", "", std::nullopt},
      {"an empty fence", "```go\n\n```", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommitReply(c.reply), c.expected) << c.name;
}

// A scope set in the rules wins over whatever the reply says: it replaces "web", fills in a
// missing or empty scope, and leaves the breaking mark behind it, as in "fix(api)!: drop v1".
TEST(CommitReply, AScopeGroupsHeaderGetsItsScope) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"feat(web): add login", "feat(api): add login"},
      {"feat: add login", "feat(api): add login"},
      {"feat(): add login", "feat(api): add login"},
      {"Fix(API)!: drop v1", "fix(api)!: drop v1"},
  };
  CommitRules rules;
  rules.scope = "api";
  for (const auto& c : cases) EXPECT_EQ(ParseCommitReply(c.reply, rules), c.expected) << c.reply;
  // A stored scope name is outside text as well.
  rules.scope = "src\x1b[2J";
  // Only the escape byte is removed from the scope; the printable "[2J" after it stays.
  EXPECT_EQ(ParseCommitReply("feat: x", rules), "feat(src[2J): x");
}

TEST(CommitReply, ARepositoryMayAddTypes) {
  // The upper-case entry is deliberate: "WIP" must match the reply's "Wip" and come out as "wip",
  // so case may not matter on either side.
  const std::vector<std::string> extra = {"WIP", "deps"};
  CommitRules rules;
  rules.extraTypes = extra;
  EXPECT_EQ(ParseCommitReply("Wip: half done", rules), "wip: half done");
  EXPECT_EQ(ParseCommitReply("deps(npm): bump", rules), "deps(npm): bump");
  // Extra types extend the built-in list and do not replace it.
  EXPECT_EQ(ParseCommitReply("feat: still known", rules), "feat: still known");
  EXPECT_EQ(ParseCommitReply("Wip: half done"), std::nullopt) << "not without the repository's list";
  EXPECT_EQ(ParseCommitReply("hack: x", rules), std::nullopt);
}

TEST(CommitReply, TextAfterTheHeaderIsABodyOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    std::string reply;
    // The whole expected result when the body is dropped, not the text that was removed.
    std::string dropped;
    std::string kept;
  };
  // Header and body end up exactly one blank line apart, whether the reply had none or two. Blank
  // lines before the body go, but its first line keeps its indentation, so trimming all leading
  // whitespace would break the "  - one" row.
  const Case cases[] = {
      {"a body after a blank line", "feat(ui): add toggle\n\nLonger body\nwith lines  \n", "feat(ui): add toggle",
       "feat(ui): add toggle\n\nLonger body\nwith lines"},
      {"a body right below the header", "fix: typo\nbecause it read badly", "fix: typo",
       "fix: typo\n\nbecause it read badly"},
      {"indentation and inner blank lines stay", "fix: x\n\n\n  - one\n\n  - two\n\n", "fix: x",
       "fix: x\n\n  - one\n\n  - two"},
      {"the closing fence ends it", "```\nfeat: x\n\nwhy\n```\nHope this helps!", "feat: x", "feat: x\n\nwhy"},
      {"so does a fence after an unfenced header", "feat: x\nwhy\n```\nmore", "feat: x", "feat: x\n\nwhy"},
      {"nothing after the header", "```\nfeat: x\n```", "feat: x", "feat: x"},
      {"only blank lines after it", "feat: x\n \n\t\n", "feat: x", "feat: x"},
  };
  CommitRules keep;
  keep.body = CommitBody::kKeep;
  for (const auto& c : cases) {
    // The call without rules must behave as dropping the body.
    EXPECT_EQ(ParseCommitReply(c.reply), c.dropped) << c.name;
    EXPECT_EQ(ParseCommitReply(c.reply, keep), c.kept) << c.name;
  }
}

// Input made only of comment lines gives an empty text, not a refusal, so a caller has to handle
// an empty message itself.
TEST(CommitReply, TypedMessagesAreNeverRefusedOrReshaped) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string typed;
    std::string expected;
  };
  // Controls must go before comment lines are looked for: "\x01# hidden" only starts with # once
  // the \x01 is gone. The s suffix keeps the text after \0, which a plain literal would lose on
  // conversion to std::string.
  const Case cases[] = {
      {"no header at all", "Sure! I'd be happy to help.", "Sure! I'd be happy to help."},
      {"a type outside the list keeps its case", "Breaking(Config): rename", "Breaking(Config): rename"},
      {"a body and fences stay", "feat: x\n\n```\ncode\n```\nmore\n", "feat: x\n\n```\ncode\n```\nmore"},
      {"list markers stay", "- feat: x", "- feat: x"},
      {"the editor's comment lines go", "fix: y\n# The commit message for api.\nbody\n#\n", "fix: y\nbody"},
      {"controls go", "fix: a\x1b[2J\rb\0c"s, "fix: a[2Jbc"},
      {"a control cannot hide a comment line", "x\n\x01# hidden", "x"},
      {"blank lines around it go, indentation stays", "\n \n  feat: x  \n\n", "  feat: x"},
      {"an indented # line stays text", "\n  # x", "  # x"},
      {"only comments", "# nothing\n#", ""},
  };
  // All rows share this one assertion, so the name is what identifies a failing row.
  for (const auto& c : cases) EXPECT_EQ(CleanEditedMessage(c.typed), c.expected) << c.name;
}

}  // namespace
}  // namespace korvel::ai
