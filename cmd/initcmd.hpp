#pragma once
// First scopes for a repository, shared by `init` and the commit run.

#include <string>

#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// Migrates legacy files or generates scopes; needs a ready shared model.
[[nodiscard]] core::Result<> initFlow(Session& session, const std::string& root);

}  // namespace korvel::cmd
