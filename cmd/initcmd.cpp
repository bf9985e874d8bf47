// `init` and the set-up flow it shares with the commit run.

#include "cmd/initcmd.hpp"

#include "cmd/commands.hpp"
#include "cmd/migrate.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {

core::Result<> initFlow(Session& session, const std::string& root, std::set<std::string>* leftOut) {
  const std::string name = repoName(root);

  if (fileExists(root + "/.github/Repo.toml") || fileExists(root + "/.github/scopes.json")) {
    ui::Warnf("Found legacy config file(s)");
    // A declined or failed migration falls through to generation; the files stay.
    if (ui::Confirm("Migrate to the gh-korvel database?") && migrateLegacy(session, root, leftOut)) {
      ui::Successf("✓ Migration complete");
      return {};
    }
  }

  TRY_ASSIGN(const bool configured, session.store().HasScopes(root));
  if (configured) {
    ui::Warnf("⚠ Repository already configured");
    if (!ui::Confirm("Overwrite existing scopes?")) {
      ui::Dimf("Cancelled");
      return {};
    }
  }

  ui::MagentaBoldf("Generating scopes for %s...", ui::Quote(name));
  ui::Println();
  // No existing scopes as context: an overwrite starts from the file tree alone.
  auto scopes = generateScopes(session, nullptr);
  if (!scopes) return core::Fail(core::ErrAborted);

  TRY(session.store().SaveScopes(root, name, *scopes, session.gitignoreHash(root)));
  ui::Successf("✓ Saved scopes to database");
  ui::Println();
  ui::Magentaf("Generated scopes:");
  displayScopes(*scopes);
  ui::Println();
  ui::Dimf("Run 'gh korvel' to use these scopes");
  return {};
}

core::Result<> runInit(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  // Also when only a legacy file is to be migrated: the flow may fall back to generation.
  TRY(session.ensureAI());
  return initFlow(session, root);
}

}  // namespace korvel::cmd
