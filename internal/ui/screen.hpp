#pragma once
// The screen the printers share with the question and the spinner, and the
// printers: styled one-line printers and plain writers to stdout.

#include <fmt/printf.h>

#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/noncopyable.hpp"
#include "internal/ui/style.hpp"

namespace korvel::ui {

/// Back to column 0 and clear the row: how the question and the spinner redraw in place.
inline constexpr std::string_view kClearLine = "\r\x1b[2K";

/// The one screen of the process: stdout, where the printers write, and the
/// row on stderr that the question or the spinner draws in place. It tells the
/// cleanup registry while a row is drawn, so a signal clears it.
///
/// Threads: Print may be called from any thread (the spinner's action prints
/// while the calling thread animates). Draw and Finish belong to the thread
/// that shows the row, the one that asks the question or runs Spin. Every call
/// holds the screen's mutex for its whole write, so a printed line and a frame
/// never interleave, and whether a frame is shown is only read or changed
/// under it. The signal watcher prints without the mutex: a thread parked by
/// the signal may be holding it.
class Screen : core::NonCopyable {
 public:
  /// What is drawn on the row.
  enum class Row {
    kQuestion,  ///< stays until answered; nothing prints meanwhile
    kSpinner,   ///< a frame; a printed line clears it, the next frame goes on below
  };

  [[nodiscard]] static Screen& Get();

  /// `text` unchanged to stdout in one write, after clearing a spinner frame.
  void Print(std::string_view text);
  /// `text` to stderr: the row, or part of it, drawn in place.
  void Draw(std::string_view text, Row row);
  /// `text` to stderr as the last of the row (an answer, a clear-line): the row
  /// is no longer drawn.
  void Finish(std::string_view text);

 private:
  Screen() = default;

  std::mutex mutex_;
  bool frameShown_ = false;  // guarded by mutex_
};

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

}  // namespace korvel::ui
