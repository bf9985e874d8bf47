#include "internal/ui/line.hpp"

#include <fcntl.h>

#include "internal/core/os.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/terminal.hpp"

namespace korvel::ui {
namespace {

bool continuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += continuationByte(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

// The bytes of the last character, so that Backspace never splits one.
std::size_t lastCharacterBytes(std::string_view text) {
  std::size_t bytes = 0;
  while (bytes < text.size() && continuationByte(static_cast<unsigned char>(text[text.size() - 1 - bytes]))) ++bytes;
  return bytes < text.size() ? bytes + 1 : bytes;
}

}  // namespace

std::optional<std::string> ReadLine(std::string_view prompt, std::size_t maxCharacters) {
  if (AutoMode()) return std::nullopt;
  const core::Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return std::nullopt;
  const bool redraw = CursorControl();
  std::string line;
  std::optional<std::string> taken;
  bool skipping = false;  // the bytes of a character that was not taken
  {
    const RawMode raw(tty.get());
    if (!raw.active()) return std::nullopt;
    Screen::Get().Draw(prompt, Screen::Row::kQuestion);
    auto show = [&](std::string_view change) {
      // Without cursor control the row cannot be redrawn: what changed is echoed.
      if (redraw) {
        Screen::Get().Draw(std::string(kClearLine) + std::string(prompt) + line, Screen::Row::kQuestion);
      } else {
        Screen::Get().Draw(change, Screen::Row::kQuestion);
      }
    };
    for (;;) {
      const int b = ReadByte(tty.get(), -1);
      if (b == '\r' || b == '\n') {
        taken = line;
        break;
      }
      if (b < 0 || b == 0x03 || b == 0x04) break;
      if (b == 0x1b) {
        if (EscapeKey(tty.get()) == Key::kAbort) break;
        continue;  // an arrow or another sequence: no editing beyond Backspace
      }
      if (b == 0x7f || b == 0x08) {
        if (line.empty()) continue;
        line.resize(line.size() - lastCharacterBytes(line));
        show("\b \b");
        continue;
      }
      const auto byte = static_cast<unsigned char>(b);
      if (!continuationByte(byte)) skipping = byte < 0x20 || characters(line) >= maxCharacters;
      // A character over the limit is not taken, nor any of its bytes.
      if (skipping || (line.empty() && continuationByte(byte))) continue;
      line.push_back(static_cast<char>(byte));
      show(std::string(1, static_cast<char>(byte)));
    }
  }
  Screen::Get().Finish("\n");
  return taken;
}

}  // namespace korvel::ui
