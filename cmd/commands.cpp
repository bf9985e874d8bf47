// The one list of commands; cli.cpp builds the parser and the help from it.

#include "cmd/commands.hpp"

namespace korvel::cmd {
namespace {

// Short names for the rows below. Each is a single bit, so kSet | kStore is 8 | 1 = 9, and
// has(kModel) on that row tests 9 & 4 and gives false.
constexpr Needs kStore = Needs::kStore;
constexpr Needs kLock = Needs::kRepoLock;
constexpr Needs kModel = Needs::kModel;
constexpr Needs kSet = Needs::kSettings;
// Only the sync and undo rows carry this bit.
constexpr Needs kDry = Needs::kDryRun;

// The root's help shows the long description instead of a summary.
constexpr Command kCommands[] = {
    {"", "", "gh-korvel", "", "", kSet | kStore | kLock | kModel, runCommit},
    {"init", "Generate scopes for this repository from its file tree", "gh-korvel init", "", "",
     kSet | kStore | kLock | kModel, runInit},
    {"refresh", "Regenerate scopes from the current repository structure", "gh-korvel refresh", "", "",
     kSet | kStore | kLock | kModel, runRefresh},
    {"message", "Print a commit message for the staged changes", "gh-korvel message", "", "", kSet | kModel,
     runMessage},
    {"hook", "Install, remove or show the commit message hook", "gh-korvel hook", "verb",
     "install or uninstall; none says whether the hook is installed", kSet, runHook},
    {"list", "List all configured repositories", "gh-korvel list", "", "", kSet | kStore, runList},
    {"remove", "Remove the current repository from the database", "gh-korvel remove", "", "", kSet | kStore | kLock,
     runRemove},
    {"scopes", "Show the scopes and the tracked files each prefix matches", "gh-korvel scopes", "", "", kStore,
     runScopes},
    {"scopes edit", "Edit the scopes in your editor, as TOML", "gh-korvel scopes edit", "", "", kStore | kLock,
     runScopesEdit},
    {"scopes add", "Add a scope, or prefixes to one", "gh-korvel scopes add", "words",
     "the scope's name, then one or more path prefixes", kStore | kLock, runScopesAdd, Arguments::kMany},
    {"scopes rm", "Remove a scope", "gh-korvel scopes rm", "name", "the scope to remove", kStore | kLock, runScopesRm},
    {"sync", "Sync scopes to GitHub labels", "gh-korvel sync", "", "", kSet | kStore | kLock | kDry, runSync},
    {"undo", "Take back the last commit run, while it is on no remote", "gh-korvel undo", "", "", kSet | kLock | kDry,
     runUndo},
    {"db-path", "Print the database file path", "gh-korvel db-path", "", "", kStore, runDbPath},
    {"version", "Print the version", "gh-korvel version", "", "", Needs::kNothing, runVersion},
    {"completion", "Print a completion script for bash, zsh or fish", "gh-korvel completion", "shell",
     "bash, zsh or fish", Needs::kNothing, runCompletion},
    {"help", "Help about any command", "gh-korvel help", "command", "the command to describe", Needs::kNothing, runHelp,
     Arguments::kMany},
};

}  // namespace

// The span views a static array, so it and the rows stay valid for the whole run. Row order
// matters to the parser: it looks up a verb's parent while adding the verb, so "scopes" has to
// stand before "scopes edit".
std::span<const Command> Commands() { return kCommands; }

// Matches the full name exactly, case included. For a verb that is parent and verb joined by one
// space, as parsedCommand builds it: "scopes" then "edit" becomes "scopes edit". An empty name
// finds the root's row.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    // The address of the table's own row, not of a copy, so callers may keep it.
    if (command.name == name) return &command;
  }
  // parsedCommand dereferences the result unchecked, relying on every parsed name coming from a
  // row here; a name from elsewhere needs a null check.
  return nullptr;
}

}  // namespace korvel::cmd
