#include "internal/ui/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "internal/core/cleanup.hpp"
#include "internal/core/os.hpp"

namespace korvel::ui {
namespace {

std::atomic<bool> gAutoMode{false};

// How long an ESC waits for the rest of an arrow key before it counts as Esc.
constexpr int kEscapeWaitMs = 50;

}  // namespace

int ReadByte(int fd, int timeoutMs) {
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

Key EscapeKey(int fd) {
  const int next = ReadByte(fd, kEscapeWaitMs);
  if (next == -2) return Key::kAbort;  // a lone Esc
  if (next < 0) return Key::kAbort;
  if (next != '[' && next != 'O') return Key::kNone;
  // Parameters and intermediates up to the final byte (0x40..0x7e).
  for (;;) {
    const int b = ReadByte(fd, kEscapeWaitMs);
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

void SetAutoMode(bool on) { gAutoMode.store(on); }
bool AutoMode() { return gAutoMode.load(); }

bool CursorControl() {
  const std::string term = core::EnvValue("TERM");
  return !term.empty() && term != "dumb";
}

// A redrawn line must fit its row: a wrapped line could not be erased with one clear-line.
std::size_t TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

RawMode::RawMode(int fd) : fd_(fd) {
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

RawMode::~RawMode() {
  if (active_) core::cleanup::LeaveRawMode();
}

KeyPress ReadKey(int fd) {
  const int b = ReadByte(fd, -1);
  switch (b) {
    case -1:
    case -2:
    case 0x03:  // Ctrl+C: raw mode delivers it as a byte
    case 0x04:  // Ctrl+D
      return {Key::kAbort};
    case 0x1b: return {EscapeKey(fd)};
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

}  // namespace korvel::ui
