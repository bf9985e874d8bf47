#pragma once
// Editing a proposed commit message in the user's own editor.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// What the editor is given: the message, a blank line, then `#` lines naming
/// the group (`shown`) and its files. File names are quoted as everywhere
/// (control characters escaped), so no name can end a comment line early.
[[nodiscard]] std::string editTemplate(std::string_view message, std::string_view shown,
                                       const std::vector<std::string>& files);

/// The message in an edited text as `git commit -F` stores it after git's
/// clean-up, body and all: control characters removed (line feeds and tabs
/// stay), lines starting with `#` dropped, trailing blanks cut from every
/// line, runs of blank lines made one, blank lines at both ends dropped; no
/// line feed at the end. "" when nothing is left.
[[nodiscard]] std::string editedMessage(std::string_view text);

/// Opens editTemplate(...) in the editor `git commit -e` would use, run by
/// `sh -c` on the terminal while SIGINT and SIGQUIT are ignored here, and
/// returns editedMessage of the result. Error (the message stays as it was)
/// when there is no editor or terminal, or the editor fails.
[[nodiscard]] core::Result<std::string> editMessage(std::string_view message, std::string_view shown,
                                                    const std::vector<std::string>& files);

/// Opens `text` in that editor the same way, in a private file named
/// `fileName`, and returns the file's bytes as the editor left them. Error
/// when there is no editor or terminal, or the editor fails.
[[nodiscard]] core::Result<std::string> editText(std::string_view text, std::string_view fileName);

}  // namespace korvel::cmd
