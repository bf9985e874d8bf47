#pragma once
// The command line as plain data: the completion scripts and the man page are
// made from it, so they list what the parser accepts.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace korvel::cmd {

/// The values --api takes (ChooseApi accepts exactly these).
inline constexpr std::array<std::string_view, 2> kApiKinds{"ollama", "openai"};
/// The shells `completion` writes a script for.
inline constexpr std::array<std::string_view, 3> kShells{"bash", "zsh", "fish"};

struct FlagSpec {
  std::string shortName;  ///< "-h", or ""
  std::string longName;   ///< "--help"
  /// The value's placeholder as the help shows it ("TEXT"); "" for a switch.
  std::string value;
  std::string help;
  /// The only values accepted, when the flag has such a list.
  std::vector<std::string> choices;
  /// Accepted only before any command.
  bool rootOnly = false;
};

struct CommandSpec {
  std::string name;
  std::string summary;
  std::string usage;
  /// The one optional positional argument, "" when there is none.
  std::string argument;
  std::string argumentHelp;
  std::vector<std::string> argumentChoices;
};

struct CliSpec {
  /// The subcommands in the help's order.
  std::vector<CommandSpec> commands;
  /// The root's flags; all but the root-only ones are accepted after a command too.
  std::vector<FlagSpec> flags;
};

/// The description of `root`, the parser built from the command table.
[[nodiscard]] CliSpec Describe(const CLI::App& root);
/// The description of this program's own command line (built in root.cpp).
[[nodiscard]] CliSpec DescribeCommandLine();

}  // namespace korvel::cmd
