#pragma once
// The narrow interface every model server kind implements. Prompts are built,
// fitted and cleaned above it; below it is only the wire protocol.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace korvel::ai {

/// The server refused the prompt as longer than its context.
inline constexpr core::Sentinel ErrContextOverflow{"prompt longer than the model's context"};
/// A request to the model server, of either kind, got no usable reply: no
/// connection, no answer in time, or the connection cut mid-reply. The server
/// is gone or too slow, so a run stops asking it.
inline constexpr core::Sentinel ErrModelRequest{"model request failed"};

/// One generation's outcome.
struct Generation {
  std::string text;                 ///< the reply text, as the server sent it
  std::optional<int> promptTokens;  ///< the prompt's token count, when the server reports it
};

/// Counts tokens the way the model in use would.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  /// Tokens of `text` on its own.
  [[nodiscard]] virtual std::size_t Count(std::string_view text) const = 0;
  /// False when counts are an estimate from bytes.
  [[nodiscard]] virtual bool Exact() const = 0;
  /// False when the split is borrowed from a related model and may differ
  /// from the server's: callers keep a margin until the server has answered.
  [[nodiscard]] virtual bool Confirmed() const { return Exact(); }
  /// Texts the server reads as one control token wherever they appear in a
  /// prompt (`<|im_end|>`, `</s>`); empty when the vocabulary is unknown.
  [[nodiscard]] virtual std::span<const std::string> ControlTexts() const { return {}; }
  /// Something the user should hear once about the counts (they fell back to
  /// an estimate); cleared by taking it. Any thread.
  [[nodiscard]] virtual std::optional<std::string> TakeNote() const { return std::nullopt; }
};

/// What readiness may need from the user; `cmd` fills it with the console.
struct ReadyHooks {
  /// Asked before a missing model is pulled; false declines.
  std::function<bool(const std::string& question)> confirm;
  /// A warning line.
  std::function<void(const std::string& text)> warn;
  /// A faint progress line.
  std::function<void(const std::string& text)> note;
  /// A success line.
  std::function<void(const std::string& text)> success;
};

class Model {
 public:
  virtual ~Model() = default;

  /// Confirms the server answers and serves the model; may offer a pull through `hooks`.
  [[nodiscard]] virtual core::Result<> EnsureReady(const ReadyHooks& hooks) = 0;
  /// One generation. Fails with ErrContextOverflow when the server refuses
  /// the prompt as longer than its context.
  [[nodiscard]] virtual core::Result<Generation> Generate(std::string_view prompt, int tokenLimit,
                                                          int contextSize) const = 0;
  /// The server's own count of the prompt behind an ErrContextOverflow
  /// `refusal`, when the refusal said it.
  [[nodiscard]] virtual std::optional<int> RefusedPromptTokens(const core::Error& /*refusal*/) const {
    return std::nullopt;
  }
  /// The model's own window in tokens, when known.
  [[nodiscard]] virtual std::optional<int> Window() const { return std::nullopt; }
  /// A counter for this model's tokens, or nullptr when none is available.
  [[nodiscard]] virtual const TokenCounter* Counter() const { return nullptr; }
};

}  // namespace korvel::ai
