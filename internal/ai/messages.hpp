#pragma once
// The two requests the program makes of a model: prompt, generation, cleaning.

#include <functional>
#include <string>
#include <string_view>

#include "internal/ai/fitting.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::ai {

/// Reply limit and window of a commit-message request.
inline constexpr int kCommitTokenLimit = 96;
/// Reply limit of a commit-message request that asks for a body: a few
/// wrapped lines in any language, with room for reasoning the server leaves in.
inline constexpr int kCommitBodyTokenLimit = 400;
/// The reply limit a commit-message request of `shape` asks for.
[[nodiscard]] constexpr int commitTokenLimit(const CommitShape& shape) {
  return shape.body ? kCommitBodyTokenLimit : kCommitTokenLimit;
}
inline constexpr int kCommitContext = 8192;
/// Reply limit and window of a scope-map request.
inline constexpr int kScopesTokenLimit = 1024;
inline constexpr int kScopesContext = 16384;

/// Turns a commit reply (reasoning already removed) into the message.
using ReplyCleaner = std::function<std::string(std::string_view reply)>;

/// One cleaned commit message for a staged diff (may be empty), the prompt
/// fitted to the window by `fitting`; the model's error unchanged. `clean`
/// when given, else CleanCommitMessage, cleans the reply.
[[nodiscard]] core::Result<Reply> CommitMessage(const Model& model, Fitting& fitting, std::string_view diff,
                                                std::string_view scope, const CommitShape& shape = {},
                                                const ReplyCleaner& clean = {});
/// The model's raw scope-map reply, reasoning removed and trimmed; a null or
/// empty `existing` asks for a first map.
[[nodiscard]] core::Result<Reply> ScopesRaw(const Model& model, Fitting& fitting, std::string_view filetree,
                                            const core::ScopeMap* existing);

}  // namespace korvel::ai
