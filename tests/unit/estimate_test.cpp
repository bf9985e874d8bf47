/*
 * Checks EstimateCounter, which guesses a token count by dividing a text's bytes by a ratio and
 * can tighten that ratio from observed prompts through Learn. The tests share no counter, since
 * what one has learned changes its later counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/ai/budget/estimate.hpp"

namespace korvel::ai::budget {
namespace {

TEST(Estimate, CountsBytesByTheRatioRoundingUp) {
  const EstimateCounter counter;
  EXPECT_FALSE(counter.Exact());
  EXPECT_FALSE(counter.Learned());
  EXPECT_EQ(counter.Count(""), 0u);
  // The counts fit a ratio of 1.5: 1 / 1.5 rounds up to 1, 3 / 1.5 is 2.
  EXPECT_EQ(counter.Count("a"), 1u);
  EXPECT_EQ(counter.Count("abc"), 2u);
  EXPECT_EQ(counter.Count(std::string(3000, 'x')), 2000u);
}

TEST(Estimate, LearnsTheLowestRatioSeenWithASafetyFactor) {
  EstimateCounter counter;
  counter.Learn(4000, 1000);  // ordinary code: 4 bytes a token
  EXPECT_TRUE(counter.Learned());
  EXPECT_DOUBLE_EQ(counter.BytesPerToken(), 4.0 * EstimateCounter::kSafety);
  // With a safety factor of 0.9 the ratio is 3.6, and 3600 / 3.6 = 1000.
  EXPECT_EQ(counter.Count(std::string(3600, 'x')), 1000u);
  counter.Learn(5000, 1000);  // a sparser prompt does not loosen it
  EXPECT_DOUBLE_EQ(counter.BytesPerToken(), 4.0 * EstimateCounter::kSafety);
  counter.Learn(2000, 1000);  // a denser one tightens it
  EXPECT_DOUBLE_EQ(counter.BytesPerToken(), 2.0 * EstimateCounter::kSafety);
  // A zero on either side gives no usable ratio, so both calls must leave the learned one alone.
  counter.Learn(0, 10);
  counter.Learn(10, 0);
  EXPECT_DOUBLE_EQ(counter.BytesPerToken(), 2.0 * EstimateCounter::kSafety);
}

TEST(Estimate, RatiosStayWithinBounds) {
  EstimateCounter dense;
  dense.Learn(100, 1000);  // more tokens than bytes: only special tokens could do that
  EXPECT_DOUBLE_EQ(dense.BytesPerToken(), EstimateCounter::kMinBytesPerToken);
  EstimateCounter sparse;
  sparse.Learn(100000, 10);
  EXPECT_DOUBLE_EQ(sparse.BytesPerToken(), EstimateCounter::kMaxBytesPerToken);
  EXPECT_DOUBLE_EQ(EstimateCounter(0.0).BytesPerToken(), EstimateCounter::kMinBytesPerToken);
  // NaN and infinity fall back to the default, while 0.0 above is raised to the lower bound.
  EXPECT_DOUBLE_EQ(EstimateCounter(std::nan("")).BytesPerToken(), EstimateCounter::kDefaultBytesPerToken);
  EXPECT_DOUBLE_EQ(EstimateCounter(std::numeric_limits<double>::infinity()).BytesPerToken(),
                   EstimateCounter::kDefaultBytesPerToken);
  EXPECT_DOUBLE_EQ(EstimateCounter(3.0).BytesPerToken(), 3.0);
}

}  // namespace
}  // namespace korvel::ai::budget
