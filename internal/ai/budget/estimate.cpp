/*
 * Estimates token counts from byte length through a ratio that Learn adjusts to measured counts.
 */
#include "internal/ai/budget/estimate.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::ai::budget {

EstimateCounter::EstimateCounter(double bytesPerToken)
    : bytesPerToken_(std::isfinite(bytesPerToken) ? std::clamp(bytesPerToken, kMinBytesPerToken, kMaxBytesPerToken)
                                                  : kDefaultBytesPerToken) {}

std::size_t EstimateCounter::Count(std::string_view text) const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(text.size()) / bytesPerToken_));
}

void EstimateCounter::Learn(std::size_t bytes, std::size_t tokens) {
  if (bytes == 0 || tokens == 0) return;
  const double seen = std::clamp(static_cast<double>(bytes) / static_cast<double>(tokens) * kSafety, kMinBytesPerToken,
                                 kMaxBytesPerToken);
  // The first measurement replaces the starting ratio, even with a larger one. Later ones can only
  // lower it, so the estimate for a given text no longer shrinks.
  bytesPerToken_ = learned_ ? std::min(bytesPerToken_, seen) : seen;
  learned_ = true;
}

}  // namespace korvel::ai::budget
