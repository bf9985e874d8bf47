#pragma once
// The man page gh-korvel(1), made from the command line's description and the README.

#include <string>
#include <string_view>

#include "cmd/clispec.hpp"
#include "internal/core/error.hpp"

namespace korvel::cmd {

/// The page in roff (man macros). From `readme` it takes the opening
/// description, the table of environment variables and the exit status; an
/// error names a part it cannot find there. `date` is YYYY-MM-DD.
[[nodiscard]] core::Result<std::string> ManPage(const CliSpec& cli, std::string_view readme, std::string_view version,
                                                std::string_view date);

/// `markdown` (one line or paragraph of inline Markdown) as roff text: code
/// spans bold, links as their text, roff's special characters escaped, and
/// every character beyond ASCII as a \[uXXXX] escape.
[[nodiscard]] std::string RoffText(std::string_view markdown);

}  // namespace korvel::cmd
