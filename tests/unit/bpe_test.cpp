#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/budget/vocabulary.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace korvel::ai::budget {
namespace {

const BpeCounter& qwen3() {
  static const BpeCounter counter = [] {
    auto vocab = Vocabulary::FromShowReply(testing::qwen3ShowReply());
    if (!vocab) throw std::runtime_error(vocab.error().message());
    auto made = BpeCounter::Create(*vocab);
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }();
  return counter;
}

std::string printable(const std::string& bytes) {
  return nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(Bpe, AgreesWithTheReferenceTokenizerOnEverySample) {
  const auto samples = testing::tokenizerSamples();
  ASSERT_GT(samples.size(), 300u);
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

}  // namespace
}  // namespace korvel::ai::budget
