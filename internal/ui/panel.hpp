#pragma once
// The commit-message panel: text in a rounded magenta box.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::ui {

/// The text in a rounded magenta box (padding 1 column left and right), as a string.
/// With `columns` (the terminal's width; 0: unknown), lines too long for a box
/// that wide are wrapped inside it, at blanks where there are any; widths are
/// display columns, so wide characters and emoji count two.
[[nodiscard]] std::string RenderPanel(std::string_view text, std::size_t columns = 0);
/// Writes RenderPanel(text) and a line feed to stdout, wrapped at the width of
/// the terminal stdout is on. `text` is not a format.
void Panel(std::string_view text);

}  // namespace korvel::ui
