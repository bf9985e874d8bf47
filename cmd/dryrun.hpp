#pragma once
// The dry run: the commit run's reading steps, each group sized instead of committed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commit.hpp"
#include "internal/core/error.hpp"

namespace korvel::cmd {

/// How large the commit prompt for a staged diff would be.
struct PromptSize {
  std::size_t tokens = 0;  ///< the prompt as it would be sent
  std::size_t window = 0;  ///< the context the request asks for
  bool shortened = false;  ///< the diff would be cut to fit
  bool tooLarge = false;   ///< it would not fit even shortened
  bool exact = false;      ///< counted with the model's vocabulary, not estimated
};

/// The size of the commit prompt for `diff` and `scope`.
[[nodiscard]] PromptSize commitPromptSize(std::string_view diff, std::string_view scope);

/// A dry run's steps before the first file is looked at: says what a real run
/// would migrate or regenerate first, without doing it. False when the
/// repository has no scopes (said, with how to create them): nothing to plan.
[[nodiscard]] core::Result<bool> preparePlan(const std::string& root);
/// Stands in for committing a group: stages it as a real run would (in the
/// scratch index the dry run works in), prints its prompt size, and records
/// its paths in `run` when a real run would commit it.
void planGroup(RunState& run, const std::vector<std::string>& files, const std::string& label);
/// The unpushed commits and what a real run would do about pushing.
void showPlannedPush(const RunState& run);
/// The dry run's last line.
[[nodiscard]] core::Result<> finishPlan();

}  // namespace korvel::cmd
