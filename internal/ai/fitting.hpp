#pragma once
// The stage in front of Model::Generate: every prompt fits the model's window.
// It learns from the server's own prompt counts, so the room it keeps for the
// server's template and for counts it cannot confirm shrinks once a reply is in.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"

namespace korvel::ai {

namespace budget {
class EstimateCounter;
}

/// A generation's reply text and the faint lines that go with it.
struct Reply {
  std::string text;
  std::vector<std::string> before;  ///< for before the result: what was shortened, counts estimated
  std::vector<std::string> after;   ///< for after it: the server saw less than was sent
};

/// One prompt as the fitting chose it for a budget.
struct Candidate {
  std::string prompt;
  std::size_t tokens = 0;  ///< the counter's count of `prompt`
  std::string shortened;   ///< what was shortened, for the note; empty when nothing was
};

/// Tokens assumed for the server's template before a reply has measured it.
inline constexpr std::size_t kTemplateGuess = 32;
/// Share of the budget kept free while counts are not confirmed, before and after the first reply.
inline constexpr double kUnconfirmedMargin = 0.05;
inline constexpr double kLearnedMargin = 0.01;
/// A prompt refused as too long is fitted again into this share of what was sent.
inline constexpr double kOverflowShrink = 0.8;

/// The model failed to fit a prompt even in its smallest form.
inline constexpr core::Sentinel ErrPromptTooLarge{"prompt does not fit the model's window"};

/// Budgets and what was learned, for one model; lives as long as the model.
///
/// Threads: nothing in a Fitting is locked, so one thread at a time uses it:
/// the worker a generation runs on under the spinner, or the prefetch thread
/// from its start to its join; the run never generates while a prefetch runs.
/// The run takes `learned()` before the prefetch starts and `restore()`s it
/// after the join when the prefetched reply is dropped. The counter belongs
/// to the model and may be used from any thread (ServerCounter locks itself).
class Fitting : core::NonCopyable {
 public:
  /// Counts with `model.Counter()`, or with an estimate from bytes when it has none.
  explicit Fitting(const Model& model);
  ~Fitting();

  /// The counter prompts are measured with.
  [[nodiscard]] const TokenCounter& counter() const;
  /// Tokens of the counter a prompt may take in a `contextSize` window that keeps `tokenLimit` for the reply.
  [[nodiscard]] std::size_t budget(int contextSize, int tokenLimit) const;

  /// Fits with `fit(budget)`, generates, learns from the reply; a prompt the
  /// server refuses as too long is fitted once more into a smaller budget.
  [[nodiscard]] core::Result<Reply> generate(const Model& model, const std::function<Candidate(std::size_t)>& fit,
                                             int tokenLimit, int contextSize);

  /// What was learned so far, so that a reply that is thrown away unseen
  /// leaves the next prompt exactly as it would have been without it.
  struct Learned {
    std::optional<std::size_t> overhead;
    double ratio = 1.0;
    std::size_t ratioFrom = 0;
    bool estimateNoted = false;
  };
  [[nodiscard]] Learned learned() const { return {overhead_, ratio_, ratioFrom_, estimateNoted_}; }
  void restore(const Learned& state) {
    overhead_ = state.overhead;
    ratio_ = state.ratio;
    ratioFrom_ = state.ratioFrom;
    estimateNoted_ = state.estimateNoted;
  }

  /// Takes in the server's count for a prompt of `bytes` bytes and `tokens`
  /// counted tokens; returns the note when the server saw less than was sent.
  std::optional<std::string> learn(std::size_t bytes, std::size_t tokens, int serverTokens);

 private:
  const TokenCounter* counter_;
  std::unique_ptr<budget::EstimateCounter> estimate_;  // set when the model has no counter
  std::optional<std::size_t> overhead_;                // the template's tokens, once measured
  double ratio_ = 1.0;                                 // server's count per counted token, when not confirmed
  std::size_t ratioFrom_ = 0;                          // the counted size the ratio was measured on
  bool estimateNoted_ = false;
};

/// The window a prompt is fitted into: the request's `contextSize`, or the
/// model's own window when that is smaller (a server whose window is fixed).
[[nodiscard]] int EffectiveWindow(const Model& model, int contextSize);

}  // namespace korvel::ai
