// `init` and the set-up flow it shares with the commit run.

#include "cmd/initcmd.hpp"

#include <sys/stat.h>

#include "cmd/commands.hpp"
#include "cmd/migrate.hpp"
#include "cmd/root.hpp"
#include "cmd/scopes.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

core::Result<> initFlow(const std::string& root) {
  const std::string name = repoName(root);

  if (fileExists(root + "/.github/Repo.toml") || fileExists(root + "/.github/scopes.json")) {
    ui::Warnf("Found legacy config file(s)");
    // A declined or failed migration falls through to generation; the files stay.
    if (ui::Confirm("Migrate to the gh-korvel database?") && migrateLegacy(root)) {
      ui::Successf("✓ Migration complete");
      return {};
    }
  }

  TRY_ASSIGN(const bool configured, store().HasScopes(root));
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
  auto scopes = generateScopes(nullptr);
  if (!scopes) return core::Fail(core::ErrAborted);

  TRY(store().SaveScopes(root, name, *scopes, gitx::GitignoreHash(root)));
  ui::Successf("✓ Saved scopes to database");
  ui::Println();
  ui::Magentaf("Generated scopes:");
  displayScopes(*scopes);
  ui::Println();
  ui::Dimf("Run 'gh korvel' to use these scopes");
  return {};
}

core::Result<> runInit(const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, requireGit());
  // Also when only a legacy file is to be migrated: the flow may fall back to generation.
  TRY(ensureAI());
  return initFlow(root);
}

}  // namespace korvel::cmd
