#pragma once
// What shapes every commit message of a run beyond its diff: the prompt's
// parts from the settings, the team's instructions file, the ticket trailer,
// and the one place a model's reply is cleaned.

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/settings.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/prompts.hpp"

namespace korvel::cmd {

/// The instructions file is read as the legacy files are: at most this many bytes.
inline constexpr std::size_t kMaxInstructionsBytes = 4096;

/// The team's instructions as the run found them.
struct Instructions {
  std::string file;  ///< as settings name it, relative to the work tree's root
  std::string text;  ///< "" when there is no file or it was refused
  std::size_t tokens = 0;
};

/// Reads the instructions file below `root` (a regular file, no link as its
/// last part, at most kMaxInstructionsBytes, inside the work tree). A file of
/// more than a quarter of `window` tokens (counted with `counter`) is refused,
/// and so is one that cannot be read: said here, the run goes on without it.
/// No file at the default place: nothing, silently.
[[nodiscard]] Instructions readInstructions(const Settings& settings, const std::string& root,
                                            const ai::TokenCounter& counter, int window);

/// "Refs: ABC-123" for a branch such as "feature/ABC-123-login", "Refs: #123"
/// for "123-fix-login" or "feature/123-login"; with `pattern` (one group) its
/// group's text instead, "#" before a number. "" when the name holds none.
[[nodiscard]] std::string TicketTrailer(std::string_view branch, const std::string& pattern = "");

/// `message` with `trailer` below it, after a blank line; unchanged when the
/// trailer is empty, already there, or the message is empty.
[[nodiscard]] std::string withTrailer(std::string message, const std::string& trailer);

/// How the run's commit messages are asked for and cleaned.
struct MessageRecipe {
  ai::CommitShape shape;
  /// The trailer every message ends with; "" for none.
  std::string trailer;
};

/// What a group's commit reply is held to: a scope group's header gets its
/// scope (`label`, which the rules view), a remaining group's keeps its own;
/// the run's extra types and body from `recipe`, which the rules view too. The
/// run and the prefetch ask alike, so that a prefetched reply is the run's own.
[[nodiscard]] ai::CommitRules groupCommitRules(const MessageRecipe& recipe, const std::string& label);

/// The recipe for a run: the settings' body, language, types and hint, the
/// instructions, and the ticket trailer of `branch` when korvel.ticket is on.
[[nodiscard]] MessageRecipe messageRecipe(const Settings& settings, const Instructions& instructions,
                                          const std::string& branch);

}  // namespace korvel::cmd
