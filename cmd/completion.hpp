#pragma once
// Completion scripts for bash, zsh and fish, made from the command line's description.

#include <optional>
#include <string>
#include <string_view>

#include "cmd/clispec.hpp"

namespace korvel::cmd {

[[nodiscard]] std::string BashCompletion(const CliSpec& cli);
[[nodiscard]] std::string ZshCompletion(const CliSpec& cli);
[[nodiscard]] std::string FishCompletion(const CliSpec& cli);
/// The script for `shell` (one of kShells), nothing for another name.
[[nodiscard]] std::optional<std::string> CompletionScript(const CliSpec& cli, std::string_view shell);

}  // namespace korvel::cmd
