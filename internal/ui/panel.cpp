#include "internal/ui/panel.hpp"
#include "internal/core/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::ui {

std::string RenderPanel(std::string_view text, std::size_t columns) {
  // A tab has no width of its own; as spaces it cannot push the right border out.
  std::string expanded;
  for (char c : text) {
    if (c == '\t') {
      expanded += "    ";
    } else {
      expanded += c;
    }
  }
  // Two borders and two blanks of padding; a terminal too narrow for even one
  // column of text inside gets the box unwrapped.
  constexpr std::size_t kFrameColumns = 4;
  std::vector<std::string_view> lines;
  for (std::string_view line : core::Lines(expanded)) {
    if (columns <= kFrameColumns) {
      lines.push_back(line);
      continue;
    }
    for (std::string_view piece : WrapColumns(line, columns - kFrameColumns)) lines.push_back(piece);
  }
  std::size_t widest = 0;
  for (std::string_view line : lines) widest = std::max(widest, DisplayWidth(line));

  const auto border = [](const std::string& piece) { return Render(Style::kMagenta, piece); };
  std::string rule;
  for (std::size_t i = 0; i < widest + 2; ++i) rule += "─";

  std::string out = border("╭" + rule + "╮");
  for (std::string_view line : lines) {
    out += '\n';
    out += border("│");
    out += ' ';
    out += line;
    out.append(widest - DisplayWidth(line) + 1, ' ');
    out += border("│");
  }
  out += '\n';
  out += border("╰" + rule + "╯");
  return out;
}

void Panel(std::string_view text) {
  const std::size_t columns = ::isatty(STDOUT_FILENO) == 1 ? TerminalColumns(STDOUT_FILENO) : 0;
  std::string out = RenderPanel(text, columns);
  out += '\n';
  Write(out);
}

}  // namespace korvel::ui
