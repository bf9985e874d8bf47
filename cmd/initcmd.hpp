#pragma once
// First scopes for a repository, shared by `init` and the commit run.

#include <string>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// Migrates legacy files or generates scopes; needs a ready shared model.
[[nodiscard]] core::Result<> initFlow(const std::string& root);
/// Whether the file system status of `path` can be read.
[[nodiscard]] bool fileExists(const std::string& path);

}  // namespace korvel::cmd
