/*
 * Turns text into styled text by putting escape codes around each line. One atomic flag holds the
 * colour decision for the whole process: Render reads it at each call and SetColorEnabled
 * overwrites it. With the flag off, text comes back unchanged.
 */
#include "internal/ui/style.hpp"
#include "internal/core/lines.hpp"

#include <unistd.h>

#include <atomic>

#include "internal/core/os.hpp"
#include "internal/ui/text.hpp"

namespace korvel::ui {
namespace {

// The stdout check also governs styled text drawn on stderr, such as the spinner's glyph.
std::atomic<bool>& colorFlag() {
  // Decided on first use, from the process as it was started.
  static std::atomic<bool> flag{DecideColor(::isatty(STDOUT_FILENO) == 1, core::EnvValue)};
  return flag;
}

std::string_view sgr(Style style) {
  switch (style) {
    case Style::kError: return "\x1b[31m";
    case Style::kSuccess: return "\x1b[32m";
    case Style::kSuccessBold: return "\x1b[1;32m";
    case Style::kWarn: return "\x1b[33m";
    case Style::kWarnBold: return "\x1b[1;33m";
    case Style::kMagenta: return "\x1b[35m";
    case Style::kMagentaBold: return "\x1b[1;35m";
    case Style::kInfo: return "\x1b[36m";
    case Style::kDim: return "\x1b[2m";
    case Style::kBold: return "\x1b[1m";
  }
  return "";
}

}  // namespace

bool DecideColor(bool stdoutIsTty, const EnvLookup& env) {
  if (!env("NO_COLOR").empty()) return false;
  const std::string force = env("CLICOLOR_FORCE");
  // A value of "0" does not turn colour off; it falls through to the terminal test.
  if (!force.empty() && force != "0") return true;
  // An unset TERM passes here, although CursorControl refuses it.
  return stdoutIsTty && env("TERM") != "dumb";
}

bool ColorEnabled() { return colorFlag().load(); }
void SetColorEnabled(bool on) { colorFlag().store(on); }

std::string Render(Style style, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  const std::string_view code = sgr(style);
  std::string out;
  out.reserve(text.size() + 16);
  bool first = true;
  for (std::string_view line : core::Lines(text)) {
    if (!first) out += '\n';
    first = false;
    // An empty line gets no codes, only its line feed.
    if (line.empty()) continue;
    out += code;
    out += line;
    out += kReset;
  }
  return out;
}

}  // namespace korvel::ui
