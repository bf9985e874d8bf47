// help [command]: the same page as the command's --help.

#include "cmd/cli.hpp"
#include "cmd/commands.hpp"
#include "cmd/session.hpp"
#include "internal/ui/screen.hpp"

namespace korvel::cmd {

core::Result<> runHelp(Session& session, const Invocation& call) {
  const Command* topic = FindCommand(call.argument);
  if (topic == nullptr) return core::Fail("Unknown help topic \"{}\"", call.argument);
  ui::Write(helpPage(*topic, session.version()));
  return {};
}

}  // namespace korvel::cmd
