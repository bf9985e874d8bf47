// db-path, version and remove.

#include "cmd/commands.hpp"
#include "cmd/session.hpp"
#include "internal/db/store.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {

// Touches neither the session nor the call, so the path is printed without opening a store or
// looking for a repository.
core::Result<> runDbPath(Session& /*session*/, const Invocation& /*call*/) {
  ui::Write(db::Path() + "\n");
  return {};
}

core::Result<> runVersion(Session& session, const Invocation& /*call*/) {
  ui::Write("gh-korvel " + session.version() + "\n");
  return {};
}

core::Result<> runRemove(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  const std::string name = repoName(root);
  // Checked before the question, so nobody is asked to confirm a removal that has nothing to
  // remove; this case ends as a success.
  TRY_ASSIGN(const bool has, session.store().HasScopes(root));
  if (!has) {
    ui::Dimf("Repository not in database: %s", ui::Quote(name));
    return {};
  }
  if (!ui::Confirm(fmt::format("Remove {} from database?", ui::Quote(name)))) {
    ui::Dimf("Cancelled");
    return {};
  }
  // Reached only after a yes; a failing delete returns here, before the success line can be shown.
  TRY(session.store().DeleteRepo(root));
  ui::Successf("✓ Removed %s", ui::Quote(name));
  return {};
}

}  // namespace korvel::cmd
