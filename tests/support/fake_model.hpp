#pragma once
// An in-process stand-in for a model server: scripted replies and failures,
// and a record of every generation asked of it. For code above the model
// interface; the wire format is the fake Ollama server's business.
//
//   FakeModel model;
//   model.queueReply("<think>x</think>feat(api): add x");
//   auto message = ai::CommitMessage(model, diff, "api");
//   EXPECT_EQ(model.calls().at(0).tokenLimit, 96);

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"

namespace korvel::testing {

class FakeModel final : public ai::Model {
 public:
  /// One Generate call as it was made.
  struct Call {
    std::string prompt;
    int tokenLimit = 0;
    int contextSize = 0;
  };

  /// The next reply: `text`, with `promptTokens` as the server's count.
  void queueReply(std::string text, std::optional<int> promptTokens = std::nullopt);
  /// The next call fails with `error`.
  void queueFailure(core::Error error);
  /// The next call fails as a server does for a prompt longer than its context.
  void queueOverflow();
  /// What Generate answers once the queue is empty (default: "chore: update files").
  void setFallback(std::string text);
  /// What EnsureReady returns (default: success).
  void setReady(core::Result<> result);
  void setWindow(std::optional<int> window);
  /// What Counter() returns (default nullptr: no vocabulary).
  void setCounter(const ai::TokenCounter* counter);

  [[nodiscard]] core::Result<> EnsureReady(const ai::ReadyHooks& hooks) override;
  [[nodiscard]] core::Result<ai::Generation> Generate(std::string_view prompt, int tokenLimit,
                                                      int contextSize) const override;
  [[nodiscard]] std::optional<int> Window() const override;
  [[nodiscard]] const ai::TokenCounter* Counter() const override;

  /// Every Generate call so far, in order.
  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] int readyCalls() const;

 private:
  // Generate may run on the spinner's worker thread.
  mutable std::mutex mutex_;
  mutable std::deque<core::Result<ai::Generation>> queue_;
  mutable std::vector<Call> calls_;
  std::string fallback_ = "chore: update files";
  core::Result<> ready_;
  int readyCalls_ = 0;
  std::optional<int> window_;
  const ai::TokenCounter* counter_ = nullptr;
};

}  // namespace korvel::testing
