#pragma once
// A stand-in token counter with the properties the fitting relies on and
// nothing more: letters go four to a token, every digit, punctuation byte and
// non-ASCII byte is one, a run of blanks is one, a run of line breaks is one.
// Counts add up across a line feed followed by anything but a line break.

#include <cstddef>
#include <string_view>

#include "internal/ai/model.hpp"

namespace korvel::testing {

class PieceCounter final : public ai::TokenCounter {
 public:
  /// `confirmed` false plays a split borrowed from a related model.
  explicit PieceCounter(bool confirmed = true) : confirmed_(confirmed) {}
  [[nodiscard]] std::size_t Count(std::string_view text) const override;
  [[nodiscard]] bool Exact() const override { return true; }
  [[nodiscard]] bool Confirmed() const override { return confirmed_; }
  /// Characters counted over all calls, to see how much work the fitting did.
  [[nodiscard]] std::size_t counted() const { return counted_; }

 private:
  bool confirmed_;
  mutable std::size_t counted_ = 0;
};

}  // namespace korvel::testing
