#pragma once
// The console: styled one-line printers, plain writers, render helpers, the
// commit-message panel, the yes/no question and the spinner.

#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>

namespace korvel::ui {

enum class Style {
  kError,        // red
  kSuccess,      // green
  kSuccessBold,  // green, bold
  kWarn,         // yellow
  kWarnBold,     // yellow, bold
  kMagenta,      // magenta
  kMagentaBold,  // magenta, bold
  kInfo,         // cyan
  kDim,          // faint
  kBold,         // bold
};

/// Every prompt answers yes and every spinner is a plain line. Set once at start-up.
void SetAutoMode(bool on);
[[nodiscard]] bool AutoMode();

/// Whether escape sequences are written (decided once, from stdout and the environment).
[[nodiscard]] bool ColorEnabled();
/// For tests: overrides the colour decision.
void SetColorEnabled(bool on);

/// Looks up an environment variable; "" when unset.
using EnvLookup = std::function<std::string(const std::string&)>;
/// The colour rule: a non-empty NO_COLOR turns colour off; otherwise a non-empty
/// CLICOLOR_FORCE other than "0" turns it on; otherwise colour only on a
/// terminal whose TERM is not "dumb".
[[nodiscard]] bool DecideColor(bool stdoutIsTty, const EnvLookup& env);

/// Outside text (paths, scope names, server texts, git's output) as it may be
/// shown: unchanged when it holds no control character; otherwise in double
/// quotes with \a \b \t \n \v \f \r, octal escapes (\033) for other controls
/// and DEL and for each byte of a C1 control, and \" \\ for quote and backslash,
/// the way git quotes unusual names. Never for text handed to git or gh.
[[nodiscard]] std::string Quote(std::string_view text);
/// Quote applied to each line on its own, for multi-line text shown as lines.
[[nodiscard]] std::string QuoteLines(std::string_view text);

/// `text` in `style` (each line styled on its own), or plain without colour.
[[nodiscard]] std::string Render(Style style, std::string_view text);
/// Width of unstyled text in terminal columns.
[[nodiscard]] std::size_t DisplayWidth(std::string_view text);

/// Writes `text` in `style` plus one line feed to stdout in one write.
void PrintStyled(Style style, std::string_view text);
/// Writes `text` unchanged to stdout in one write.
void Write(std::string_view text);

// Printers: printf-style format; never pass outside text as the format.
template <Style S>
struct Printer {
  template <class... Args>
  void operator()(std::string_view f, const Args&... a) const {
    PrintStyled(S, fmt::sprintf(f, a...));
  }
};
inline constexpr Printer<Style::kError> Errorf;
inline constexpr Printer<Style::kSuccess> Successf;
inline constexpr Printer<Style::kSuccessBold> SuccessBoldf;
inline constexpr Printer<Style::kWarn> Warnf;
inline constexpr Printer<Style::kWarnBold> WarnBoldf;
inline constexpr Printer<Style::kInfo> Infof;
inline constexpr Printer<Style::kMagenta> Magentaf;
inline constexpr Printer<Style::kMagentaBold> MagentaBoldf;
inline constexpr Printer<Style::kDim> Dimf;

/// An empty line.
inline void Println() { Write("\n"); }
/// Values separated by one blank, then a line feed; unstyled.
template <class... Args>
void Println(const Args&... values) {
  std::string line;
  ((line += fmt::format("{}", values), line += ' '), ...);
  line.back() = '\n';
  Write(line);
}
/// printf-style format plus a line feed; unstyled.
template <class... Args>
void Printf(std::string_view f, const Args&... a) {
  Write(fmt::sprintf(std::string(f) + "\n", a...));
}

// Render helpers: return the text styled, print nothing.
[[nodiscard]] inline std::string Bold(std::string_view t) { return Render(Style::kBold, t); }
[[nodiscard]] inline std::string Cyan(std::string_view t) { return Render(Style::kInfo, t); }
[[nodiscard]] inline std::string Green(std::string_view t) { return Render(Style::kSuccess, t); }
[[nodiscard]] inline std::string Yellow(std::string_view t) { return Render(Style::kWarn, t); }
[[nodiscard]] inline std::string Red(std::string_view t) { return Render(Style::kError, t); }

/// The text in a rounded magenta box (padding 1 column left and right), as a string.
/// With `columns` (the terminal's width; 0: unknown), lines too long for a box
/// that wide are wrapped inside it, at blanks where there are any; widths are
/// display columns, so wide characters and emoji count two.
[[nodiscard]] std::string RenderPanel(std::string_view text, std::size_t columns = 0);
/// Writes RenderPanel(text) and a line feed to stdout, wrapped at the width of
/// the terminal stdout is on. `text` is not a format.
void Panel(std::string_view text);

/// Yes/no question on the terminal (drawn on stderr), starting on Yes.
/// Auto mode: yes without asking. Abort (Ctrl+C, Esc) or no terminal: no; the
/// first question without a terminal also prints a warning saying so.
/// The title is never cut: on a narrow terminal the choices get the row below.
/// Without cursor control (TERM dumb or unset) it is one plain line,
/// "title [Y/n] " and the answer, answered with y, n, Enter, Ctrl+C or Esc.
[[nodiscard]] bool Confirm(std::string_view title);

/// The answers of the commit question, in the order they are shown.
enum class CommitAnswer { kYes, kNo, kEdit, kRetry };
/// The commit question: Yes (preset), No, Edit, Retry, on the terminal (drawn
/// on stderr); keys y n e r, Enter, left/right, tab/shift+tab. Auto mode: yes
/// without asking. Abort (Ctrl+C, Esc) or no terminal: no.
[[nodiscard]] CommitAnswer AskCommit(std::string_view title);

/// Runs `action` under a spinner on stderr (action on a second thread) when auto
/// mode is off, stdin and stdout are terminals and the terminal has cursor
/// control; otherwise prints the title faint and runs the action on the calling
/// thread. A line the action prints through this console clears the spinner's
/// row first; the spinner goes on below it. Returns after the action ends.
void Spin(std::string_view title, const std::function<void()>& action);

}  // namespace korvel::ui
