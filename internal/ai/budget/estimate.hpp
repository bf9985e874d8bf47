#pragma once
// Token counts from byte counts, for servers that do not share their model's
// vocabulary. Deliberately pessimistic until the server has said how many
// tokens a prompt really took.

#include <cstddef>
#include <string_view>

#include "internal/ai/model.hpp"

namespace korvel::ai::budget {

class EstimateCounter final : public TokenCounter {
 public:
  /// Bytes per token assumed before anything was learned. Ordinary code runs
  /// at 3 to 4 bytes per token, but digit-heavy text (SVG paths, data tables)
  /// at 1.6 and below, since many vocabularies give every digit its own token.
  static constexpr double kDefaultBytesPerToken = 1.5;
  /// Learned ratios are scaled by this, so a prompt denser than the one
  /// learned from still fits.
  static constexpr double kSafety = 0.9;
  /// Bounds on the ratio whatever is learned or restored: no token is
  /// shorter than a byte, and few vocabularies average more than six.
  static constexpr double kMinBytesPerToken = 1.0;
  static constexpr double kMaxBytesPerToken = 6.0;

  /// `bytesPerToken` restores a ratio learned before (kept per model).
  explicit EstimateCounter(double bytesPerToken = kDefaultBytesPerToken);

  /// Bytes divided by the ratio, rounded up.
  [[nodiscard]] std::size_t Count(std::string_view text) const override;
  [[nodiscard]] bool Exact() const override { return false; }

  /// Takes in a server's own count: `tokens` for a prompt of `bytes` bytes
  /// (the server's prompt_eval_count less what its template adds, when
  /// known). The ratio becomes the lowest seen, scaled by kSafety; the first
  /// report replaces the default. Reports of zero are ignored.
  void Learn(std::size_t bytes, std::size_t tokens);

  [[nodiscard]] double BytesPerToken() const { return bytesPerToken_; }
  /// True once a server count has been taken in.
  [[nodiscard]] bool Learned() const { return learned_; }

 private:
  double bytesPerToken_;
  bool learned_ = false;
};

}  // namespace korvel::ai::budget
