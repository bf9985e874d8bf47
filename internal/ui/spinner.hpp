#pragma once
// The spinner: an animated row on stderr while an action runs.

#include <functional>
#include <string_view>

namespace korvel::ui {

/// Runs `action` under a spinner on stderr (action on a second thread) when auto
/// mode is off, stdin and stdout are terminals and the terminal has cursor
/// control; otherwise prints the title faint and runs the action on the calling
/// thread. A line the action prints through this console clears the spinner's
/// row first; the spinner goes on below it. Returns after the action ends.
void Spin(std::string_view title, const std::function<void()>& action);

}  // namespace korvel::ui
