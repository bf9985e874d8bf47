#pragma once
// The two requests the program makes of a model: prompt, generation, cleaning.

#include <string>
#include <string_view>

#include "internal/ai/fitting.hpp"
#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::ai {

/// Reply limit and window of a commit-message request.
inline constexpr int kCommitTokenLimit = 96;
inline constexpr int kCommitContext = 8192;
/// Reply limit and window of a scope-map request.
inline constexpr int kScopesTokenLimit = 1024;
inline constexpr int kScopesContext = 16384;

/// One cleaned commit message for a staged diff (may be empty), the prompt
/// fitted to the window by `fitting`; the model's error unchanged.
[[nodiscard]] core::Result<Reply> CommitMessage(const Model& model, Fitting& fitting, std::string_view diff,
                                                std::string_view scope);
/// The model's raw scope-map reply, reasoning removed and trimmed; a null or
/// empty `existing` asks for a first map.
[[nodiscard]] core::Result<Reply> ScopesRaw(const Model& model, Fitting& fitting, std::string_view filetree,
                                            const core::ScopeMap* existing);

}  // namespace korvel::ai
