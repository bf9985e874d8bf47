#pragma once
// After the commits: the unpushed list, the push question, and the push.

#include <string>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// The one-line unpushed entries, hash in bold.
void printUnpushed(const std::vector<std::string>& unpushed);
/// Lists the unpushed commits and pushes them when the settings say so or the user agrees.
[[nodiscard]] core::Result<> offerPush(const Session& session);
/// Pushes the current branch to origin, as a plain line: git may ask on the terminal.
[[nodiscard]] core::Result<> pushToOrigin();

}  // namespace korvel::cmd
