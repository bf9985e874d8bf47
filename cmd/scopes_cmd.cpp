// `scopes`: the repository's scopes as stored, and the verbs that change them
// by hand (edit, add, rm). A change by hand is marked in the store, so that a
// later .gitignore change does not silently replace it.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/edit.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/core/text.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// The name editors recognise as TOML.
constexpr const char* kEditFile = "scopes.toml";
// Marks the lines of the last error, so that the next round replaces them.
constexpr std::string_view kErrorMark = "# ✗ ";

// Each header line starts with '#', so parseScopesToml skips it and the header can stay in the
// text the user saves. It is put in front only once, before the first round; later rounds keep
// whatever the user left of it.
std::string editHeader(const std::string& name) {
  return fmt::format(
      "# The scopes of {}: name = [\"prefix\", ...], one line per scope.\n"
      "# A file belongs to a scope when its path starts with one of the prefixes.\n"
      "# Lines starting with '#' are ignored; an emptied file saves nothing.\n"
      "\n",
      ui::Quote(name));
}

// The text without a leading error block of an earlier round.
std::string withoutError(std::string_view text) {
  // An error block is two marked lines, so the loop takes both off and stops at the first line
  // without the mark. The same mark further down is left alone.
  while (text.starts_with(kErrorMark)) {
    // A marked last line without a line feed consumes the rest of the text.
    const std::size_t end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return std::string(text);
}

// Callers pass the repository's whole map, not just the scope they changed.
core::Result<> saveByHand(Session& session, const std::string& root, const core::ScopeMap& scopes) {
  return session.store().SaveScopesByHand(root, repoName(root), scopes);
}

}  // namespace

// Only reads the store. requireGit comes first because it also makes the root the working
// directory, before git lists the tracked files.
core::Result<> runScopes(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  TRY_ASSIGN(const core::ScopeMap scopes, session.store().Scopes(root));
  if (scopes.empty()) {
    ui::Warnf("No scopes for %s — run 'gh korvel init', or add one with 'gh korvel scopes add NAME PREFIX…'",
              ui::Quote(repoName(root)));
    return {};
  }
  TRY_ASSIGN(const bool byHand, session.store().ScopesByHand(root));
  ui::MagentaBoldf("Scopes of %s (%s):", ui::Quote(repoName(root)), byHand ? "set by hand" : "generated");
  // One listing of the index for every prefix.
  const std::vector<std::string> tracked = gitx::TrackedFiles();
  // Counts prefixes, not scopes: one unmatched prefix listed in two scopes counts twice.
  std::size_t unmatched = 0;
  for (const std::string& name : sortedScopeNames(scopes)) {
    ui::Printf("  %s %s", ui::Cyan("•"), ui::Bold(ui::Quote(name)));
    // The column width is per scope and measured on the quoted text, as that is what gets printed.
    // With prefixes shown 4 and 9 columns wide, the pads are 5 and 0; the unsigned subtraction
    // below cannot wrap, since width is the maximum over the same list.
    std::size_t width = 0;
    for (const std::string& prefix : scopes.at(name)) width = std::max(width, ui::DisplayWidth(ui::Quote(prefix)));
    for (const std::string& prefix : scopes.at(name)) {
      const std::string shown = ui::Quote(prefix);
      const std::string pad(width - ui::DisplayWidth(shown), ' ');
      // Each prefix is matched alone, so a file under two prefixes counts for both and the numbers
      // may add up to more than the files there are.
      const std::size_t count = gitx::FilesInScope(tracked, {prefix}).size();
      if (count == 0) ++unmatched;
      const std::string files = count == 0   ? ui::Yellow("⚠ matches no tracked file")
                                : count == 1 ? std::string("1 file")
                                             : fmt::format("{} files", count);
      ui::Printf("      %s%s  %s", shown, pad, files);
    }
  }
  if (unmatched > 0) {
    ui::Println();
    ui::Dimf("%d prefix(es) match no tracked file: change them with 'gh korvel scopes edit'",
             static_cast<int>(unmatched));
  }
  return {};
}

// Runs rounds of edit and parse until the text passes, is emptied or equals the stored scopes, or
// the editor fails. Nothing reaches the store before a round passes.
core::Result<> runScopesEdit(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  TRY_ASSIGN(const core::ScopeMap current, session.store().Scopes(root));

  std::string text = editHeader(repoName(root)) + scopesToml(current);
  for (;;) {
    auto edited = editText(text, kEditFile);
    if (!edited) return core::Fail(std::move(edited).error().Wrap("editing the scopes"));
    bool empty = false;
    auto parsed = parseScopesToml(*edited, empty);
    // Tested before the parse result, so an emptied text ends the command instead of being saved
    // as an empty map or reopened as an error. A text with only the header left counts as empty
    // too.
    if (empty) {
      ui::Warnf("The file was emptied: no scopes were saved");
      return {};
    }
    if (parsed) {
      if (*parsed == current) {
        ui::Dimf("The scopes are unchanged: nothing saved");
        return {};
      }
      TRY(saveByHand(session, root, *parsed));
      // The maps differ here, but displayScopeChanges may still find nothing to report; it has
      // then printed nothing, and the full listing stands in.
      if (!displayScopeChanges(current, *parsed)) displayScopes(*parsed);
      ui::Successf("✓ Saved the scopes (set by hand)");
      return {};
    }
    // Reopened with the error on top, the user's text kept as it was.
    const std::string message = parsed.error().message();
    ui::Warnf("The scopes do not pass: %s — reopening the editor", ui::Quote(message));
    // Both new lines carry the mark, which makes them comments to the parser and lets withoutError
    // find them next time. Without that call every failed round would stack two more lines.
    text = fmt::format("{}{}\n{}fix it and save, or empty the file to save nothing\n{}", kErrorMark, ui::Quote(message),
                       kErrorMark, withoutError(*edited));
  }
}

// Merges the given prefixes into a new or existing scope; the first argument is the name. The
// count is checked before requireGit, so a short call fails without needing a repository.
core::Result<> runScopesAdd(Session& session, const Invocation& call) {
  if (call.arguments.size() < 2) {
    ui::Errorf("Give a scope name and at least one prefix: gh korvel scopes add NAME PREFIX…");
    return core::Fail(core::ErrAborted);
  }
  const std::string& name = call.arguments.front();
  TRY_ASSIGN(const std::string root, session.requireGit());
  TRY_ASSIGN(core::ScopeMap scopes, session.store().Scopes(root));
  // Creates an empty entry for a new name. The reference points into the map, so what is appended
  // below is part of what gets saved.
  std::vector<std::string>& prefixes = scopes[name];
  // Must be read before the loop fills the list.
  const bool existed = !prefixes.empty();
  for (auto word = call.arguments.begin() + 1; word != call.arguments.end(); ++word) {
    // The search covers words added a moment ago: stored "src/" with arguments "src/ lib/ lib/"
    // gives "src/", "lib/". If every word is known already, the map is still saved and so becomes
    // set by hand.
    if (std::find(prefixes.begin(), prefixes.end(), *word) == prefixes.end()) prefixes.push_back(*word);
  }
  // Checks the merged list, stored prefixes included. On failure only this local map has changed.
  if (auto checked = checkScope(name, prefixes); !checked) {
    ui::Errorf("Error: %s", ui::Quote(checked.error().message()));
    return core::Fail(core::ErrAborted);
  }
  TRY(saveByHand(session, root, scopes));
  // Sorted after the save, so this orders the message only.
  std::sort(prefixes.begin(), prefixes.end(), core::ByteLess);
  ui::Successf("✓ %s scope %s: %s", existed ? "Updated" : "Added", ui::Quote(name), quotedList(prefixes, ", "));
  return {};
}

core::Result<> runScopesRm(Session& session, const Invocation& call) {
  if (call.argument.empty()) {
    ui::Errorf("Give the name of the scope to remove: gh korvel scopes rm NAME");
    return core::Fail(core::ErrAborted);
  }
  TRY_ASSIGN(const std::string root, session.requireGit());
  TRY_ASSIGN(core::ScopeMap scopes, session.store().Scopes(root));
  // Nothing erased means the name is unknown; returning here keeps a mistyped name from marking
  // generated scopes as set by hand.
  if (scopes.erase(call.argument) == 0) {
    ui::Errorf("No scope named %s in %s", ui::Quote(call.argument), ui::Quote(repoName(root)));
    return core::Fail(core::ErrAborted);
  }
  // Removing the last scope saves an empty map, unlike emptying the text in the editor, which
  // saves nothing.
  TRY(saveByHand(session, root, scopes));
  ui::Successf("✓ Removed scope %s", ui::Quote(call.argument));
  if (scopes.empty()) ui::Dimf("No scopes are left: add one with 'gh korvel scopes add NAME PREFIX…'");
  return {};
}

}  // namespace korvel::cmd
