#pragma once
// The command line: the parser built from the command table, and the help pages.

#include <string>
#include <vector>

#include "cmd/settings.hpp"
#include "internal/core/error.hpp"

namespace korvel::cmd {

struct Command;

/// What the command line asks for.
struct CommandLine {
  /// The row to run; nullptr when the help or the version was printed instead.
  const Command* command = nullptr;
  FlagValues flags;
  /// The command's positional argument, "" when none was given.
  std::string argument;
  /// The words of a command that takes several.
  std::vector<std::string> arguments;
};

/// Parses `argv` after the program name. --help and --version print their
/// page here; a parse error (an unknown flag, an argument nobody takes) is
/// returned in the parser's words.
[[nodiscard]] core::Result<CommandLine> parseCommandLine(const std::string& version, int argc, char** argv);

/// The root's long description (shows the database path).
[[nodiscard]] std::string longHelp();
/// The help page of one row of the command table, as --help prints it.
[[nodiscard]] std::string helpPage(const Command& command, const std::string& version);

}  // namespace korvel::cmd
