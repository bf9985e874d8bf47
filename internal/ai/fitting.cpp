#include "internal/ai/fitting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/ai/budget/estimate.hpp"
#include "internal/core/text.hpp"

namespace korvel::ai {

Fitting::Fitting(const Model& model) : counter_(model.Counter()) {
  if (counter_ == nullptr) {
    estimate_ = std::make_unique<budget::EstimateCounter>();
    counter_ = estimate_.get();
  }
}

Fitting::~Fitting() = default;

const TokenCounter& Fitting::counter() const { return *counter_; }

std::size_t Fitting::budget(int contextSize, int tokenLimit) const {
  const auto overhead = static_cast<double>(overhead_.value_or(kTemplateGuess));
  const double room = static_cast<double>(contextSize) - static_cast<double>(tokenLimit) - overhead;
  if (room <= 0) return 0;
  const bool measured = overhead_.has_value();
  const double margin = counter_->Confirmed() ? 0.0 : (measured ? kLearnedMargin : kUnconfirmedMargin);
  return static_cast<std::size_t>(std::floor(room * (1.0 - margin) / ratio_));
}

std::optional<std::string> Fitting::learn(std::size_t bytes, std::size_t tokens, int serverTokens) {
  if (serverTokens <= 0 || tokens == 0) return std::nullopt;
  const auto server = static_cast<std::size_t>(serverTokens);
  if (estimate_) {
    estimate_->Learn(bytes, server);
    overhead_ = 0;  // the learned ratio carries the template too
    return std::nullopt;
  }
  if (!counter_->Confirmed()) {
    // Template and split differences in one ratio, from the largest prompt
    // seen: the template's share only shrinks as prompts grow, so the ratio
    // errs high, never low.
    if (tokens >= ratioFrom_) {
      ratio_ = std::clamp(static_cast<double>(server) / static_cast<double>(tokens), 0.5, 2.0);
      ratioFrom_ = tokens;
    }
    overhead_ = 0;
    if (static_cast<double>(server) < 0.9 * static_cast<double>(tokens)) {
      return fmt::format("The model saw only part of the prompt: {} of about {} tokens", core::GroupedNumber(server),
                         core::GroupedNumber(tokens));
    }
    return std::nullopt;
  }
  // A little below is special-token text the server may read differently.
  constexpr std::size_t kTolerance = 2;
  const std::size_t expected = tokens + overhead_.value_or(0);
  if (server + kTolerance < expected) {
    return fmt::format("The model saw only part of the prompt: {} of {} tokens", core::GroupedNumber(server),
                       core::GroupedNumber(expected));
  }
  if (server >= tokens) overhead_ = std::max(overhead_.value_or(0), server - tokens);
  return std::nullopt;
}

int EffectiveWindow(const Model& model, int contextSize) {
  return std::min(contextSize, model.Window().value_or(contextSize));
}

core::Result<Reply> Fitting::generate(const Model& model, const std::function<Candidate(std::size_t)>& fit,
                                      int tokenLimit, int contextSize) {
  const int window = EffectiveWindow(model, contextSize);
  std::size_t room = budget(window, tokenLimit);
  Reply reply;
  if (!counter_->Exact() && !estimateNoted_) {
    reply.before.emplace_back("Token counts are estimated: the server did not share the model's vocabulary");
    estimateNoted_ = true;
  }
  std::optional<core::Error> refused;  // the overflow that led to the retry
  for (;;) {
    Candidate candidate = fit(room);
    if (room == 0 || candidate.tokens > room) {
      // A retry that cannot be any shorter ends with the server's own refusal.
      if (refused) return tl::unexpected(std::move(*refused));
      return core::Fail(core::Error(fmt::format("the prompt does not fit the model's {}-token window even shortened",
                                                core::GroupedNumber(static_cast<std::size_t>(window))),
                                    &ErrPromptTooLarge));
    }
    auto generated = model.Generate(candidate.prompt, tokenLimit, contextSize);
    if (!generated && generated.error().Is(ErrContextOverflow) && !refused) {
      // Counted to fit yet refused: the server's count runs higher than ours
      // by at least this much, for this request and the ones after it.
      refused = std::move(generated).error();
      ratio_ /= kOverflowShrink;
      // A server that says how long it found the prompt gives the ratio itself.
      if (const auto told = model.RefusedPromptTokens(*refused); told && candidate.tokens > 0) {
        ratio_ = std::max(ratio_, static_cast<double>(*told) / static_cast<double>(candidate.tokens));
      }
      room = std::min(budget(window, tokenLimit),
                      static_cast<std::size_t>(static_cast<double>(candidate.tokens) * kOverflowShrink));
      continue;
    }
    if (!generated) return tl::unexpected(std::move(generated).error());
    if (auto note = counter_->TakeNote()) reply.before.push_back(std::move(*note));
    if (!candidate.shortened.empty()) reply.before.push_back(std::move(candidate.shortened));
    if (generated->promptTokens) {
      if (auto partial = learn(candidate.prompt.size(), candidate.tokens, *generated->promptTokens)) {
        reply.after.push_back(std::move(*partial));
      }
    }
    reply.text = std::move(generated->text);
    return reply;
  }
}

}  // namespace korvel::ai
