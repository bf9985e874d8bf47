#pragma once
// The dry run: the commit run's walk, each group sized instead of committed.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/groups.hpp"
#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// The commit run's plan for `root` after the shared checks: what a real run
/// would migrate or regenerate first, each group with its prompt size, and
/// what would become of pushing. Nothing is staged but in a scratch copy of
/// the index, nothing committed, pushed or stored, and no server asked.
[[nodiscard]] core::Result<> planRun(Session& session, RunState& run, const std::string& root);

/// The message command's dry run: the size of the commit prompt for the
/// staged `paths` held to `scope` ("" for none), shaped as the settings and the
/// repository at `root` would shape it. No server is asked.
void planMessage(const Session& session, const std::string& root, const std::vector<std::string>& paths,
                 const std::string& scope);

}  // namespace korvel::cmd
