/*
 * Answers model calls from memory. Setters and queue functions store scripted results under one
 * mutex and the overrides hand them out under the same mutex, so a test and a worker thread can
 * share the object. Generate uses up the queue, oldest first, before it turns to the fallback.
 */
#include "tests/support/fake_model.hpp"

#include <utility>

namespace korvel::testing {

void FakeModel::queueReply(std::string text, std::optional<int> promptTokens) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(ai::Generation{std::move(text), promptTokens});
}

void FakeModel::queueFailure(core::Error error) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(tl::unexpected(std::move(error)));
}

void FakeModel::queueOverflow() {
  // Takes no lock itself: queueFailure locks the mutex, and a thread must not lock a std::mutex
  // twice.
  queueFailure(core::Error("ollama: the input length exceeds the context length", &ai::ErrContextOverflow));
}

void FakeModel::setFallback(std::string text) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(text);
}

void FakeModel::setReady(core::Result<> result) {
  std::lock_guard lock(mutex_);
  ready_ = std::move(result);
}

void FakeModel::setWindow(std::optional<int> window) {
  std::lock_guard lock(mutex_);
  window_ = window;
}

core::Result<> FakeModel::EnsureReady(const ai::ReadyHooks& /*hooks*/) {
  std::lock_guard lock(mutex_);
  ++readyCalls_;
  return ready_;
}

core::Result<ai::Generation> FakeModel::Generate(std::string_view prompt, int tokenLimit, int contextSize) const {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is looked at, so calls that fail are kept too.
  calls_.push_back(Call{std::string(prompt), tokenLimit, contextSize});
  if (queue_.empty()) return ai::Generation{fallback_, std::nullopt};
  auto next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

std::optional<int> FakeModel::Window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void FakeModel::setCounter(const ai::TokenCounter* counter) {
  std::lock_guard lock(mutex_);
  // Only the pointer is kept, so the counter must outlive its use through Counter().
  counter_ = counter;
}

const ai::TokenCounter* FakeModel::Counter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

std::vector<FakeModel::Call> FakeModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeModel::readyCalls() const {
  std::lock_guard lock(mutex_);
  return readyCalls_;
}

}  // namespace korvel::testing
