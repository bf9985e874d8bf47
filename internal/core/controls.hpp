#pragma once
// Control characters: the bytes a terminal obeys instead of showing.

#include <cstddef>
#include <string_view>

namespace korvel::core {

/// Length of the control character starting at text[at]: 1 for a C0 control
/// (NUL to 0x1F, line feed and tab included) or DEL, 2 for a C1 control
/// (U+0080 to U+009F as UTF-8), 0 for anything else.
[[nodiscard]] constexpr std::size_t ControlLength(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

/// Whether `text` holds any control character in ControlLength's sense.
[[nodiscard]] constexpr bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ControlLength(text, i) != 0) return true;
  }
  return false;
}

}  // namespace korvel::core
