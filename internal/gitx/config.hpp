#pragma once
// Reading git's configuration in one process.

#include <string>

namespace korvel::gitx {

/// `git config -z --get-regexp PATTERN` as git prints it: every file git
/// reads here (system, global, local, worktree, in git's order; outside a
/// repository the first two). "" when nothing matches, and when git cannot
/// tell (no git, a broken file): the later git steps say what is wrong.
[[nodiscard]] std::string ConfigEntries(const std::string& pattern);

}  // namespace korvel::gitx
