// `hook`: the prepare-commit-msg hook that starts a plain `git commit` with
// the message `gh-korvel message` writes.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/session.hpp"
#include "internal/core/process.hpp"
#include "internal/core/text.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

namespace fs = std::filesystem;

/// The line that marks a hook as ours: uninstall removes only a file holding it.
constexpr std::string_view kMarker = "# gh-korvel prepare-commit-msg hook";
constexpr std::string_view kHookName = "prepare-commit-msg";

/// The running binary's absolute path: the hook must find it without PATH
/// (a gh extension is not on it).
core::Result<std::string> selfPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail("finding this program's own path: {}", ec.message());
  return self.string();
}

/// What the hook runs, on one line so that a hook of the user's can run it too.
/// Only a plain commit (git names no source, or a template) is filled; the
/// message goes above what git wrote (its template and comment lines), and
/// only when `message` succeeded.
std::string hookLine(const std::string& binary, std::chrono::seconds timeout) {
  // In the foreground so that a readiness question can still reach the terminal.
  const std::string limit =
      core::OnSearchPath("timeout") ? fmt::format("timeout --foreground -k 5 {} ", timeout.count()) : "";
  return "case \"$2\" in \"\"|template) m=$(" + limit + core::ShellQuoted(binary) +
         " message) && [ -n \"$m\" ] && { printf '%s\\n' \"$m\"; [ -z \"$(head -n 1 \"$1\")\" ] || echo; "
         "cat \"$1\"; } >\"$1.korvel\" && cat \"$1.korvel\" >\"$1\"; rm -f \"$1.korvel\" ;; esac";
}

std::string hookScript(const std::string& line) {
  return "#!/bin/sh\n" + std::string(kMarker) +
         "\n"
         "# Written by 'gh korvel hook install'; 'gh korvel hook uninstall' removes it.\n"
         "# Fills the message of a plain 'git commit'; it never stops the commit.\n" +
         line + "\nexit 0\n";
}

/// Where the hook goes, and what is there now.
struct HookPlace {
  std::string dir;   ///< the hooks folder git uses (core.hooksPath when set)
  std::string file;  ///< dir/prepare-commit-msg
  bool exists = false;
  bool ours = false;
};

HookPlace hookPlace() {
  HookPlace place;
  place.dir = gitx::GitPath("hooks");
  place.file = place.dir + "/" + std::string(kHookName);
  std::error_code ec;
  place.exists = fs::symlink_status(place.file, ec).type() != fs::file_type::not_found && !ec;
  if (place.exists) {
    std::ifstream in(place.file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line == kMarker) place.ours = true;
    }
  }
  return place;
}

/// Writes the script beside the hook and renames it into place, executable.
core::Result<> writeHook(const HookPlace& place, const std::string& script) {
  std::error_code ec;
  fs::create_directories(place.dir, ec);
  if (ec) return core::Fail("creating {}: {}", place.dir, ec.message());
  const std::string temp = place.file + ".gh-korvel-new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << script;
    if (!out.flush()) return core::Fail("writing {}", temp);
  }
  if (::chmod(temp.c_str(), 0755) != 0 || std::rename(temp.c_str(), place.file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    (void)std::remove(temp.c_str());
    return core::Fail("writing {}: {}", place.file, why);
  }
  return {};
}

core::Result<> install(const Session& session, const HookPlace& place) {
  TRY_ASSIGN(const std::string binary, selfPath());
  const std::string line = hookLine(binary, session.settings().Timeout);
  if (place.exists && !place.ours) {
    ui::Warnf("⚠ %s is a prepare-commit-msg hook that is not gh-korvel's; it was left as it is", ui::Quote(place.file));
    ui::Infof("To chain the two, add this line to it:");
    ui::Printf("  %s", line);
    return core::Fail(core::ErrAborted);
  }
  if (session.settings().DryRun) {
    ui::Infof("Dry run: the commit hook would be %s at %s", place.ours ? "rewritten" : "written",
              ui::Quote(place.file));
    ui::Dimf("It would call %s; nothing was changed", ui::Quote(binary));
    return {};
  }
  TRY(writeHook(place, hookScript(line)));
  ui::Successf("✓ Installed the commit hook: %s", ui::Quote(place.file));
  ui::Dimf("A plain 'git commit' now starts with a message from %s", ui::Quote(binary));
  ui::Dimf("'git commit' with -m, -F, -C or --amend, merges and squashes are left as git writes them");
  return {};
}

core::Result<> uninstall(const Session& session, const HookPlace& place) {
  if (!place.exists) {
    ui::Infof("No commit hook is installed in %s", ui::Quote(place.dir));
    return {};
  }
  if (!place.ours) {
    ui::Warnf("⚠ %s is not gh-korvel's hook; it was left as it is", ui::Quote(place.file));
    return {};
  }
  if (session.settings().DryRun) {
    ui::Infof("Dry run: the commit hook %s would be removed; nothing was changed", ui::Quote(place.file));
    return {};
  }
  if (std::remove(place.file.c_str()) != 0) return core::Fail("removing {}: {}", place.file, std::strerror(errno));
  ui::Successf("✓ Removed the commit hook: %s", ui::Quote(place.file));
  return {};
}

void status(const HookPlace& place) {
  if (place.ours) {
    ui::Infof("The commit hook is installed: %s", ui::Quote(place.file));
  } else if (place.exists) {
    ui::Infof("The commit hook is not installed: %s is a hook that is not gh-korvel's", ui::Quote(place.file));
  } else {
    ui::Infof("The commit hook is not installed in %s; 'gh korvel hook install' adds it", ui::Quote(place.dir));
  }
}

}  // namespace

core::Result<> runHook(Session& session, const Invocation& call) {
  if (!call.argument.empty() && call.argument != "install" && call.argument != "uninstall") {
    return core::Fail("unknown hook verb {}: use install, uninstall, or none to see whether it is installed",
                      ui::Quote(call.argument));
  }
  TRY_ASSIGN(const std::string root, session.requireGit());
  (void)root;
  const HookPlace place = hookPlace();
  if (place.dir.empty()) return core::Fail("git did not name its hooks folder");
  if (call.argument == "install") return install(session, place);
  if (call.argument == "uninstall") return uninstall(session, place);
  status(place);
  return {};
}

}  // namespace korvel::cmd
