#pragma once
// The terminal itself: whether it may be used at all (auto mode), what it can
// do (cursor control, width), raw mode and the keys read in it.

#include <termios.h>

#include <cstddef>

#include "internal/core/noncopyable.hpp"

namespace korvel::ui {

/// Every prompt answers yes and every spinner is a plain line. Set once at start-up.
void SetAutoMode(bool on);
[[nodiscard]] bool AutoMode();

/// Whether the terminal can go back to column 0 and clear a row: not for TERM
/// "dumb" or no TERM at all, which get plain lines. Read at each call.
[[nodiscard]] bool CursorControl();
/// Columns of the terminal behind `fd`; 0 when unknown (no terminal).
[[nodiscard]] std::size_t TerminalColumns(int fd);

/// Raw mode on terminal `fd` for as long as it lives; the saved settings come
/// back on every way out, a signal included.
class RawMode : core::NonCopyable {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  /// false when the terminal refused raw mode.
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

/// One byte from `fd`, or -1 at end of input or on a read error; waits at
/// most `timeoutMs` (negative: forever), -2 when nothing came in time.
[[nodiscard]] int ReadByte(int fd, int timeoutMs);
/// After an ESC byte in raw mode: kAbort for a lone Esc, the arrow or
/// shift+tab a sequence stands for, kNone for any other sequence (read whole).
[[nodiscard]] Key EscapeKey(int fd);

/// The next key typed on `fd` in raw mode: Enter accepts; h/l and the arrows
/// move; tab and shift+tab go to the next and previous choice; Ctrl+C, Ctrl+D,
/// Esc and the end of input abort; letters come lower-case. Waits for it.
[[nodiscard]] KeyPress ReadKey(int fd);

}  // namespace korvel::ui
