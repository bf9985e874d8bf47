/*
 * Checks that end the process at the first broken property: expect and expectEqual call fail,
 * which escapes both texts with printable, writes them to stderr and aborts.
 */
#pragma once
// What the fuzz targets share: a failed property aborts with both sides
// printed, so libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvel::fuzz {

inline std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so the output is unambiguous: a line feed prints as \x0a,
    // while the four typed characters \x0a print as \x5cx0a.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view got, std::string_view want = {}) {
  std::fprintf(stderr, "property failed: %s\n  got:  %s\n  want: %s\n", what, printable(got).c_str(),
               printable(want).c_str());
  std::abort();
}

inline void expectEqual(const char* what, std::string_view got, std::string_view want) {
  if (got != want) fail(what, got, want);
}

inline void expect(bool holds, const char* what, std::string_view got = {}) {
  if (!holds) fail(what, got);
}

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

inline bool trimmed(std::string_view text) {
  // The empty test must come first, since front() and back() are undefined on an empty view.
  return text.empty() || (kWhiteSpace.find(text.front()) == std::string_view::npos &&
                          kWhiteSpace.find(text.back()) == std::string_view::npos);
}

}  // namespace korvel::fuzz
