#include "internal/ui/ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/core/cleanup.hpp"
#include "internal/core/controls.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/core/os.hpp"

namespace korvel::ui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
// Back to column 0 and clear the row: how the question and the spinner redraw in place.
constexpr std::string_view kClearLine = "\r\x1b[2K";

std::atomic<bool> gAutoMode{false};
std::atomic<bool> gNoTerminalWarned{false};

// The spinner's row and the lines the spinner's action prints share one
// screen: whoever writes takes this lock, and a line printed while the row
// shows a frame clears it first, so the frame never prefixes the line.
std::mutex gScreen;
bool gSpinnerShown = false;  // guarded by gScreen

std::atomic<bool>& colorFlag() {
  // Decided on first use, from the process as it was started.
  static std::atomic<bool> flag{DecideColor(::isatty(STDOUT_FILENO) == 1, core::EnvValue)};
  return flag;
}

std::string_view sgr(Style style) {
  switch (style) {
    case Style::kError: return "\x1b[31m";
    case Style::kSuccess: return "\x1b[32m";
    case Style::kSuccessBold: return "\x1b[1;32m";
    case Style::kWarn: return "\x1b[33m";
    case Style::kWarnBold: return "\x1b[1;33m";
    case Style::kMagenta: return "\x1b[35m";
    case Style::kMagentaBold: return "\x1b[1;35m";
    case Style::kInfo: return "\x1b[36m";
    case Style::kDim: return "\x1b[2m";
    case Style::kBold: return "\x1b[1m";
  }
  return "";
}

// Whole buffer to `fd`; partial writes and EINTR are retried, other failures dropped.
// Once a signal is being handled, nothing more is written but the watcher's own lines.
void writeAll(int fd, std::string_view data) {
  core::cleanup::ParkIfStopping();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nobody reads us any more: stop the run as a signal would.
      if (errno == EPIPE) core::cleanup::OutputClosed();
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Cursor control (back to column 0, clear the row) needs a terminal type
// that has it; "dumb" and no type at all get plain lines. Read at each use: the
// environment is the process's own.
bool cursorControl() {
  const std::string term = core::EnvValue("TERM");
  return !term.empty() && term != "dumb";
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The longest prefix of `text` that fits in `columns`, cut at a code point boundary.
std::string_view fitColumns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
    utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    std::size_t width = 1;
    if (len <= 0) {
      len = 1;
    } else {
      width = static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)));
    }
    if (used + width > columns) break;
    used += width;
    pos += static_cast<std::size_t>(len);
  }
  return text.substr(0, pos);
}

// `line` cut into rows of at most `width` display columns: at the last blank
// that fits where there is one (the blanks at the cut are dropped), else
// mid-word. A character wider than `width` still gets a row of its own.
std::vector<std::string_view> wrapColumns(std::string_view line, std::size_t width) {
  std::vector<std::string_view> rows;
  while (DisplayWidth(line) > width) {
    std::string_view row = fitColumns(line, width);
    if (row.empty()) {
      utf8proc_int32_t cp = 0;
      const utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data()),
                                                    static_cast<utf8proc_ssize_t>(line.size()), &cp);
      row = line.substr(0, len > 0 ? static_cast<std::size_t>(len) : 1);
    } else if (line[row.size()] != ' ') {
      const std::size_t blank = row.rfind(' ');
      if (blank != std::string_view::npos && row.find_first_not_of(' ') < blank) row = row.substr(0, blank);
    }
    line.remove_prefix(row.size());
    while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
    rows.push_back(row);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  if (!line.empty() || rows.empty()) rows.push_back(line);
  return rows;
}

// Room for a redrawn line on the terminal behind `fd`: a wrapped line could not
// be erased with one clear-line. 0 when the width is unknown.
std::size_t terminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string fitLine(std::string_view text, int fd, std::size_t reserved) {
  const std::size_t columns = terminalColumns(fd);
  if (columns == 0) return std::string(text);
  if (columns <= reserved) return "";
  return std::string(fitColumns(text, columns - reserved - 1));
}

// ---- the yes/no question ----

// Raw mode for as long as it lives; the saved settings come back on every way out.
class RawMode : core::NonCopyable {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Output processing stays on: the action of a later spinner and git still
    // write plain "\n". Keys typed before the question appeared are dropped, so a
    // stray Enter cannot answer it. A signal puts the saved settings back.
    active_ = core::cleanup::EnterRawMode(fd_, saved_, raw);
  }
  ~RawMode() {
    if (active_) core::cleanup::LeaveRawMode();
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class Key { kNone, kAccept, kLetter, kLeft, kRight, kNext, kPrevious, kAbort };

struct KeyPress {
  Key key = Key::kNone;
  char letter = 0;  ///< lower-case, for Key::kLetter
};

// One byte, or -1 at end of input or on a read error; waits at most `timeoutMs`
// (negative: forever), -2 when nothing came in time.
int readByte(int fd, int timeoutMs) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return -2;
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -1;
  }
}

// How long an ESC waits for the rest of an arrow key before it counts as Esc.
constexpr int kEscapeWaitMs = 50;

Key escapeSequence(int fd) {
  const int next = readByte(fd, kEscapeWaitMs);
  if (next == -2) return Key::kAbort;  // a lone Esc
  if (next < 0) return Key::kAbort;
  if (next != '[' && next != 'O') return Key::kNone;
  // Parameters and intermediates up to the final byte (0x40..0x7e).
  for (;;) {
    const int b = readByte(fd, kEscapeWaitMs);
    if (b < 0) return Key::kNone;
    if (b >= 0x40 && b <= 0x7e) {
      switch (b) {
        case 'C': return Key::kRight;
        case 'D': return Key::kLeft;
        case 'Z': return Key::kPrevious;  // shift+tab
        default: return Key::kNone;
      }
    }
  }
}

KeyPress readKey(int fd) {
  const int b = readByte(fd, -1);
  switch (b) {
    case -1:
    case -2:
    case 0x03:  // Ctrl+C: raw mode delivers it as a byte
    case 0x04:  // Ctrl+D
      return {Key::kAbort};
    case 0x1b: return {escapeSequence(fd)};
    case '\r':
    case '\n': return {Key::kAccept};
    case 'h': return {Key::kLeft};
    case 'l': return {Key::kRight};
    case '\t': return {Key::kNext};
    default: break;
  }
  if (b >= 'A' && b <= 'Z') return {Key::kLetter, static_cast<char>(b - 'A' + 'a')};
  if (b >= 'a' && b <= 'z') return {Key::kLetter, static_cast<char>(b)};
  return {Key::kNone};
}

std::string choice(std::string_view label, bool selected, bool color) {
  if (color) {
    return selected ? std::string("\x1b[1;7m ").append(label).append(" ").append(kReset)
                    : std::string(" ").append(label).append(" ");
  }
  return selected ? std::string("[").append(label).append("]") : std::string(" ").append(label).append(" ");
}

/// One answer of a question: its label and the key that picks it at once.
struct Answer {
  std::string_view label;
  char shortcut;
};

constexpr std::array<Answer, 2> kYesNo = {{{"Yes", 'y'}, {"No", 'n'}}};
constexpr std::array<Answer, 4> kCommitAnswers = {{{"Yes", 'y'}, {"No", 'n'}, {"Edit", 'e'}, {"Retry", 'r'}}};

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
  if (!cursorControl()) return Layout::kPlain;
  const std::size_t columns = terminalColumns(STDERR_FILENO);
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

// "[Y/n]", "[Y/n/e/r]": the shortcuts, the preset one in capitals.
std::string plainHint(std::span<const Answer> answers) {
  std::string hint = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) hint += '/';
    hint += i == 0 ? static_cast<char>(answers[i].shortcut - 'a' + 'A') : answers[i].shortcut;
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
  writeAll(STDERR_FILENO, line);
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
  writeAll(STDERR_FILENO, line);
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

/// The index of the answer taken, starting on the first; nothing when the
/// question is aborted or cannot be shown.
std::optional<std::size_t> ask(std::string_view title, std::span<const Answer> answers) {
  const core::Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    warnNoTerminal();
    return std::nullopt;
  }
  const Layout layout = questionLayout(title, answers);
  const bool color = ColorEnabled() && layout != Layout::kPlain;
  std::size_t selected = 0;
  std::optional<std::size_t> taken;
  bool answered = false;
  {
    RawMode raw(tty.get());
    if (!raw.active()) {
      warnNoTerminal();
      return std::nullopt;
    }
    if (layout == Layout::kPlain) {
      writeAll(STDERR_FILENO, std::string(title) + " " + plainHint(answers) + " ");
    } else {
      if (layout == Layout::kTwoRows) writeAll(STDERR_FILENO, std::string(title) + "\n");
      drawQuestion(title, answers, selected, color, layout);
    }
    core::cleanup::LineDrawn(true);
    while (!answered) {
      const KeyPress press = readKey(tty.get());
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
  core::cleanup::LineDrawn(false);
  return taken;
}

// ---- the spinner ----

constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kFrameInterval = std::chrono::milliseconds(90);

// Joins the action's thread however the animation ends, so Spin never returns
// (or unwinds) while the action still runs.
class Joiner : core::NonCopyable {
 public:
  explicit Joiner(std::thread& t) : t_(t) {}
  ~Joiner() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread& t_;
};

}  // namespace

void SetAutoMode(bool on) { gAutoMode.store(on); }
bool AutoMode() { return gAutoMode.load(); }

bool DecideColor(bool stdoutIsTty, const EnvLookup& env) {
  if (!env("NO_COLOR").empty()) return false;
  const std::string force = env("CLICOLOR_FORCE");
  if (!force.empty() && force != "0") return true;
  return stdoutIsTty && env("TERM") != "dumb";
}

bool ColorEnabled() { return colorFlag().load(); }
void SetColorEnabled(bool on) { colorFlag().store(on); }

std::string Quote(std::string_view text) {
  if (!core::HasControl(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  out.push_back('"');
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
  for (;;) {
    const std::size_t end = text.find('\n');
    out += Quote(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out.push_back('\n');
    text.remove_prefix(end + 1);
  }
}

std::string Render(Style style, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  const std::string_view code = sgr(style);
  std::string out;
  out.reserve(text.size() + 16);
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (!first) out += '\n';
    first = false;
    if (line.empty()) continue;
    out += code;
    out += line;
    out += kReset;
  }
  return out;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
    const utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (len <= 0) {
      // A stray byte shows as one replacement character.
      width += 1;
      pos += 1;
      continue;
    }
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)));
    pos += static_cast<std::size_t>(len);
  }
  return width;
}

void PrintStyled(Style style, std::string_view text) {
  std::string out = Render(style, text);
  out += '\n';
  Write(out);
}

void Write(std::string_view text) {
  // A thread parked by a signal may hold the screen; the watcher's closing line goes out regardless.
  if (core::cleanup::OnWatcherThread()) {
    writeAll(STDOUT_FILENO, text);
    return;
  }
  const std::lock_guard<std::mutex> lock(gScreen);
  if (gSpinnerShown) {
    // The spinner redraws itself on the row below at its next frame.
    writeAll(STDERR_FILENO, kClearLine);
    gSpinnerShown = false;
  }
  writeAll(STDOUT_FILENO, text);
}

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
  for (std::string_view line : splitLines(expanded)) {
    if (columns <= kFrameColumns) {
      lines.push_back(line);
      continue;
    }
    for (std::string_view piece : wrapColumns(line, columns - kFrameColumns)) lines.push_back(piece);
  }
  std::size_t widest = 0;
  for (std::string_view line : lines) widest = std::max(widest, DisplayWidth(line));

  const bool color = ColorEnabled();
  auto border = [color](std::string piece) {
    return color ? std::string(sgr(Style::kMagenta)) + piece + std::string(kReset) : piece;
  };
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
  const std::size_t columns = ::isatty(STDOUT_FILENO) == 1 ? terminalColumns(STDOUT_FILENO) : 0;
  std::string out = RenderPanel(text, columns);
  out += '\n';
  Write(out);
}

bool Confirm(std::string_view title) {
  if (AutoMode()) return true;
  return ask(title, kYesNo) == std::optional<std::size_t>(0);
}

CommitAnswer AskCommit(std::string_view title) {
  if (AutoMode()) return CommitAnswer::kYes;
  const std::optional<std::size_t> taken = ask(title, kCommitAnswers);
  if (!taken) return CommitAnswer::kNo;
  static constexpr std::array<CommitAnswer, 4> kByIndex = {CommitAnswer::kYes, CommitAnswer::kNo, CommitAnswer::kEdit,
                                                           CommitAnswer::kRetry};
  return kByIndex[*taken];
}

void Spin(std::string_view title, const std::function<void()>& action) {
  if (AutoMode() || ::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1 || !cursorControl()) {
    Dimf("%s", std::string(title));
    action();
    return;
  }
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker;
  try {
    worker = std::thread([&action, &finished] {
      try {
        action();
        finished.set_value();
      } catch (...) {
        finished.set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error&) {
    // No second thread: the action still runs, just without the animation.
    action();
    return;
  }
  {
    Joiner joiner(worker);
    const bool color = ColorEnabled();
    const std::string fitted = fitLine(title, STDERR_FILENO, 2);
    for (std::size_t frame = 0;; ++frame) {
      std::string line(kClearLine);
      const std::string_view glyph = kFrames[frame % kFrames.size()];
      line += color ? Render(Style::kMagenta, glyph) : std::string(glyph);
      line += ' ';
      line += fitted;
      {
        const std::lock_guard<std::mutex> lock(gScreen);
        writeAll(STDERR_FILENO, line);
        gSpinnerShown = true;
        core::cleanup::LineDrawn(true);
      }
      if (done.wait_for(kFrameInterval) == std::future_status::ready) break;
    }
    const std::lock_guard<std::mutex> lock(gScreen);
    writeAll(STDERR_FILENO, kClearLine);
    gSpinnerShown = false;
    core::cleanup::LineDrawn(false);
  }
  done.get();  // an exception of the action surfaces here, as without a spinner
}

}  // namespace korvel::ui
