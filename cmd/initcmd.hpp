#pragma once
// First scopes for a repository, shared by `init` and the commit run.

#include <set>
#include <string>

#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// Migrates legacy files or generates scopes; needs a ready shared model.
/// `leftOut` as for migrateLegacy.
[[nodiscard]] core::Result<> initFlow(Session& session, const std::string& root,
                                      std::set<std::string>* leftOut = nullptr);

}  // namespace korvel::cmd
