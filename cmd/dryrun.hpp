#pragma once
// The commit run's plan, shown without changing anything.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// How large the commit prompt for a staged diff would be.
struct PromptSize {
  std::size_t tokens = 0;  ///< the prompt as it would be sent
  std::size_t window = 0;  ///< the context the request asks for
  bool shortened = false;  ///< the diff would be cut to fit
  bool exact = false;      ///< counted with the model's vocabulary, not estimated
};

/// The size of the commit prompt for `diff` and `scope`.
[[nodiscard]] PromptSize commitPromptSize(std::string_view diff, std::string_view scope);

/// The commit run's reading steps only, for the repository at `root` (the
/// working directory): scopes with changes and the files each group would
/// hold, the remaining tracked and untracked groups, each group's prompt
/// size, and the unpushed commits. Stages, commits, pushes and stores
/// nothing, and never contacts the model server.
[[nodiscard]] core::Result<> showPlan(const std::string& root);

}  // namespace korvel::cmd
