#pragma once
// Byte-level text helpers shared by the layers: hex digits, ASCII case folding,
// byte order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

enum class HexCase { kLower, kUpper };

/// Two hex digits for `byte`, appended to `out`.
void AppendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);
/// Two hex digits per byte of `bytes`.
[[nodiscard]] std::string Hex(const unsigned char* bytes, std::size_t size, HexCase letters = HexCase::kLower);

/// `text` with ASCII letters in lower case; every other byte as it is (no locale).
[[nodiscard]] std::string AsciiLower(std::string_view text);

/// Equal when only ASCII letters differ in case; every other byte must match exactly.
[[nodiscard]] bool EqualsIgnoringCase(std::string_view a, std::string_view b);

/// The pieces of `text` between `separator`s, empty ones left out; no other byte is touched.
[[nodiscard]] std::vector<std::string> SplitNonEmpty(std::string_view text, char separator);

/// Byte order (unsigned bytes, so upper-case before lower-case and UTF-8 after
/// ASCII), whatever the signedness of char: the order every name list is shown in.
[[nodiscard]] bool ByteLess(std::string_view a, std::string_view b);

/// `n` with its digits in groups of three: "8,192".
[[nodiscard]] std::string GroupedNumber(std::size_t n);
/// `text` as one single-quoted word of a POSIX shell ('\'' for each quote).
[[nodiscard]] std::string ShellQuoted(std::string_view text);

}  // namespace korvel::core
