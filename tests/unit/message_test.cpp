// What shapes a run's messages: the ticket trailer from the branch name, and
// the prompt's parts from the settings.

#include <gtest/gtest.h>

#include <string>

#include "cmd/message.hpp"
#include "internal/ai/prompts.hpp"

namespace korvel::cmd {
namespace {

// By default an upper-case tracker id is looked for first, then a number that opens a part of the
// branch name. So "feature/123-login" gives #123, while "release-2024" gives nothing because its
// number comes after a word.
TEST(TicketTrailer, FromTheBranchName) {
  struct Case {
    std::string branch;
    std::string pattern;
    std::string trailer;
  };
  // With a pattern, the first group's text is the reference: digits alone get a "#", as in #8812,
  // and INC0042 stays as it is. A pattern that does not match gives no trailer, even where a
  // default would have found ABC-123.
  const Case cases[] = {
      {"ABC-123", "", "Refs: ABC-123"},
      {"feature/ABC-123-login", "", "Refs: ABC-123"},
      {"fix/PROJ2-7_typo", "", "Refs: PROJ2-7"},
      {"123-fix-login", "", "Refs: #123"},
      {"feature/123-login", "", "Refs: #123"},
      {"feature/45", "", "Refs: #45"},
      {"user/jo/9_quick", "", "Refs: #9"},
      // The tracker id wins over a number elsewhere.
      {"123-ABC-9-both", "", "Refs: ABC-9"},
      {"main", "", ""},
      {"", "", ""},
      {"release-2024", "", ""},
      {"abc-123-lowercase", "", ""},
      {"v2.0-ABC", "", ""},
      {"feature/login2-page", "", ""},
      // A pattern of the repository's own replaces both defaults.
      {"team/8812/login", "^team/([0-9]+)/", "Refs: #8812"},
      {"feature/ABC-123-login", "^team/([0-9]+)/", ""},
      {"gh-77-cleanup", "gh-([0-9]+)", "Refs: #77"},
      {"ops/INC0042", "(INC[0-9]+)", "Refs: INC0042"},
  };
  for (const Case& c : cases) EXPECT_EQ(TicketTrailer(c.branch, c.pattern), c.trailer) << c.branch << " " << c.pattern;
}

// One blank line sets the trailer off from the header or the body. A message that already ends
// with it is returned unchanged, so adding it twice does no harm.
TEST(TicketTrailer, GoesBelowTheMessageOnce) {
  EXPECT_EQ(withTrailer("feat: x", "Refs: #1"), "feat: x\n\nRefs: #1");
  EXPECT_EQ(withTrailer("feat: x\n\nbody", "Refs: #1"), "feat: x\n\nbody\n\nRefs: #1");
  EXPECT_EQ(withTrailer("feat: x\n\nRefs: #1", "Refs: #1"), "feat: x\n\nRefs: #1");
  EXPECT_EQ(withTrailer("", "Refs: #1"), "") << "no message, no trailer: the group is still skipped";
  EXPECT_EQ(withTrailer("feat: x", ""), "feat: x");
}

// Follows the settings through both steps: messageRecipe turns them into the prompt's shape and
// the trailer, then groupCommitRules adds one group's scope for cleaning the reply.
TEST(MessageRecipe, CarriesTheSettingsAndCleansWithTheTrailer) {
  Settings settings;
  settings.Body = true;
  settings.Language = "German";
  settings.Types = {"wip"};
  settings.Hint = "callers were confused";
  settings.Ticket = true;
  const Instructions instructions{".github/gh-korvel.md", "Use the imperative.\n", 5};
  const MessageRecipe recipe = messageRecipe(settings, instructions, "feature/ABC-1-x");
  EXPECT_TRUE(recipe.shape.body);
  EXPECT_EQ(recipe.shape.language, "German");
  EXPECT_EQ(recipe.shape.types, std::vector<std::string>{"wip"});
  EXPECT_EQ(recipe.shape.hints, std::vector<std::string>{"callers were confused"});
  EXPECT_EQ(recipe.shape.instructions, "Use the imperative.\n");
  EXPECT_EQ(recipe.trailer, "Refs: ABC-1");
  // The scope comes in only here, so one recipe can serve groups with different scopes.
  const ai::CommitRules rules = groupCommitRules(recipe, "api");
  EXPECT_EQ(rules.scope, "api");
  ASSERT_EQ(rules.extraTypes.size(), 1u);
  EXPECT_EQ(rules.extraTypes[0], "wip");
  // The Body setting has to reach both sides: the shape asks the model for a body, and kKeep stops
  // the cleaning from dropping it.
  EXPECT_EQ(rules.body, ai::CommitBody::kKeep);
  // The branch still holds an id, so the empty trailer comes from the setting alone.
  settings.Ticket = false;
  EXPECT_EQ(messageRecipe(settings, instructions, "feature/ABC-1-x").trailer, "");
}

// Every part goes into the head, before the diff, so the fitting counts it
// first and never cuts it; outside text loses its control characters.
TEST(CommitShape, PartsGoIntoTheHeadInOrder) {
  ai::CommitShape shape;
  shape.body = true;
  // Only the escape character itself is dropped; the printable "[31m" after it stays in the
  // prompt.
  shape.language = "de\x1b[31m";
  shape.types = {"wip", "deps"};
  // The outer spaces and blank lines go, the line feed between the two sentences stays, and the
  // text ends with exactly one.
  shape.instructions = "  Use the imperative.\n\x07Keep it short.\n\n";
  shape.instructionsFile = ".github/gh-korvel.md";
  // An empty hint gets no line, and a line feed inside a hint becomes a space, so each hint takes
  // one line.
  shape.hints = {"run-wide why", "", "the retry's\nwhy"};
  const ai::PromptFrame frame = ai::CommitPromptFrame("api", shape);
  const std::string plain = ai::CommitPromptFrame("api").head;
  const std::string cut = "Use this scope: api\n";
  ASSERT_TRUE(plain.ends_with(cut + "### Git Diff\n")) << plain;
  // The plain head ends with the diff heading. It is cut off here because the parts go between the
  // scope line and that heading.
  const std::string base = plain.substr(0, plain.size() - std::string("### Git Diff\n").size());
  EXPECT_EQ(frame.head,
            base +
                "This repository also uses these commit types: wip, deps.\n"
                "After the header line, write one blank line and then a body of a few lines saying what changed and "
                "why, wrapped at 72 columns. Add no trailers (no Signed-off-by, Co-authored-by or Refs lines).\n"
                "Write the description and the body in de[31m; keep the type and the scope as Conventional Commits "
                "has them.\n"
                "\n### Team conventions (.github/gh-korvel.md)\n"
                "Use the imperative.\nKeep it short.\n"
                "\n### Why, in the author's words\n"
                "run-wide why\n"
                "the retry's why\n"
                "\n### Git Diff\n");
  EXPECT_EQ(frame.tail, ai::CommitPromptFrame("api").tail);
  // Nothing asked for: the prompt is as it always was.
  EXPECT_EQ(ai::buildCommitPrompt("d", "api", {}), ai::buildCommitPrompt("d", "api"));
  ai::CommitShape language;
  language.language = "French";
  // With no body asked for, the sentence names the description alone.
  EXPECT_NE(ai::CommitPromptFrame("", language).head.find("Write the description in French; keep"), std::string::npos);
}

}  // namespace
}  // namespace korvel::cmd
