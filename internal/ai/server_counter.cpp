#include "internal/ai/server_counter.hpp"

#include <algorithm>
#include <utility>

namespace korvel::ai {

namespace {

// Pieces shorter than this are counted from the measured bytes per token:
// asking the server about every line would cost a request each.
constexpr std::size_t kAskFrom = 256;
// Pieces under this share of the largest text asked about since the last
// generation are pieces of that prompt being fitted: its ratio covers them.
constexpr std::size_t kPieceShare = 4;
// Before anything was measured; a common ratio for code and English.
constexpr double kGuessBytesPerToken = 4.0;
// Estimates round up, but not a count that came out a hair over a whole number.
constexpr double kRoundUp = 0.999;

}  // namespace

ServerCounter::ServerCounter(Tokenize tokenize, std::size_t templateTokens)
    : tokenize_(std::move(tokenize)), templateTokens_(templateTokens) {}

std::size_t ServerCounter::Count(std::string_view text) const {
  if (text.empty()) return 0;
  const std::size_t key = std::hash<std::string_view>{}(text);
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    const std::size_t askFrom = std::max(kAskFrom, largestAsked_ / kPieceShare);
    if (text.size() < askFrom || asked_ >= kCountRequestsPerPrompt || broken_) return estimate(text.size());
    ++asked_;
    largestAsked_ = std::max(largestAsked_, text.size());
  }
  // Not under the lock: a count for the next prompt may run beside a generation.
  const std::optional<std::size_t> told = tokenize_(text);
  std::lock_guard lock(mutex_);
  if (!told) {
    if (!broken_) noteDue_ = true;
    broken_ = true;
    return estimate(text.size());
  }
  const std::size_t counted = *told > templateTokens_ ? *told - templateTokens_ : 0;
  cache_.emplace(key, counted);
  measuredBytes_ += text.size();
  measuredTokens_ += counted;
  return counted;
}

std::optional<std::string> ServerCounter::TakeNote() const {
  std::lock_guard lock(mutex_);
  if (!noteDue_) return std::nullopt;
  noteDue_ = false;
  return "The server's tokenizer gave no usable count: token counts are estimated from here on";
}

void ServerCounter::nextPrompt() const {
  std::lock_guard lock(mutex_);
  asked_ = 0;
  largestAsked_ = 0;
}

std::size_t ServerCounter::estimate(std::size_t bytes) const {
  const double perToken = measuredTokens_ > 0
                              ? static_cast<double>(measuredBytes_) / static_cast<double>(measuredTokens_)
                              : kGuessBytesPerToken;
  return static_cast<std::size_t>(static_cast<double>(bytes) / perToken + kRoundUp);
}

}  // namespace korvel::ai
