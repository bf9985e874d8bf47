#pragma once
// The run steps of the command tree.

#include "internal/core/error.hpp"

namespace korvel::cmd {

[[nodiscard]] core::Result<> runCommit();   // root command: cmd/commit.cpp
[[nodiscard]] core::Result<> runInit();     // cmd/initcmd.cpp
[[nodiscard]] core::Result<> runRefresh();  // cmd/refresh.cpp
[[nodiscard]] core::Result<> runList();     // cmd/list.cpp
[[nodiscard]] core::Result<> runRemove();   // cmd/misc.cpp
[[nodiscard]] core::Result<> runSync();     // cmd/sync.cpp
void runDbPath();                           // cmd/misc.cpp
void runVersion();                          // cmd/misc.cpp

}  // namespace korvel::cmd
