/*
 * Flattens the command line into plain data: flags come from the root parser's options, commands
 * from the table behind Commands(). The subcommands inside the parser are not read, so the two
 * sources agree only because the parser is built from that same table.
 */
#include "cmd/clispec.hpp"

#include <CLI/CLI.hpp>

#include "cmd/commands.hpp"

namespace korvel::cmd {
namespace {

std::vector<std::string> strings(auto const& views) { return {views.begin(), views.end()}; }

FlagSpec flagOf(const CLI::Option& option, bool rootOnly) {
  FlagSpec flag;
  if (!option.get_snames().empty()) flag.shortName = "-" + option.get_snames().front();
  if (!option.get_lnames().empty()) flag.longName = "--" + option.get_lnames().front();
  // CLI11 gives a switch type size 0, so --auto keeps an empty value while --model gets its type
  // name.
  if (option.get_type_size() != 0) flag.value = option.get_type_name();
  flag.help = option.get_description();
  if (flag.longName == "--api") flag.choices = strings(kApiKinds);
  flag.rootOnly = rootOnly;
  return flag;
}

}  // namespace

CliSpec Describe(const CLI::App& root) {
  CliSpec spec;
  for (const CLI::Option* option : root.get_options()) {
    // Compared by address, so the version flag stays root-only whatever its names are.
    spec.flags.push_back(flagOf(*option, option == root.get_version_ptr()));
  }
  // Filled before the second loop because the help row's choices are all the single-word commands,
  // help itself included.
  std::vector<std::string> names;
  for (const Command& command : Commands()) {
    // help takes a verb row's words one by one: its command is the choice.
    if (!command.isRoot() && command.name.find(' ') == std::string_view::npos) names.emplace_back(command.name);
  }
  for (const Command& command : Commands()) {
    if (command.isRoot()) continue;
    CommandSpec entry{std::string(command.name),     std::string(command.summary),      std::string(command.usage),
                      std::string(command.argument), std::string(command.argumentHelp), {}};
    if (command.name == "help") entry.argumentChoices = names;
    if (command.name == "completion") entry.argumentChoices = strings(kShells);
    spec.commands.push_back(std::move(entry));
  }
  return spec;
}

}  // namespace korvel::cmd
