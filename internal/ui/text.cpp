/*
 * Measures, cuts and wraps UTF-8 text by display columns, and escapes control characters so they
 * show as text. The width functions return counts or views into the caller's text, which must
 * outlive those views; the quoting functions build new strings.
 */
#include "internal/ui/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <limits>

#include "internal/core/controls.hpp"
#include "internal/core/lines.hpp"

namespace korvel::ui {
namespace {

struct Span {
  std::size_t bytes = 0;
  std::size_t columns = 0;
};

// The code point `text` starts with. A stray byte is one byte wide and shows
// as one replacement character.
Span firstCodePoint(std::string_view text) {
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                static_cast<utf8proc_ssize_t>(text.size()), &cp);
  // Reporting at least one byte keeps the walks moving past invalid input. `text` must not be
  // empty, as that would report a byte too.
  if (len <= 0) return {1, 1};
  return {static_cast<std::size_t>(len), static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)))};
}

// The longest prefix of `text` no wider than `columns`: every width and cut
// of this file comes from this one walk over the code points.
Span fittingPrefix(std::string_view text, std::size_t columns) {
  Span fit;
  while (fit.bytes < text.size()) {
    const Span next = firstCodePoint(text.substr(fit.bytes));
    // A zero-width code point still fits a full row, so a combining mark stays with its base
    // character.
    if (fit.columns + next.columns > columns) break;
    fit.bytes += next.bytes;
    fit.columns += next.columns;
  }
  return fit;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  return fittingPrefix(text, std::numeric_limits<std::size_t>::max()).columns;
}

std::string_view FitColumns(std::string_view text, std::size_t columns) {
  return text.substr(0, fittingPrefix(text, columns).bytes);
}

// At width 8, "hello world" first fits "hello wo"; the next byte is 'r', so the row is cut back to
// the blank at 5, giving "hello" and "world".
std::vector<std::string_view> WrapColumns(std::string_view line, std::size_t width) {
  std::vector<std::string_view> rows;
  while (DisplayWidth(line) > width) {
    std::string_view row = FitColumns(line, width);
    if (row.empty()) {
      // Width 0, or a two-column character at width 1: one code point is taken although it is too
      // wide, or the loop would never end.
      row = line.substr(0, firstCodePoint(line).bytes);
    } else if (line[row.size()] != ' ') {
      const std::size_t blank = row.rfind(' ');
      // Blanks that only indent the row are no place to break: the word is cut instead, which
      // avoids an empty row.
      if (blank != std::string_view::npos && row.find_first_not_of(' ') < blank) row = row.substr(0, blank);
    }
    line.remove_prefix(row.size());
    while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
    rows.push_back(row);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  // An empty line still yields one row, but blanks dropped at the end add none.
  if (!line.empty() || rows.empty()) rows.push_back(line);
  return rows;
}

std::string Quote(std::string_view text) {
  // Quotes and backslashes alone do not cause quoting; they are escaped only once a control
  // character is present.
  if (!core::HasControl(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  out.push_back('"');
  // Always three digits, so a digit that follows cannot be read as part of the escape: 0x1b
  // becomes \033.
  const auto octal = [&out](unsigned char byte) {
    out.push_back('\\');
    out.push_back(static_cast<char>('0' + (byte >> 6)));
    out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (byte & 7)));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::size_t control = core::ControlLength(text, i);
    if (control == 2) {
      octal(static_cast<unsigned char>(text[i]));
      // The increment consumes the second byte of a two-byte control.
      octal(static_cast<unsigned char>(text[++i]));
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (control == 1) {
          octal(static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  // Splitting first keeps line feeds as line breaks; only lines holding a control character gain
  // quotes.
  for (const std::string_view line : core::Lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out += Quote(line);
  }
  return out;
}

}  // namespace korvel::ui
