// `refresh`: regenerate the current repository's scopes on request, showing
// the current map and then what the model's would change, asking before each step.

#include "cmd/commands.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {

core::Result<> runRefresh(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  db::Store& store = session.store();
  const std::string name = repoName(root);

  TRY_ASSIGN(const bool configured, store.HasScopes(root));
  if (!configured) {
    ui::Errorf("Repository not configured — run 'gh korvel init' first");
    return core::Fail(core::ErrAborted);
  }
  // Before the heading, so an unreachable server ends the command before any scope is shown.
  TRY(session.ensureAI());

  TRY_ASSIGN(const core::ScopeMap current, store.Scopes(root));

  ui::MagentaBoldf("Refreshing scopes for %s...", ui::Quote(name));
  ui::Println();
  TRY_ASSIGN(const bool byHand, store.ScopesByHand(root));
  ui::Infof(byHand ? "Current scopes (set by hand):" : "Current scopes:");
  displayScopes(current);
  ui::Println();

  if (!ui::Confirm("Refresh scopes based on current structure?")) {
    ui::Dimf("Cancelled");
    return {};
  }

  auto fresh = generateScopes(session, &current);
  if (!fresh) return core::Fail(core::ErrAborted);

  ui::Println();
  ui::Successf("✓ Generated updated scopes");
  ui::Println();
  ui::Magentaf("Changes:");
  if (!displayScopeChanges(current, *fresh)) {
    // Saved all the same: the .gitignore hash is settled and the scopes count as the model's.
    ui::Dimf("  None: the model proposes the scopes there are");
    TRY(store.SaveScopes(root, name, *fresh, session.gitignoreHash(root)));
    return {};
  }
  ui::Println();

  if (!ui::Confirm("Apply these changes?")) {
    ui::Dimf("Changes not applied");
    return {};
  }
  // Hashed now, so a refresh also settles a pending automatic regeneration.
  TRY(store.SaveScopes(root, name, *fresh, session.gitignoreHash(root)));
  ui::Successf("✓ Updated scopes");
  return {};
}

}  // namespace korvel::cmd
