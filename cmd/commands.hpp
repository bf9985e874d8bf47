#pragma once
// The command table: each command's name, texts, needs and run step in one row.
// Adding a command is a row in commands.cpp and a source file with its run step.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// What the command line hands a run step beyond the settings.
struct Invocation {
  /// The command's positional argument, "" when it declares none or none was given.
  std::string argument;
  /// Every positional word, for a command that takes several (Arguments::kMany).
  std::vector<std::string> arguments;
};

/// How many words the positional argument takes.
enum class Arguments { kOne, kMany };

/// A command's work, with the run's session.
using RunStep = core::Result<> (*)(Session& session, const Invocation& call);

/// What must exist before a run step starts (or, for the model, before it may ask for it).
enum class Needs : unsigned {
  kNothing = 0,
  kStore = 1U << 0U,     ///< the open store: the pre-run step opens it
  kRepoLock = 1U << 1U,  ///< the repository's run lock, held while the command changes the repository
  kModel = 1U << 2U,     ///< the model server: the run step may call ensureAI
  kSettings = 1U << 3U,  ///< the settings of the environment and git's configuration (one git process)
  kDryRun = 1U << 4U,    ///< the run step has a dry run of its own: --dry-run reaches it, with only an existing store
};

[[nodiscard]] constexpr Needs operator|(Needs a, Needs b) {
  return static_cast<Needs>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// Fields in the order the table's rows give them.
struct Command {  // NOLINT(clang-analyzer-optin.performance.Padding)
  /// "" for the root, which runs when no subcommand is named; "parent verb"
  /// for a verb of another command (the parent's row comes first).
  std::string_view name;
  /// The line in the root's list of subcommands and the first line of the command's help.
  std::string_view summary;
  /// The program part of the usage line in the command's help.
  std::string_view usage;
  /// Name and description of the one optional positional argument; both empty when there is none.
  std::string_view argument;
  std::string_view argumentHelp;
  Needs needs = Needs::kNothing;
  RunStep run = nullptr;
  Arguments arity = Arguments::kOne;

  [[nodiscard]] constexpr bool isRoot() const { return name.empty(); }
  /// Whether `needs` includes `what`.
  [[nodiscard]] constexpr bool has(Needs what) const {
    return (static_cast<unsigned>(needs) & static_cast<unsigned>(what)) != 0;
  }
};

/// Every command, the root first, the others in the order the help lists them.
[[nodiscard]] std::span<const Command> Commands();
/// The row named `name` ("" is the root), or nullptr.
[[nodiscard]] const Command* FindCommand(std::string_view name);

// The run steps, one source file each (remove shares misc.cpp with db-path and version).
[[nodiscard]] core::Result<> runCommit(Session& session, const Invocation& call);   // cmd/commitrun.cpp
[[nodiscard]] core::Result<> runInit(Session& session, const Invocation& call);     // cmd/initcmd.cpp
[[nodiscard]] core::Result<> runRefresh(Session& session, const Invocation& call);  // cmd/refresh.cpp
[[nodiscard]] core::Result<> runMessage(Session& session, const Invocation& call);  // cmd/message_cmd.cpp
[[nodiscard]] core::Result<> runHook(Session& session, const Invocation& call);     // cmd/hook.cpp
[[nodiscard]] core::Result<> runList(Session& session, const Invocation& call);     // cmd/list.cpp
[[nodiscard]] core::Result<> runRemove(Session& session, const Invocation& call);   // cmd/misc.cpp
[[nodiscard]] core::Result<> runSync(Session& session, const Invocation& call);     // cmd/sync.cpp
// cmd/scopes_cmd.cpp: the listing and its verbs.
[[nodiscard]] core::Result<> runScopes(Session& session, const Invocation& call);
[[nodiscard]] core::Result<> runScopesEdit(Session& session, const Invocation& call);
[[nodiscard]] core::Result<> runScopesAdd(Session& session, const Invocation& call);
[[nodiscard]] core::Result<> runScopesRm(Session& session, const Invocation& call);
[[nodiscard]] core::Result<> runUndo(Session& session, const Invocation& call);        // cmd/undo.cpp
[[nodiscard]] core::Result<> runDbPath(Session& session, const Invocation& call);      // cmd/misc.cpp
[[nodiscard]] core::Result<> runVersion(Session& session, const Invocation& call);     // cmd/misc.cpp
[[nodiscard]] core::Result<> runCompletion(Session& session, const Invocation& call);  // cmd/completion.cpp
[[nodiscard]] core::Result<> runHelp(Session& session, const Invocation& call);        // cmd/help.cpp

}  // namespace korvel::cmd
