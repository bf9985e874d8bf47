/*
 * Stateless helpers that work byte by byte without consulting the locale; case folding changes
 * only A to Z, so UTF-8 sequences pass through whole.
 */
#include "internal/core/text.hpp"

#include <algorithm>

namespace korvel::core {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void AppendHex(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  // High nibble first: 0x2F gives "2", then "f" or "F".
  out += digits[byte >> 4U];
  out += digits[byte & 0x0FU];
}

std::string Hex(const unsigned char* bytes, std::size_t size, HexCase letters) {
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) AppendHex(hex, bytes[i], letters);
  return hex;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = asciiLower(c);
  return lower;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::vector<std::string> SplitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    // A separator at position 0 means an empty piece; with npos, substr takes the whole rest.
    // "a,,b" gives "a" and "b".
    if (end != 0) pieces.emplace_back(text.substr(0, end));
    // Must precede remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

bool ByteLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Where char is signed, bytes from 0x80 up would otherwise compare as negative and sort before
    // ASCII.
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

std::string GroupedNumber(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: in 8192 that is at i = 1. The i >
    // 0 test keeps 192 from becoming ",192".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quoted run, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace korvel::core
