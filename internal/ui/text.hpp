#pragma once
// Text as the terminal shows it: widths in display columns, cutting and
// wrapping at code point boundaries, and the quoting of outside text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ui {

/// Width of unstyled text in terminal columns: wide characters and emoji count
/// two, combining marks none, a stray byte (no UTF-8) one.
[[nodiscard]] std::size_t DisplayWidth(std::string_view text);
/// The longest prefix of `text` that fits in `columns`, cut at a code point boundary.
[[nodiscard]] std::string_view FitColumns(std::string_view text, std::size_t columns);
/// `line` cut into rows of at most `width` display columns: at the last blank
/// that fits where there is one (the blanks at the cut are dropped), else
/// mid-word. A character wider than `width` still gets a row of its own.
[[nodiscard]] std::vector<std::string_view> WrapColumns(std::string_view line, std::size_t width);

/// Outside text (paths, scope names, server texts, git's output) as it may be
/// shown: unchanged when it holds no control character; otherwise in double
/// quotes with \a \b \t \n \v \f \r, octal escapes (\033) for other controls
/// and DEL and for each byte of a C1 control, and \" \\ for quote and backslash,
/// the way git quotes unusual names. Never for text handed to git or gh.
[[nodiscard]] std::string Quote(std::string_view text);
/// Quote applied to each line on its own, for multi-line text shown as lines.
[[nodiscard]] std::string QuoteLines(std::string_view text);

}  // namespace korvel::ui
