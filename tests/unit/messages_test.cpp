// The two model requests over the model interface, against the in-process
// fake: the prompt and limits each sends, the cleaning of the reply, and
// errors passed on as they came.

#include "internal/ai/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/ai/fitting.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/requests.hpp"

namespace korvel::ai {
namespace {

using testing::FakeModel;

// A staged diff with a lock file, which the filter shrinks to its header.
const std::string kDiff =
    "diff --git a/src/api/x.go b/src/api/x.go\n--- a/src/api/x.go\n+++ b/src/api/x.go\n@@ -1 +1 @@\n-a\n+b\n"
    "diff --git a/package-lock.json b/package-lock.json\n--- a/package-lock.json\n+++ b/package-lock.json\n"
    "@@ -1 +1 @@\n-\"x\": 1\n+\"x\": 2\n";

// Asks once with a scope and once without; both prompts must be built from the same filtered diff.
TEST(Messages, CommitMessageSendsTheFilteredDiffWithItsLimits) {
  FakeModel model;
  ASSERT_TRUE(testing::commitText(model, kDiff, "api"));
  ASSERT_TRUE(testing::commitText(model, kDiff, ""));
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The expected prompt is built with the same functions, so this holds when the wording changes.
  // The two searches below check the filtering itself.
  EXPECT_EQ(calls[0].prompt, buildCommitPrompt(diff::Filter(kDiff), "api"));
  EXPECT_EQ(calls[1].prompt, buildCommitPrompt(diff::Filter(kDiff), ""));
  EXPECT_NE(calls[0].prompt.find("-a\n+b\n"), std::string::npos) << "the source change is sent";
  EXPECT_EQ(calls[0].prompt.find("\"x\": 2"), std::string::npos) << "the lock file's lines are not";
  for (const auto& call : calls) {
    EXPECT_EQ(call.tokenLimit, 96);
    EXPECT_EQ(call.contextSize, 8192);
  }
}

// The asked scope wins: "fix(db)" becomes "fix(api)", and "Feat" without a scope becomes
// "feat(api)". Text around the header, a body included, is dropped. A reply without a header gives
// an empty message.
TEST(Messages, CommitMessageRepliesAreCleaned) {
  const struct {
    std::string reply;
    std::string message;
  } cases[] = {
      {"feat(api): add login", "feat(api): add login"},
      {"<think>\nThe user wants x.\n</think>\n\n```text\nfeat(api): add login\n```\n", "feat(api): add login"},
      {"  fix(db): close the cursor\n\nBecause it leaked.", "fix(api): close the cursor"},
      {"Here is the commit message:\n```\nFeat: add login\n```\nHope this helps!", "feat(api): add login"},
      {"Sure! I'd be happy to help.", ""},
      {"<think>only reasoning</think>", ""},
      {"", ""},
  };
  // Each case gets a fake of its own, so no queued reply is left over for the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeModel model;
    model.queueReply(c.reply, 120);
    const auto message = testing::commitText(model, kDiff, "api");
    // A reply that cannot be used is still a success with an empty text; errors are for requests
    // that failed.
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, c.message);
  }
}

// AskCommitMessage reports whether the reply had a header. If not, it gives back the reply's own
// text for showing, without the reasoning and the escape character, where the plain commit text
// would be empty.
TEST(Messages, AnUnusableReplyIsToldApartAndShownAsItCame) {
  FakeModel model;
  model.queueReply("<think>hmm</think>Sure!\x1b[2J I'd be happy to help.\n");
  model.queueReply("- FIX: close the cursor\n\nIt leaked.\n```");
  Fitting fitting(model);
  CommitRules rules;
  const auto unusable = AskCommitMessage(model, fitting, kDiff, rules);
  ASSERT_TRUE(unusable) << unusable.error().message();
  EXPECT_FALSE(unusable->usable);
  EXPECT_EQ(unusable->text, "Sure![2J I'd be happy to help.");
  // Now the body is kept. The list dash and the stray closing fence still go, and "FIX" becomes
  // "fix".
  rules.body = CommitBody::kKeep;
  const auto usable = AskCommitMessage(model, fitting, kDiff, rules);
  ASSERT_TRUE(usable) << usable.error().message();
  EXPECT_TRUE(usable->usable);
  EXPECT_EQ(usable->text, "fix: close the cursor\n\nIt leaked.");
  // Two asks made two requests, so the unusable reply did not lead to another request by itself.
  ASSERT_EQ(model.calls().size(), 2u);
  EXPECT_EQ(model.calls()[0].prompt, buildCommitPrompt(diff::Filter(kDiff), "")) << "no scope, no scope line";
}

// Covers two kinds of withholding: the whole content of a file that looks like a secret, here
// .env, and a single line with a token in a source file that is otherwise sent.
TEST(Messages, SecretsNeverReachTheModel) {
  const std::string token = std::string("ghp_") + "x9Y8w7V6u5T4s3R2q1P0" + "aBcDeFgHiJkLmNoP";
  const std::string diff =
      "diff --git a/.env b/.env\nnew file mode 100644\n--- /dev/null\n+++ b/.env\n@@ -0,0 +1 @@\n"
      "+OPENAI_API_KEY=live-key-in-plain-words\n"
      "diff --git a/src/api/x.go b/src/api/x.go\n--- a/src/api/x.go\n+++ b/src/api/x.go\n@@ -1,2 +1,2 @@\n"
      "-token := os.Getenv(\"GITHUB_TOKEN\")\n+token := \"" +
      token + "\"\n password := cfg.Password\n";
  FakeModel model;
  ASSERT_TRUE(testing::commitText(model, diff, "api"));
  const diff::Withheld withheld = PromptDiff(diff);
  // One line from .env and the one with the token.
  EXPECT_EQ(withheld.lines, 2u);
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& prompt = calls[0].prompt;
  // The prompt holds exactly the text that PromptDiff returns, so its count of withheld lines
  // describes what was sent.
  EXPECT_EQ(prompt, buildCommitPrompt(withheld.text, "api"));
  EXPECT_EQ(prompt.find("live-key-in-plain-words"), std::string::npos);
  EXPECT_EQ(prompt.find(token), std::string::npos);
  // The file's header stays, so the model can still tell that the file was added.
  EXPECT_NE(prompt.find("+++ b/.env\n[content withheld: the file looks like a secret]\n"), std::string::npos);
  // The "+" stays in front of the note, so the line still reads as an added one.
  EXPECT_NE(prompt.find("+[line withheld: looks like a secret]\n"), std::string::npos);
  EXPECT_NE(prompt.find("-token := os.Getenv(\"GITHUB_TOKEN\")\n"), std::string::npos) << "ordinary code is sent";
  // Naming a password is not enough for a line to be withheld.
  EXPECT_NE(prompt.find(" password := cfg.Password\n"), std::string::npos);
}

// The fake answers in the order of the queue, so the three replies belong to the three requests
// below in turn.
TEST(Messages, ScopesRawSendsTheTreeWithItsLimitsAndStripsOnlyReasoning) {
  const std::string tree = "src/api/x.go\nsrc/db/y.go\n";
  const core::ScopeMap existing{{"api", {"src/api/"}}};
  const core::ScopeMap none;
  FakeModel model;
  // The reasoning and the outer white space go, but the trailing words stay, since this step does
  // not look for the JSON.
  model.queueReply("<think>plan</think>\n  {\"api\":[\"src/api/\"]} trailing words \n");
  model.queueReply("```json\n{}\n```");
  model.queueReply("x");

  const auto withExisting = testing::scopesText(model, tree, &existing);
  ASSERT_TRUE(withExisting);
  EXPECT_EQ(*withExisting, "{\"api\":[\"src/api/\"]} trailing words");
  const auto fenced = testing::scopesText(model, tree, nullptr);
  ASSERT_TRUE(fenced);
  EXPECT_EQ(*fenced, "```json\n{}\n```") << "parsing is the caller's";
  // Only the prompt matters here: an empty map must count as no map, or the model would be asked
  // to refresh scopes that do not exist.
  ASSERT_TRUE(testing::scopesText(model, tree, &none));

  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].prompt, buildScopePrompt(tree, &existing));
  EXPECT_EQ(calls[1].prompt, buildScopePrompt(tree, nullptr));
  EXPECT_EQ(calls[2].prompt, calls[1].prompt) << "empty scopes ask for a first map";
  EXPECT_NE(calls[0].prompt, calls[1].prompt);
  // The limits are the same with and without existing scopes, and larger than the 96 and 8192 of a
  // commit message.
  for (const auto& call : calls) {
    EXPECT_EQ(call.tokenLimit, 1024);
    EXPECT_EQ(call.contextSize, 16384);
  }
}

// Callers tell failures apart by the sentinel, so the kind has to come through along with the
// text.
TEST(Messages, ModelErrorsArePassedOnUnchanged) {
  const struct {
    const char* name;
    core::Error error;
    const core::Sentinel* kind;
  } cases[] = {
      {"request", core::Error("ollama request failed: timed out", &ErrModelRequest), &ErrModelRequest},
      {"overflow", core::Error("ollama: the input length exceeds the context length", &ErrContextOverflow),
       &ErrContextOverflow},
      {"plain", core::Error("ollama returned HTTP 503"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    // One failure for each of the two requests below.
    model.queueFailure(c.error);
    model.queueFailure(c.error);
    const auto message = testing::commitText(model, kDiff, "api");
    const auto scopes = testing::scopesText(model, "a\n", nullptr);
    // Both results have the same type, so one loop can check them through pointers.
    for (const auto* r : {&message, &scopes}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), c.error.message());
      // Compares both ways: an error must match its own sentinel and not the other, and the plain
      // one, whose kind is null, matches neither.
      EXPECT_EQ(r->error().Is(ErrModelRequest), c.kind == &ErrModelRequest);
      EXPECT_EQ(r->error().Is(ErrContextOverflow), c.kind == &ErrContextOverflow);
    }
    // One call for each request; a second try by either would make it three.
    EXPECT_EQ(model.calls().size(), 2u) << "nothing is retried";
  }
}

}  // namespace
}  // namespace korvel::ai
