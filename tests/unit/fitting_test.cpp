// The fitting stage over the in-process fake model: budgets and what replies
// teach them, the one retry on overflow, and the notes for the console.

#include "internal/ai/fitting.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/ai/messages.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "tests/support/diff_fixtures.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/piece_counter.hpp"

namespace korvel::ai {
namespace {

using testing::FakeModel;
using testing::PieceCounter;

// Short enough to fit the commit window whole, so the prompt that will be sent can be built and
// counted in a test before the call is made.
const std::string kSmallDiff = testing::codeSection("src/api/x.go", 5);

TEST(Fitting, TheTemplateAllowanceBecomesTheMeasuredOverhead) {
  const PieceCounter counter;
  FakeModel model;
  model.setCounter(&counter);
  Fitting fitting(model);
  EXPECT_EQ(fitting.budget(8192, 96), 8192u - 96 - kTemplateGuess);

  const std::size_t own = counter.Count(buildCommitPrompt(diff::Filter(kSmallDiff), "api"));
  // The reported prompt size is 13 above the counter's own figure for the same text. That surplus
  // is what the chat template adds, and it takes the place of kTemplateGuess: 8192 - 96 - 13 =
  // 8083.
  model.queueReply("feat(api): x", static_cast<int>(own + 13));
  const auto reply = CommitMessage(model, fitting, kSmallDiff, "api");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "feat(api): x");
  EXPECT_TRUE(reply->before.empty());
  EXPECT_TRUE(reply->after.empty());
  EXPECT_EQ(fitting.budget(8192, 96), 8192u - 96 - 13);
  // The measured overhead carries over to another window and reply limit: 16384 - 1024 - 13 =
  // 15347.
  EXPECT_EQ(fitting.budget(16384, 1024), 16384u - 1024 - 13);
  // Only 4 tokens remain after the reply limit, fewer than the 13 of overhead. The budget has to
  // stop at 0, because an unsigned subtraction would wrap round to a huge number.
  EXPECT_EQ(fitting.budget(100, 96), 0u);
}

TEST(Fitting, AnUnconfirmedSplitKeepsAMarginAndCorrectsByTheServersRatio) {
  const PieceCounter counter(false);
  FakeModel model;
  model.setCounter(&counter);
  Fitting fitting(model);
  // A counter built with false is not exact, so 5% is held back on top of the template guess until
  // a reply has been seen.
  EXPECT_EQ(fitting.budget(8192, 96), static_cast<std::size_t>((8192.0 - 96 - kTemplateGuess) * 0.95));

  const std::size_t own = counter.Count(buildCommitPrompt(diff::Filter(kSmallDiff), ""));
  model.queueReply("fix: y", static_cast<int>(own * 11 / 10));
  ASSERT_TRUE(CommitMessage(model, fitting, kSmallDiff, ""));
  // The ratio is taken from the truncated integer, not from 1.1. With own = 105 the server reports
  // 115, which gives about 1.095, and the expected budget must use that same value.
  const double ratio = static_cast<double>(own * 11 / 10) / static_cast<double>(own);
  EXPECT_EQ(fitting.budget(8192, 96), static_cast<std::size_t>((8192.0 - 96) * (1 - kLearnedMargin) / ratio));
}

TEST(Fitting, EstimatedCountsAreSaidOnceAndLearnFromTheServer) {
  FakeModel model;  // no counter: bytes are estimated
  Fitting fitting(model);
  EXPECT_FALSE(fitting.counter().Exact());
  // Taken before any reply, as the default estimate against which the last check compares.
  const std::size_t before = fitting.counter().Count(std::string(3000, 'x'));
  model.queueReply("chore: a", 500);
  const auto first = CommitMessage(model, fitting, kSmallDiff, "");
  // Shares the Fitting with the first call, which is how the notice is known to have been given
  // already.
  const auto second = CommitMessage(model, fitting, kSmallDiff, "");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->before.size(), 1u);
  EXPECT_EQ(first->before[0], "Token counts are estimated: the server did not share the model's vocabulary");
  EXPECT_TRUE(second->before.empty());
  // The first prompt ran at several bytes a token, so the estimate comes down from its default.
  EXPECT_LT(fitting.counter().Count(std::string(3000, 'x')), before);
}

TEST(Fitting, APromptRefusedAsTooLongIsFittedOnceMoreIntoLess) {
  const PieceCounter counter;
  const std::string diff = testing::manyFiles(40, 150);
  {
    FakeModel model;
    model.setCounter(&counter);
    Fitting fitting(model);
    // Replies are used up in order: the first request is refused and the second, shorter one is
    // answered.
    model.queueOverflow();
    model.queueReply("feat: many files", 7000);
    const auto reply = CommitMessage(model, fitting, diff, "");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "feat: many files");
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::size_t first = counter.Count(calls[0].prompt);
    const std::size_t second = counter.Count(calls[1].prompt);
    EXPECT_LE(first, 8192u - 96 - kTemplateGuess);
    // The two bounds hold the retry between 75% and 80% of the first prompt, so a first prompt of
    // 8000 tokens would be followed by one of 6000 to 6400.
    EXPECT_LE(second, first * 4 / 5);
    EXPECT_GE(second, first * 3 / 4) << "shrunk by the ratio, not emptied";
    // Later requests start from the smaller budget.
    EXPECT_LE(fitting.budget(8192, 96), static_cast<std::size_t>((8192 - 96) * kOverflowShrink));
  }
  {
    // A new Fitting is needed here, since the one above has already lowered its budget after its
    // overflow.
    FakeModel model;
    model.setCounter(&counter);
    Fitting fitting(model);
    model.queueOverflow();
    model.queueOverflow();
    const auto reply = CommitMessage(model, fitting, diff, "");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(ErrContextOverflow));
    EXPECT_EQ(model.calls().size(), 2u) << "one retry only";
  }
}

TEST(Fitting, NotesSayWhatWasShortenedAndWhenTheServerSawLess) {
  const PieceCounter counter;
  FakeModel model;
  model.setCounter(&counter);
  Fitting fitting(model);
  const std::string diff = testing::codeSection("a.txt", 3) + testing::codeSection("big1.cpp", 190, 2) +
                           testing::codeSection("big2.cpp", 190, 3) + testing::svgSection("logo.svg", 200);
  // A prompt size of 100 is far below what the counter finds in this nearly window-sized prompt,
  // which is what triggers the note after the reply.
  model.queueReply("feat: x", 100);
  const auto commit = CommitMessage(model, fitting, diff, "");
  ASSERT_TRUE(commit) << commit.error().message();
  ASSERT_EQ(commit->before.size(), 1u);
  // The three-line a.txt stays whole; the two large sources and the SVG are the three files cut.
  EXPECT_EQ(commit->before[0], "Diff shortened to fit the model's 8,192-token window: 3 of 4 files cut");
  ASSERT_EQ(commit->after.size(), 1u);
  EXPECT_EQ(commit->after[0], "The model saw only part of the prompt: 100 of " +
                                  groupedNumber(counter.Count(model.calls()[0].prompt)) + " tokens");
  // The budget is read after the reply, so this also shows that the low figure of 100 did not pull
  // it below the size of the prompt just sent.
  EXPECT_LE(counter.Count(model.calls()[0].prompt), fitting.budget(8192, 96));

  const std::string tree = testing::flatTree("assets/icons", 20000);
  const auto scopes = ScopesRaw(model, fitting, tree, nullptr);
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->before.size(), 1u);
  EXPECT_EQ(scopes->before[0],
            "File tree shortened to fit the model's 16,384-token window: 20,000 of 20,004 paths shown as 1 folder");
}

TEST(Fitting, AWindowWithNoRoomForThePromptFailsWithoutSending) {
  const PieceCounter counter;
  FakeModel model;
  model.setCounter(&counter);
  Fitting fitting(model);
  // The builder ignores the budget it is offered and returns a candidate of 400 each time. A
  // 400-token window less 96 for the reply leaves 304 at most, so no attempt can fit.
  const auto reply = fitting.generate(
      model,
      [](std::size_t) {
        return Candidate{"a prompt far too long for this", 400, {}};
      },
      96, 400);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(ErrPromptTooLarge));
  EXPECT_EQ(reply.error().message(), "the prompt does not fit the model's 400-token window even shortened");
  EXPECT_TRUE(model.calls().empty());
}

}  // namespace
}  // namespace korvel::ai
