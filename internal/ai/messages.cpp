#include "internal/ai/messages.hpp"

#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"

namespace korvel::ai {

core::Result<std::string> CommitMessage(const Model& model, std::string_view diff, std::string_view scope) {
  const std::string prompt = buildCommitPrompt(diff::Filter(diff), scope);
  TRY_ASSIGN(const Generation reply, model.Generate(prompt, kCommitTokenLimit, kCommitContext));
  return CleanCommitMessage(stripThink(reply.text));
}

core::Result<std::string> ScopesRaw(const Model& model, std::string_view filetree, const core::ScopeMap* existing) {
  const std::string prompt = buildScopePrompt(filetree, existing);
  TRY_ASSIGN(const Generation reply, model.Generate(prompt, kScopesTokenLimit, kScopesContext));
  return stripThink(reply.text);
}

}  // namespace korvel::ai
