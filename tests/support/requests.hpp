#pragma once
// The two model requests as a run's first request makes them (a fitting of
// its own, nothing learned yet), for tests that look only at the reply text.

#include <string>
#include <string_view>

#include "internal/ai/fitting.hpp"
#include "internal/ai/messages.hpp"

namespace korvel::testing {

[[nodiscard]] inline core::Result<std::string> commitText(const ai::Model& model, std::string_view diff,
                                                          std::string_view scope) {
  ai::Fitting fitting(model);
  TRY_ASSIGN(ai::Reply reply, ai::CommitMessage(model, fitting, diff, scope));
  return std::move(reply.text);
}

[[nodiscard]] inline core::Result<std::string> scopesText(const ai::Model& model, std::string_view filetree,
                                                          const core::ScopeMap* existing) {
  ai::Fitting fitting(model);
  TRY_ASSIGN(ai::Reply reply, ai::ScopesRaw(model, fitting, filetree, existing));
  return std::move(reply.text);
}

}  // namespace korvel::testing
