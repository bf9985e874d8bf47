#include "internal/ui/spinner.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "internal/core/noncopyable.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::ui {
namespace {

constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kFrameInterval = std::chrono::milliseconds(90);

// The title cut to the row of the terminal behind `fd`, `reserved` columns and
// one spare left free (a full row wraps on some terminals); whole when the width is unknown.
std::string fitLine(std::string_view text, int fd, std::size_t reserved) {
  const std::size_t columns = TerminalColumns(fd);
  if (columns == 0) return std::string(text);
  if (columns <= reserved) return "";
  return std::string(FitColumns(text, columns - reserved - 1));
}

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

void Spin(std::string_view title, const std::function<void()>& action) {
  if (AutoMode() || ::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1 || !CursorControl()) {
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
    Screen& screen = Screen::Get();
    const bool color = ColorEnabled();
    const std::string fitted = fitLine(title, STDERR_FILENO, 2);
    for (std::size_t frame = 0;; ++frame) {
      std::string line(kClearLine);
      const std::string_view glyph = kFrames[frame % kFrames.size()];
      line += color ? Render(Style::kMagenta, glyph) : std::string(glyph);
      line += ' ';
      line += fitted;
      screen.Draw(line, Screen::Row::kSpinner);
      if (done.wait_for(kFrameInterval) == std::future_status::ready) break;
    }
    screen.Finish(kClearLine);
  }
  done.get();  // an exception of the action surfaces here, as without a spinner
}

}  // namespace korvel::ui
