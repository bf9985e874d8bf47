#include "cmd/root.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "cmd/cli.hpp"
#include "cmd/commands.hpp"
#include "cmd/session.hpp"
#include "cmd/settings.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/core/os.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/config.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

core::Result<> preRun(Session& session, const Command& command) {
  const Settings& settings = session.settings();
  ui::SetAutoMode(settings.Auto);
  // A dry run must not change anything, and only a command with a plan of its own can show one.
  if (settings.DryRun && !command.isRoot() && command.has(Needs::kRepoLock) && !command.has(Needs::kDryRun)) {
    return core::Fail("{} has no dry run: run it without --dry-run and GH_KORVEL_DRY_RUN", command.usage);
  }
  if (!command.has(Needs::kStore)) return {};
  if (settings.DryRun && command.isRoot()) {
    TRY_ASSIGN(std::unique_ptr<db::Store> store, db::Store::OpenReadOnly());
    session.useStore(std::move(store));
    return {};
  }
  TRY_ASSIGN(std::unique_ptr<db::Store> store, db::Store::Open());
  if (store->HadLegacyDuckDB) {
    ui::Warnf(
        "Found a legacy DuckDB database (gh-korvel.db) — it cannot be migrated; scopes will regenerate on 'gh korvel "
        "init'");
  }
  session.useStore(std::move(store));
  return {};
}

/// The settings a command reads: for one that needs them, the environment and
/// git's configuration (read in one git process); otherwise the flags alone,
/// so that printing the version or a path costs no git and fails on no setting.
core::Result<Settings> settingsFor(const Command& command, const FlagValues& flags) {
  if (!command.has(Needs::kSettings)) {
    return LoadSettings(flags, [](const std::string& /*name*/) { return std::string(); });
  }
  return LoadSettings(flags, core::EnvValue, ParseGitConfig(gitx::ConfigEntries("^korvel\\.")));
}

/// The command line, the pre-run step and the run step; the session (the
/// run lock, the store) is closed before the result is told.
core::Result<> run(const std::string& version, int argc, char** argv) {
  // Before any thread exists, so that every thread leaves the signals to the watcher.
  core::cleanup::Install();
  TRY_ASSIGN(const CommandLine line, parseCommandLine(version, argc, argv));
  // The help or the version was shown.
  if (line.command == nullptr) return {};
  TRY_ASSIGN(Settings settings, settingsFor(*line.command, line.flags));
  Session session(std::move(settings), version, line.command);
  TRY(preRun(session, *line.command));
  return line.command->run(session, Invocation{line.argument});
}

[[noreturn]] void finish(const core::Result<>& result) {
  // The watcher's steps own the process's end once a signal came.
  core::cleanup::ParkIfStopping();
  if (result) std::exit(0);
  if (!result.error().Is(core::ErrAborted)) ui::Errorf("%s", ui::Quote(result.error().message()));
  std::exit(1);
}

}  // namespace

core::Result<> guarded(const std::function<core::Result<>()>& body) noexcept {
  // Short texts: they fit a string's own buffer, so building them allocates nothing.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return core::Fail(core::Error("out of memory"));
  } catch (const std::exception& e) {
    try {
      return core::Fail("unexpected failure: {}", e.what());
    } catch (...) {
      return core::Fail(core::Error("unexpected failure"));
    }
  } catch (...) {
    return core::Fail(core::Error("unexpected failure"));
  }
}

void Execute(const std::string& version, int argc, char** argv) {
  // Whatever escapes a run step still ends in the error style and status 1.
  finish(guarded([&] { return run(version, argc, argv); }));
}

}  // namespace korvel::cmd
