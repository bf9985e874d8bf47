// Run steps whose commands are still being built: the build defines
// KORVEL_PENDING_<file> for each run-step source that does not exist yet.

#include "cmd/commands.hpp"

namespace korvel::cmd {
namespace {

[[maybe_unused]] core::Result<> unavailable(const char* command) {
  return core::Fail("the {} command is not available in this build", command);
}

}  // namespace

#ifdef KORVEL_PENDING_commit
core::Result<> runCommit() { return unavailable("commit"); }
#endif
#ifdef KORVEL_PENDING_initcmd
core::Result<> runInit() { return unavailable("init"); }
#endif
#ifdef KORVEL_PENDING_refresh
core::Result<> runRefresh() { return unavailable("refresh"); }
#endif
#ifdef KORVEL_PENDING_list
core::Result<> runList() { return unavailable("list"); }
#endif
#ifdef KORVEL_PENDING_sync
core::Result<> runSync() { return unavailable("sync"); }
#endif

}  // namespace korvel::cmd
