#include "internal/ui/question.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "internal/core/os.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::ui {
namespace {

std::atomic<bool> gNoTerminalWarned{false};

/// One answer of a question: how it is shown, the key that takes it at once,
/// and what taking it means.
struct Answer {
  std::string_view label;
  char shortcut;
  CommitAnswer answer;
};

constexpr std::array<Answer, 2> kYesNo = {{{"Yes", 'y', CommitAnswer::kYes}, {"No", 'n', CommitAnswer::kNo}}};
constexpr std::array<Answer, 4> kCommitAnswers = {{{"Yes", 'y', CommitAnswer::kYes},
                                                   {"No", 'n', CommitAnswer::kNo},
                                                   {"Edit", 'e', CommitAnswer::kEdit},
                                                   {"Retry", 'r', CommitAnswer::kRetry}}};

std::string choice(std::string_view label, bool selected, bool color) {
  if (color) {
    return selected ? std::string("\x1b[1;7m ").append(label).append(" ").append(kReset)
                    : std::string(" ").append(label).append(" ");
  }
  return selected ? std::string("[").append(label).append("]") : std::string(" ").append(label).append(" ");
}

// "title  [Yes]   No ": each choice takes two blanks, its label and two columns.
std::size_t choicesColumns(std::span<const Answer> answers) {
  std::size_t columns = 0;
  for (const Answer& answer : answers) columns += answer.label.size() + 4;
  return columns;
}

/// How the question is laid out on the terminal behind stderr.
enum class Layout {
  kOneRow,   ///< title and choices on one row, redrawn whole
  kTwoRows,  ///< the title alone (never cut), the choices redrawn on the row below
  kPlain,    ///< no cursor control: "title [Y/n] ", then the answer, no redrawing
};

Layout questionLayout(std::string_view title, std::span<const Answer> answers) {
  if (!CursorControl()) return Layout::kPlain;
  const std::size_t columns = TerminalColumns(STDERR_FILENO);
  // One column spare: a row filled to the last column wraps on some terminals.
  if (columns == 0 || DisplayWidth(title) + choicesColumns(answers) < columns) return Layout::kOneRow;
  return Layout::kTwoRows;
}

std::string choices(std::span<const Answer> answers, std::size_t selected, bool color) {
  std::string line;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) line += "  ";
    line += choice(answers[i].label, i == selected, color);
  }
  return line;
}

// "[Y/n]", "[Y/n/e/r]", "[y/n/e/R]": the shortcuts, the preset one in capitals.
std::string plainHint(std::span<const Answer> answers, std::size_t preset) {
  std::string hint = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) hint += '/';
    hint += i == preset ? static_cast<char>(answers[i].shortcut - 'a' + 'A') : answers[i].shortcut;
  }
  return hint + "]";
}

void drawQuestion(std::string_view title, std::span<const Answer> answers, std::size_t selected, bool color,
                  Layout layout) {
  std::string line(kClearLine);
  if (layout == Layout::kOneRow) {
    line += title;
    line += "  ";
  }
  line += choices(answers, selected, color);
  Screen::Get().Draw(line, Screen::Row::kQuestion);
}

void drawAnswer(std::string_view title, std::string_view answer, bool color, Layout layout) {
  std::string line;
  if (layout == Layout::kOneRow) {
    line = std::string(kClearLine) + std::string(title) + " ";
  } else if (layout == Layout::kTwoRows) {
    line = kClearLine;
  }
  line += color ? Render(Style::kBold, answer) : std::string(answer);
  line += '\n';
  Screen::Get().Finish(line);
}

/// Said once, at the first question that has no terminal to be asked on.
void warnNoTerminal() {
  if (gNoTerminalWarned.exchange(true)) return;
  PrintStyled(Style::kWarn,
              "No terminal to ask on: every question is answered no, so nothing is committed without --auto");
}

/// One key at a question: moves `selected`, or answers it (true; `taken` is
/// the answer, empty when the question was aborted).
bool applyKey(const KeyPress& press, std::span<const Answer> answers, std::size_t& selected,
              std::optional<std::size_t>& taken) {
  const std::size_t count = answers.size();
  switch (press.key) {
    case Key::kNone: return false;
    case Key::kAccept: taken = selected; return true;
    case Key::kLetter:
      for (std::size_t i = 0; i < count; ++i) {
        if (answers[i].shortcut == press.letter) {
          taken = i;
          return true;
        }
      }
      return false;
    case Key::kLeft: selected = selected == 0 ? 0 : selected - 1; return false;
    case Key::kRight: selected = std::min(selected + 1, count - 1); return false;
    case Key::kNext: selected = (selected + 1) % count; return false;
    case Key::kPrevious: selected = (selected + count - 1) % count; return false;
    case Key::kAbort: return true;
  }
  return false;
}

/// The answer taken, starting on the one that means `preset`; nothing when
/// the question is aborted or cannot be shown.
std::optional<CommitAnswer> ask(std::string_view title, std::span<const Answer> answers, CommitAnswer preset) {
  const core::Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    warnNoTerminal();
    return std::nullopt;
  }
  const Layout layout = questionLayout(title, answers);
  const bool color = ColorEnabled() && layout != Layout::kPlain;
  std::size_t selected = 0;
  while (selected + 1 < answers.size() && answers[selected].answer != preset) ++selected;
  const std::size_t start = selected;
  std::optional<std::size_t> taken;
  bool answered = false;
  {
    RawMode raw(tty.get());
    if (!raw.active()) {
      warnNoTerminal();
      return std::nullopt;
    }
    if (layout == Layout::kPlain) {
      Screen::Get().Draw(std::string(title) + " " + plainHint(answers, start) + " ", Screen::Row::kQuestion);
    } else {
      if (layout == Layout::kTwoRows) Screen::Get().Draw(std::string(title) + "\n", Screen::Row::kQuestion);
      drawQuestion(title, answers, selected, color, layout);
    }
    while (!answered) {
      const KeyPress press = ReadKey(tty.get());
      const bool moves =
          press.key == Key::kLeft || press.key == Key::kRight || press.key == Key::kNext || press.key == Key::kPrevious;
      // Without redrawing, a moved selection could not be seen: only answers count.
      if (layout == Layout::kPlain && moves) continue;
      const std::size_t before = selected;
      answered = applyKey(press, answers, selected, taken);
      if (!answered && selected != before) drawQuestion(title, answers, selected, color, layout);
    }
  }
  // An aborted question shows as the last answer of a yes/no pair: No.
  drawAnswer(title, taken ? answers[*taken].label : std::string_view("No"), color, layout);
  if (!taken) return std::nullopt;
  return answers[*taken].answer;
}

}  // namespace

bool Confirm(std::string_view title) {
  if (AutoMode()) return true;
  return ask(title, kYesNo, CommitAnswer::kYes) == CommitAnswer::kYes;
}

CommitAnswer AskCommit(std::string_view title, CommitAnswer preset) {
  if (AutoMode()) return CommitAnswer::kYes;
  return ask(title, kCommitAnswers, preset).value_or(CommitAnswer::kNo);
}

bool AsksUser() {
  if (AutoMode()) return false;
  const core::Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  return tty.valid();
}

}  // namespace korvel::ui
