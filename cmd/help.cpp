// help [command]: the same page as the command's --help.

#include "cmd/commands.hpp"
#include "cmd/root.hpp"
#include "internal/ui/screen.hpp"

namespace korvel::cmd {

core::Result<> runHelp(const Invocation& call) {
  const Command* topic = FindCommand(call.argument);
  if (topic == nullptr) return core::Fail("Unknown help topic \"{}\"", call.argument);
  ui::Write(helpPage(*topic));
  return {};
}

}  // namespace korvel::cmd
