#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/budget/vocabulary.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace korvel::ai::budget {
namespace {

const Vocabulary& vocabulary() { return testing::qwen3Vocabulary(); }

BpeCounter counterWith(std::size_t longPiece) {
  auto made = BpeCounter::Create(vocabulary(), longPiece);
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

const BpeCounter& qwen3() {
  static const BpeCounter counter = counterWith(BpeCounter::kLongPiece);
  return counter;
}

std::string printable(const std::string& bytes) {
  return nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(Bpe, AgreesWithTheReferenceTokenizerOnEverySample) {
  const auto samples = testing::tokenizerSamples();
  ASSERT_GT(samples.size(), 250u);
  std::size_t mismatches = 0;
  for (const auto& sample : samples) {
    const auto ids = qwen3().Encode(sample.text);
    const auto count = qwen3().Count(sample.text);
    if (ids != sample.ids || count != sample.ids.size()) ++mismatches;
    EXPECT_EQ(ids, sample.ids) << printable(sample.text);
    EXPECT_EQ(count, sample.ids.size()) << printable(sample.text);
    if (mismatches > 20) break;
  }
}

// Whether `text` spells a token the server reads as a control token.
bool spellsSpecial(const std::string& text) {
  for (const auto& special : vocabulary().Specials())
    if (text.find(special.text) != std::string::npos) return true;
  return false;
}

TEST(Bpe, CountsAsLlamaCppDoesAndNeverLess) {
  const auto samples = testing::llamaSamples();
  ASSERT_GT(samples.size(), 600u);
  std::size_t plain = 0;
  std::size_t exact = 0;
  for (const auto& sample : samples) {
    const std::size_t count = qwen3().Count(sample.text);
    const std::string shown = printable(sample.text.substr(0, 80));
    EXPECT_GE(count, sample.count) << shown;
    if (!sample.ids.empty()) {
      EXPECT_EQ(qwen3().Encode(sample.text), sample.ids) << shown;
    }
    if (count == sample.count) ++exact;
    if (spellsSpecial(sample.text)) continue;
    // Prompts spell no special token. There the count is llama.cpp's, unless a
    // server that composes the text first would see more.
    ++plain;
    const auto replaced = ReplaceInvalidUtf8(sample.text);
    std::string composed;
    AppendNfc(replaced ? *replaced : sample.text, composed);
    EXPECT_EQ(count, std::max(sample.count, qwen3().Encode(composed).size())) << shown;
  }
  RecordProperty("samples", static_cast<int>(samples.size()));
  RecordProperty("without_special_tokens", static_cast<int>(plain));
  RecordProperty("equal_counts", static_cast<int>(exact));
}

TEST(Bpe, BothMergePathsAgreeWithTheReference) {
  // Every piece through the per-rank buckets, and every piece through the heap.
  const BpeCounter buckets = counterWith(2);
  const BpeCounter heap = counterWith(std::size_t{1} << 40);
  for (const auto& sample : testing::tokenizerSamples()) {
    EXPECT_EQ(buckets.Encode(sample.text), sample.ids) << printable(sample.text);
    EXPECT_EQ(heap.Encode(sample.text), sample.ids) << printable(sample.text);
  }
  // Long runs, where the two are hardest to keep in step.
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += i % 7 == 0 ? "ab" : (i % 3 == 0 ? "aa" : "ba");
  for (const std::string& run : {std::string(20000, 'a'), std::string(20000, ' '), std::string(9000, '=') + "\n", mixed,
                                 std::string(5000, '\n')}) {
    EXPECT_EQ(buckets.Encode(run), heap.Encode(run)) << run.substr(0, 20);
    EXPECT_EQ(buckets.Count(run), heap.Count(run)) << run.substr(0, 20);
  }
}

TEST(Bpe, CachedCountsMatchFreshEncodingOnLargeMixedText) {
  // Every sample many times over, so most pieces come from the cache.
  std::string big;
  const auto samples = testing::tokenizerSamples();
  for (int round = 0; round < 20; ++round) {
    for (const auto& sample : samples) {
      big += sample.text;
      big += "\n#\n";
    }
  }
  const std::size_t count = qwen3().Count(big);
  EXPECT_EQ(count, qwen3().Encode(big).size());
  EXPECT_EQ(qwen3().Count(big), count);
}

TEST(Bpe, LongPiecesMergeLikeShortOnes) {
  // One piece of a quarter million bytes, merged in one go.
  const std::string run(1 << 18, 'a');
  const std::size_t count = qwen3().Count(run);
  EXPECT_EQ(count, qwen3().Encode(run).size());
  EXPECT_GT(count, run.size() / 64);
  EXPECT_LT(count, run.size() / 2);
  const std::string dashes = std::string(1 << 18, '-') + "\n";
  EXPECT_EQ(qwen3().Count(dashes), qwen3().Encode(dashes).size());
}

TEST(Bpe, CountsFromManyThreadsAgree) {
  const auto samples = testing::tokenizerSamples();
  std::vector<std::size_t> totals(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < totals.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (const auto& sample : samples) totals[t] += qwen3().Count(sample.text);
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t expected = 0;
  for (const auto& sample : samples) expected += sample.ids.size();
  for (const std::size_t total : totals) EXPECT_EQ(total, expected * 5);
}

}  // namespace
}  // namespace korvel::ai::budget
