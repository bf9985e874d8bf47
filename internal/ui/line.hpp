#pragma once
// One line of text typed at the terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::ui {

/// Asks for one line on the terminal (drawn on stderr after `prompt`), at
/// most `maxCharacters` characters: what is typed beyond is not taken.
/// Backspace removes the last character; Enter ends the line ("" when
/// nothing was typed). Esc, Ctrl+C or Ctrl+D, the end of input, no terminal
/// or auto mode: nothing. Control characters typed or pasted are dropped.
[[nodiscard]] std::optional<std::string> ReadLine(std::string_view prompt, std::size_t maxCharacters);

}  // namespace korvel::ui
