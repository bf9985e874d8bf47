#pragma once
// The questions asked on the terminal: yes/no, and the commit question.

#include <string_view>

namespace korvel::ui {

/// Yes/no question on the terminal (drawn on stderr), starting on Yes.
/// Auto mode: yes without asking. Abort (Ctrl+C, Esc) or no terminal: no; the
/// first question without a terminal also prints a warning saying so.
/// The title is never cut: on a narrow terminal the choices get the row below.
/// Without cursor control (TERM dumb or unset) it is one plain line,
/// "title [Y/n] " and the answer, answered with y, n, Enter, Ctrl+C or Esc.
[[nodiscard]] bool Confirm(std::string_view title);

/// The answers of the commit question, in the order they are shown.
enum class CommitAnswer { kYes, kNo, kEdit, kRetry };
/// The commit question: Yes, No, Edit, Retry, on the terminal (drawn on
/// stderr), starting on `preset` (Enter takes it; in the plain form its
/// shortcut is the capital one); keys y n e r, Enter, left/right,
/// tab/shift+tab. Auto mode: yes without asking. Abort (Ctrl+C, Esc) or no
/// terminal: no.
[[nodiscard]] CommitAnswer AskCommit(std::string_view title, CommitAnswer preset = CommitAnswer::kYes);

/// Whether questions are put to the user: not in auto mode, and only when
/// there is a terminal to ask on.
[[nodiscard]] bool AsksUser();

}  // namespace korvel::ui
