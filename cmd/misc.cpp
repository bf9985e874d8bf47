// db-path, version and remove.

#include "cmd/commands.hpp"
#include "cmd/root.hpp"
#include "internal/db/store.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {

void runDbPath() { ui::Write(db::Path() + "\n"); }

void runVersion() { ui::Write("gh-korvel " + version() + "\n"); }

core::Result<> runRemove() {
  auto root = requireGit();
  if (!root) return tl::unexpected(std::move(root).error());
  const std::string name = repoName(*root);
  auto has = store().HasScopes(*root);
  if (!has) return tl::unexpected(std::move(has).error());
  if (!*has) {
    ui::Dimf("Repository not in database: %s", ui::Quote(name));
    return {};
  }
  if (!ui::Confirm(fmt::format("Remove {} from database?", ui::Quote(name)))) {
    ui::Dimf("Cancelled");
    return {};
  }
  TRY(store().DeleteRepo(*root));
  ui::Successf("✓ Removed %s", ui::Quote(name));
  return {};
}

}  // namespace korvel::cmd
