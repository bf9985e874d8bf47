// `message`: one commit message for what is staged, on standard output only,
// so that editors and the commit hook can take it as it is.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/dryrun.hpp"
#include "cmd/groups.hpp"
#include "cmd/message.hpp"
#include "cmd/session.hpp"
#include "internal/ai/messages.hpp"
#include "internal/core/scope_map.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

/// The stored scopes of `root`, read without creating or changing the store:
/// none when there is no database file or no scopes for this repository.
core::Result<core::ScopeMap> storedScopes(const std::string& root) {
  TRY_ASSIGN(const std::unique_ptr<db::Store> store, db::Store::OpenReadOnly());
  if (!store) return core::ScopeMap{};
  TRY_ASSIGN(core::ScopeMap scopes, store->Scopes(root));
  (void)store->Close();
  return scopes;
}

/// Points the process's standard output at standard error for the rest of
/// the run, so that every note, warning and error of the console goes there;
/// the returned descriptor is the real standard output, for the message alone.
core::Result<int> setStdoutAside() {
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0) return core::Fail("duplicating standard output: {}", std::strerror(errno));
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int saved = errno;
    ::close(out);
    return core::Fail("pointing standard output at standard error: {}", std::strerror(saved));
  }
  return out;
}

[[nodiscard]] core::Result<> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail("writing the message: {}", std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

core::Result<> runMessage(Session& session, const Invocation& /*call*/) {
  const bool dryRun = session.settings().DryRun;
  int out = STDOUT_FILENO;
  if (!dryRun) {
    TRY_ASSIGN(out, setStdoutAside());
  }
  // The index git names in GIT_INDEX_FILE (made absolute as git reads it), else the real one.
  TRY_ASSIGN(const std::string root, session.requireGit());
  const std::vector<std::string> paths = gitx::StagedFiles();
  auto nothingStaged = [] {
    ui::Errorf("Nothing is staged: stage changes with 'git add' first");
    return core::Fail(core::ErrAborted);
  };
  if (paths.empty()) return nothingStaged();
  TRY_ASSIGN(const core::ScopeMap scopes, storedScopes(root));
  const std::string scope = core::ScopeHoldingAll(scopes, paths);
  if (dryRun) {
    planMessage(session, root, paths, scope);
    return {};
  }

  TRY(session.ensureAI());
  // Read once the model is ready: its window decides whether the patch is read at all.
  const ai::StagedChange diff = readStagedChange(session.model(), session.fitting(), paths);
  if (diff.empty()) return nothingStaged();
  const Instructions instructions = readInstructions(session.settings(), root, session.fitting().counter(),
                                                     ai::EffectiveWindow(session.model(), ai::kCommitContext));
  const MessageRecipe recipe = messageRecipe(session.settings(), instructions, gitx::CurrentBranch());
  core::Result<ai::CommitReply> reply;
  ui::Spin("Generating commit message...", [&] {
    reply =
        ai::AskCommitMessage(session.model(), session.fitting(), diff, groupCommitRules(recipe, scope), recipe.shape);
  });
  if (!reply) {
    ui::Errorf("%s failed to generate a commit message: %s", session.serverName(true),
               ui::Quote(reply.error().message()));
    return core::Fail(core::ErrAborted);
  }
  for (const std::string& note : reply->before) ui::Dimf("%s", note);
  if (!reply->usable) {
    ui::Errorf("The model's reply held no Conventional Commit header: %s", ui::Quote(reply->text));
    return core::Fail(core::ErrAborted);
  }
  for (const std::string& note : reply->after) ui::Dimf("%s", note);
  return writeAll(out, withTrailer(std::move(reply->text), recipe.trailer) + "\n");
}

}  // namespace korvel::cmd
