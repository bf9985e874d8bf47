#pragma once
// Styles: the colour decision, made once per process, and text rendered in a
// style. Nothing here writes.

#include <functional>
#include <string>
#include <string_view>

namespace korvel::ui {

enum class Style {
  kError,        // red
  kSuccess,      // green
  kSuccessBold,  // green, bold
  kWarn,         // yellow
  kWarnBold,     // yellow, bold
  kMagenta,      // magenta
  kMagentaBold,  // magenta, bold
  kInfo,         // cyan
  kDim,          // faint
  kBold,         // bold
};

/// Ends every styled piece.
inline constexpr std::string_view kReset = "\x1b[0m";

/// Whether escape sequences are written (decided once, from stdout and the environment).
[[nodiscard]] bool ColorEnabled();
/// For tests: overrides the colour decision.
void SetColorEnabled(bool on);

/// Looks up an environment variable; "" when unset.
using EnvLookup = std::function<std::string(const std::string&)>;
/// The colour rule: a non-empty NO_COLOR turns colour off; otherwise a non-empty
/// CLICOLOR_FORCE other than "0" turns it on; otherwise colour only on a
/// terminal whose TERM is not "dumb".
[[nodiscard]] bool DecideColor(bool stdoutIsTty, const EnvLookup& env);

/// `text` in `style` (each line styled on its own), or plain without colour.
[[nodiscard]] std::string Render(Style style, std::string_view text);

// Render helpers: return the text styled, print nothing.
[[nodiscard]] inline std::string Bold(std::string_view t) { return Render(Style::kBold, t); }
[[nodiscard]] inline std::string Cyan(std::string_view t) { return Render(Style::kInfo, t); }
[[nodiscard]] inline std::string Green(std::string_view t) { return Render(Style::kSuccess, t); }
[[nodiscard]] inline std::string Yellow(std::string_view t) { return Render(Style::kWarn, t); }
[[nodiscard]] inline std::string Red(std::string_view t) { return Render(Style::kError, t); }

}  // namespace korvel::ui
