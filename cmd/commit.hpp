#pragma once
// Committing one group of files, and pushing.

#include <string>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// At most one commit of exactly `files`; true only when git committed.
/// Errors only from staging or committing.
[[nodiscard]] core::Result<bool> commitGroup(const std::vector<std::string>& files, const std::string& label);
/// Pushes the current branch to origin under a spinner.
[[nodiscard]] core::Result<> pushToOrigin();

}  // namespace korvel::cmd
