// help [command]: the same page as the command's --help.

#include <string>

#include "cmd/cli.hpp"
#include "cmd/commands.hpp"
#include "cmd/session.hpp"
#include "internal/ui/screen.hpp"

namespace korvel::cmd {

core::Result<> runHelp(Session& session, const Invocation& call) {
  // A verb's page is asked for by both words: `help scopes edit`.
  std::string name;
  for (const std::string& word : call.arguments) name += (name.empty() ? "" : " ") + word;
  const Command* topic = FindCommand(name);
  if (topic == nullptr) return core::Fail("Unknown help topic \"{}\"", name);
  ui::Write(helpPage(*topic, session.version()));
  return {};
}

}  // namespace korvel::cmd
