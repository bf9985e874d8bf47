#pragma once
// The two requests the program makes of a model: prompt, generation, cleaning.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/fitting.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/parse.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"
#include "internal/diff/secrets.hpp"

namespace korvel::ai {

/// Reply limit and window of a commit-message request.
inline constexpr int kCommitTokenLimit = 96;
/// Reply limit of a commit-message request that asks for a body: a few
/// wrapped lines in any language, with room for reasoning the server leaves in.
inline constexpr int kCommitBodyTokenLimit = 400;
/// The reply limit a commit-message request of `shape` asks for.
[[nodiscard]] constexpr int CommitTokenLimit(const CommitShape& shape) {
  return shape.body ? kCommitBodyTokenLimit : kCommitTokenLimit;
}
inline constexpr int kCommitContext = 8192;
/// Reply limit and window of a scope-map request.
inline constexpr int kScopesTokenLimit = 1024;
inline constexpr int kScopesContext = 16384;

/// A staged diff as a commit prompt carries it: the filter's output with
/// secrets withheld, `lines` counting what was withheld.
[[nodiscard]] diff::Withheld PromptDiff(std::string_view diff);

/// A group's staged change as its commit prompt needs it: git's patch, or,
/// for a group whose file headers alone would overflow the window, only
/// git's counts per file (`--numstat -z`), so the patch is never produced.
/// Two equal changes give equal prompts.
struct StagedChange {
  std::string patch;
  std::string numstat;  ///< set in place of `patch`
  [[nodiscard]] bool empty() const { return patch.empty() && numstat.empty(); }
  bool operator==(const StagedChange&) const = default;
};

/// Whether the commit prompt for a group of `paths` can only list them
/// (budget::HeadersOverflow in the model's window): its change is read as
/// counts. Reads nothing the fitting learns, so any thread may ask.
[[nodiscard]] bool ListsOnly(const Model& model, const Fitting& fitting, const std::vector<std::string>& paths);

/// A commit-message request's outcome. `usable` false: the reply held no
/// Conventional Commit header, and `text` is the reply with controls and
/// reasoning removed, to show as it came.
struct CommitReply : Reply {
  bool usable = true;
};

/// One commit message for a staged diff, parsed by ParseCommitReply under
/// `rules` (whose scope is also the prompt's), the prompt shaped by `shape`
/// and fitted to the window by `fitting`; the model's error unchanged.
[[nodiscard]] core::Result<CommitReply> AskCommitMessage(const Model& model, Fitting& fitting, std::string_view diff,
                                                         const CommitRules& rules, const CommitShape& shape = {});
/// AskCommitMessage for a change that may have been read as counts only.
[[nodiscard]] core::Result<CommitReply> AskCommitMessage(const Model& model, Fitting& fitting,
                                                         const StagedChange& change, const CommitRules& rules,
                                                         const CommitShape& shape = {});
/// AskCommitMessage for a group's scope, an unusable reply as an empty text.
[[nodiscard]] core::Result<Reply> CommitMessage(const Model& model, Fitting& fitting, std::string_view diff,
                                                std::string_view scope, const CommitShape& shape = {});
/// The model's raw scope-map reply, reasoning removed and trimmed; a null or
/// empty `existing` asks for a first map.
[[nodiscard]] core::Result<Reply> ScopesRaw(const Model& model, Fitting& fitting, std::string_view filetree,
                                            const core::ScopeMap* existing);

}  // namespace korvel::ai
