#pragma once
// Counting tokens with a server's own tokenizer, a few requests per prompt;
// everything else from the bytes per token those requests measured.
//
// Threads: Count and nextPrompt may be called from any thread, also at the
// same time (counting runs wherever a generation is prepared: a spinner's
// worker or the prefetch thread); the counter's state is under its own mutex.
// The tokenize function is called outside that lock, so two calls of it may
// run at once: it must share nothing that is unsafe for that.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/ai/model.hpp"

namespace korvel::ai {

/// At most this many counting requests between two generations.
inline constexpr int kCountRequestsPerPrompt = 8;

class ServerCounter final : public TokenCounter {
 public:
  /// One request to the server's tokenizer: the tokens of `text`, or nothing
  /// when the request failed or the reply had no count.
  using Tokenize = std::function<std::optional<std::size_t>(std::string_view text)>;

  /// `templateTokens` is what `tokenize` counts beyond the text itself (a chat
  /// template around it); it is taken off every count, since the fitting learns it.
  ServerCounter(Tokenize tokenize, std::size_t templateTokens);

  [[nodiscard]] std::size_t Count(std::string_view text) const override;
  /// The server's own tokenizer; pieces too short to ask about take its measured ratio.
  [[nodiscard]] bool Exact() const override { return true; }
  /// Pieces are counted apart from the prompt they end up in, so the sum may
  /// differ from the whole: the fitting keeps its margin and learns.
  [[nodiscard]] bool Confirmed() const override { return false; }

  /// Once, after the server's tokenizer failed or answered in a shape it
  /// does not have: counts are estimated from then on.
  [[nodiscard]] std::optional<std::string> TakeNote() const override;

  /// A generation went out: the next prompt may ask again.
  void nextPrompt() const;

 private:
  [[nodiscard]] std::size_t estimate(std::size_t bytes) const;

  Tokenize tokenize_;
  std::size_t templateTokens_;
  mutable std::mutex mutex_;
  // By the text's hash: prompts are large and counted whole more than once.
  mutable std::unordered_map<std::size_t, std::size_t> cache_;
  mutable int asked_ = 0;
  mutable std::size_t largestAsked_ = 0;
  mutable bool broken_ = false;
  mutable bool noteDue_ = false;
  mutable std::size_t measuredBytes_ = 0;
  mutable std::size_t measuredTokens_ = 0;
};

}  // namespace korvel::ai
