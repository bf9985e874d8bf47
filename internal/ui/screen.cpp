#include "internal/ui/screen.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/core/cleanup.hpp"

namespace korvel::ui {
namespace {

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

}  // namespace

Screen& Screen::Get() {
  static Screen screen;
  return screen;
}

void Screen::Print(std::string_view text) {
  // A thread parked by a signal may hold the screen; the watcher's closing line goes out regardless.
  if (core::cleanup::OnWatcherThread()) {
    writeAll(STDOUT_FILENO, text);
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (frameShown_) {
    // The spinner redraws itself on the row below at its next frame.
    writeAll(STDERR_FILENO, kClearLine);
    frameShown_ = false;
  }
  writeAll(STDOUT_FILENO, text);
}

void Screen::Draw(std::string_view text, Row row) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeAll(STDERR_FILENO, text);
  frameShown_ = row == Row::kSpinner;
  core::cleanup::LineDrawn(true);
}

void Screen::Finish(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeAll(STDERR_FILENO, text);
  frameShown_ = false;
  core::cleanup::LineDrawn(false);
}

void PrintStyled(Style style, std::string_view text) {
  std::string out = Render(style, text);
  out += '\n';
  Write(out);
}

void Write(std::string_view text) { Screen::Get().Print(text); }

}  // namespace korvel::ui
