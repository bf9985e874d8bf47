// However a run ends (SIGKILL at any phase, a signal during the push, a closed
// output, a held index.lock), the user's staging area is whole afterwards and
// the next run finishes what the last one owed. Nothing but the run record is
// left in the git directory.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<std::string>;

constexpr auto kWait = 30s;

std::unique_ptr<Pty> runOnTerminal(CommitBox& repo, const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyOptions options;
  options.cwd = cwd.empty() ? repo.box.repo() : cwd;
  options.env = repo.box.env();
  options.inheritEnv = false;
  return Pty::spawn(argv, options);
}

/// The run under `sh -c` on a terminal, as gh starts an extension: the shell,
/// not the run, leads the session, so what the run started outlives a
/// SIGKILL of the run. The shell prints the run's status and stays a moment.
std::unique_ptr<Pty> runUnderShell(CommitBox& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sh", "-c", "\"$@\"; echo \"exit status $?\"; sleep 4", "sh", binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.inheritEnv = false;
  return Pty::spawn(argv, options);
}

/// The one child of `parent`, or 0.
pid_t onlyChild(pid_t parent) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

/// Our files and every lock in the git folder, but the run record.
std::vector<std::string> leftovers(CommitBox& repo) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(repo.box.repo() + "/.git")) {
    const std::string name = entry.path().filename().string();
    if (name == "gh-korvel-run") continue;
    if (name.find("gh-korvel") != std::string::npos || name.ends_with(".lock")) found.push_back(name);
  }
  return found;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void hook(CommitBox& repo, const std::string& name, const std::string& body) {
  const std::string path = repo.box.repo() + "/.git/hooks/" + name;
  writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

/// docs and lib scoped, a tracked file outside both; docs/a.md staged in one
/// version and changed again, lib/x.py staged as it is, notes.txt changed.
void threeGroups(CommitBox& repo) {
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("lib/x.py", "x\n");
  repo.box.write("notes.txt", "n\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.git({"push", "-q", "origin", "main"});
  repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
  repo.box.write("docs/a.md", "a staged\n");
  repo.box.git({"add", "docs/a.md"});
  repo.box.write("docs/a.md", "a2\n");
  repo.box.write("lib/x.py", "x2\n");
  repo.box.git({"add", "lib/x.py"});
  repo.box.write("notes.txt", "n2\n");
}

struct Phase {
  const char* name;
  /// Hooks, replies and variables for the run to be killed.
  std::function<void(CommitBox&)> setUp;
  std::vector<std::string> args;
  /// Drives the run to the phase; false when it never got there.
  std::function<bool(CommitBox&, Pty&)> reach;
  /// What the next run must say it finished, "" for nothing.
  const char* finished;
};

TEST(CommitRunRecovery, SigkillAtEachPhaseThenTheNextRunLeavesWhatAFinishedRunLeaves) {
  const std::string kMarker = "/hook-started";
  const std::vector<Phase> phases = {
      {"a group staged in the private copy",
       [](CommitBox& repo) {
         GenerateReply slow = GenerateReply::text("feat(docs): update docs");
         slow.delay = 10s;
         repo.ollama.queueGenerate(slow);
       },
       {"--auto"},
       [](CommitBox& repo, Pty& pty) {
         if (!pty.waitFor("Processing scope: docs", kWait)) return false;
         const auto deadline = std::chrono::steady_clock::now() + kWait;
         while (repo.ollama.requests().empty() && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(10ms);
         }
         return !repo.ollama.requests().empty();
       },
       ""},
      {"during git commit, a slow pre-commit hook",
       [&](CommitBox& repo) {
         hook(repo, "pre-commit",
              "[ -e '" + repo.box.root() + kMarker + "' ] && exit 0\n: > '" + repo.box.root() + kMarker +
                  "'\nsleep 2\n");
       },
       {"--auto"},
       [&](CommitBox& repo, Pty&) { return waitForFile(repo.box.root() + kMarker); },
       "feat(docs) was committed; the staging area now shows it"},
      {"at the push question, after a group outside every scope",
       [](CommitBox&) {},
       {},
       [](CommitBox&, Pty& pty) {
         for (const char* question :
              {"Commit docs?", "Commit lib?", "Commit tracked unstaged files?", "Commit these changes?"}) {
           if (!pty.waitFor(question, kWait)) return false;
           if (!pty.send("\r")) return false;
         }
         return pty.waitFor("Push commits to origin?", kWait);
       },
       ""},
      {"during git push",
       [&](CommitBox& repo) {
         repo.box.extra()["GH_KORVEL_PUSH"] = "1";
         hook(repo, "pre-push", ": > '" + repo.box.root() + kMarker + "'\nsleep 2\n");
       },
       {"--auto"},
       [&](CommitBox& repo, Pty&) { return waitForFile(repo.box.root() + kMarker); },
       ""},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    CommitBox repo;
    threeGroups(repo);
    phase.setUp(repo);
    Snapshot before(repo);

    auto pty = runUnderShell(repo, phase.args);
    ASSERT_NE(pty, nullptr);
    ASSERT_TRUE(phase.reach(repo, *pty)) << StripAnsi(pty->output());
    const pid_t killed = onlyChild(pty->pid());
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(pty->waitFor("exit status 137", kWait)) << StripAnsi(pty->output());
    // A git the run had started goes on alone: a hook sleeps, then git finishes.
    std::this_thread::sleep_for(2500ms);

    ASSERT_EQ(runProcess({"git", "status"}, repo.box.env(), repo.box.repo()).status, 0);
    if (*phase.finished != '\0') {
      // The dry run names what is owed and leaves it for the real run.
      const ProcResult dry = repo.runDetached({"--dry-run"});
      EXPECT_NE(dry.out.find("An interrupted run (process " + std::to_string(killed) + ") left docs unsettled"),
                std::string::npos)
          << dry.out;
    }
    const ProcResult next = repo.runDetached({"--auto"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    const std::string line = std::string("Finished an interrupted run (process ") + std::to_string(killed) + "): ";
    if (*phase.finished != '\0') {
      EXPECT_NE(next.out.find(line + phase.finished), std::string::npos) << next.out;
    } else {
      EXPECT_EQ(next.out.find("interrupted run"), std::string::npos) << next.out;
    }
    // Every change committed once, every committed path at HEAD's entry, nothing else changed.
    before.verify();
    EXPECT_EQ(runProcess({"git", "status"}, repo.box.env(), repo.box.repo()).status, 0);
    EXPECT_EQ(repo.gitQuiet({"diff", "--cached"}), "");
    EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
    EXPECT_EQ(leftovers(repo), Files{});
  }
}

// The leftover of a run killed after it wrote the real index: once a hard
// link of it. Opening it for writing would empty the user's index.
TEST(CommitRunRecovery, ALeftoverLinkedToTheIndexIsRemovedNotWrittenThrough) {
  CommitBox repo;
  threeGroups(repo);
  const std::string git = repo.box.repo() + "/.git";
  ASSERT_EQ(::link((git + "/index").c_str(), (git + "/index.gh-korvel").c_str()), 0);
  ASSERT_EQ(::link((git + "/index").c_str(), (git + "/index.gh-korvel-next").c_str()), 0);
  Snapshot before(repo);

  const ProcResult r = repo.runDetached({"--auto"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  EXPECT_EQ(runProcess({"git", "status"}, repo.box.env(), repo.box.repo()).status, 0);
  EXPECT_EQ(repo.commitsSince(before.head()).size(), 3u) << r.out;
  EXPECT_EQ(leftovers(repo), Files{});
  // The index the run wrote is a file of its own.
  struct stat st {};
  ASSERT_EQ(::stat((git + "/index").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(CommitRunRecovery, AStaleIndexLockStopsTheRunBeforeAnythingChanges) {
  CommitBox repo;
  threeGroups(repo);
  writeFile(repo.box.repo() + "/.git/index.lock", "");
  Snapshot before(repo);
  const auto stagedBefore = repo.gitQuiet({"ls-files", "-s"});

  const ProcResult r = repo.runDetached({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("Unable to create '" + repo.root() + "/.git/index.lock': File exists."), std::string::npos)
      << said;
  EXPECT_NE(said.find("may have crashed in this repository earlier:\nremove the file manually to continue."),
            std::string::npos)
      << said;
  EXPECT_TRUE(repo.commitsSince(before.head()).empty());
  EXPECT_TRUE(repo.ollama.requests().empty());
  before.verify();
  EXPECT_TRUE(fs::exists(repo.box.repo() + "/.git/index.lock"));
  fs::remove(repo.box.repo() + "/.git/index.lock");
  EXPECT_EQ(repo.gitQuiet({"ls-files", "-s"}), stagedBefore);
}

// A lock taken during the run and never let go: the commit stands, the run
// says what it owes, and the next run shows the commit in the staging area.
TEST(CommitRunRecovery, AnIndexLockHeldPastTheWaitIsSettledByTheNextRun) {
  CommitBox repo;
  threeGroups(repo);
  const std::string lock = repo.box.repo() + "/.git/index.lock";
  const std::string once = repo.box.root() + "/locked";
  hook(repo, "pre-commit", "[ -e '" + once + "' ] && exit 0\n: > '" + once + "'\n: > '" + lock + "'\n");
  Snapshot before(repo);

  const ProcResult r = repo.runDetached({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err)
                .find(lock + " is held by another git process: the staging area does not show the commit of docs yet; "
                             "the next gh-korvel run finishes it (or git reset -q HEAD -- docs/a.md)"),
            std::string::npos)
      << r.out << r.err;
  ASSERT_EQ(repo.commitsSince(before.head()).size(), 1u) << r.out;

  fs::remove(lock);
  const ProcResult next = repo.runDetached({"--auto"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("): feat(docs) was committed; the staging area now shows it"), std::string::npos) << next.out;
  before.verify();
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
  EXPECT_EQ(leftovers(repo), Files{});
}

// A pre-commit hook stages a file the user had staged in another version:
// the commit holds the hook's version, and so does the staging area after.
TEST(CommitRunRecovery, WhatAHookAddsToACommitCountsAsCommitted) {
  CommitBox repo;
  threeGroups(repo);
  repo.box.write("other.txt", "o\n");
  repo.box.git({"add", "other.txt"});
  repo.box.git({"commit", "-qm", "other"});
  repo.box.write("other.txt", "o staged\n");
  repo.box.git({"add", "other.txt"});
  repo.box.write("other.txt", "o2\n");
  const std::string once = repo.box.root() + "/added";
  hook(repo, "pre-commit", "[ -e '" + once + "' ] && exit 0\n: > '" + once + "'\ngit add other.txt\n");
  Snapshot before(repo);

  const ProcResult r = repo.runDetached({"--auto"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto commits = repo.commitsSince(before.head());
  ASSERT_FALSE(commits.empty()) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), (Files{"docs/a.md", "other.txt"}));
  EXPECT_EQ(repo.gitQuiet({"show", commits[0] + ":other.txt"}), "o2\n");
  before.verify();
  EXPECT_EQ(repo.gitQuiet({"diff", "--cached", "--name-only"}), "");
}

// git reads a relative GIT_INDEX_FILE against the top of the work tree, not
// the folder it was started in.
TEST(CommitRunRecovery, ARelativeIndexFileFromASubfolderNamesTheIndexGitUses) {
  CommitBox repo;
  repo.box.write("keep.txt", "unchanged\n");
  threeGroups(repo);
  const Env plain = repo.box.env();
  const std::string defaultIndex = repo.gitQuiet({"ls-files", "-s"});
  fs::copy_file(repo.box.repo() + "/.git/index", repo.box.repo() + "/.git/alt-index");
  repo.box.extra()["GIT_INDEX_FILE"] = ".git/alt-index";
  const std::string sub = repo.box.repo() + "/lib";
  Snapshot before(repo);

  const ProcResult dry = repo.runDetached({"--dry-run"}, sub);
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out.find("keep.txt"), std::string::npos) << dry.out;

  const ProcResult r = repo.runDetached({"--auto"}, sub);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  EXPECT_EQ(repo.commitsSince(before.head()).size(), 3u) << r.out;
  EXPECT_EQ(repo.gitQuiet({"diff", "--cached", "--name-only"}), "");
  EXPECT_FALSE(fs::exists(sub + "/.git"));
  // The index the variable does not name was never touched.
  EXPECT_EQ(runProcess({"git", "ls-files", "-s"}, plain, repo.box.repo()).out, defaultIndex);
}

// A signal while git pushes (or at a question git asks on the terminal):
// the one closing line, 128 + the signal, nothing left behind. Repeated, as
// the fault it guards against showed only now and then.
TEST(CommitRunRecovery, ASignalDuringThePushEndsTheRunCleanly) {
  struct Way {
    const char* name;
    int status;
    std::function<bool(Pty&)> send;
  };
  const std::vector<Way> ways = {
      {"SIGTERM", 128 + SIGTERM, [](Pty& pty) { return ::kill(pty.pid(), SIGTERM) == 0; }},
      {"Ctrl+C at git's prompt", 128 + SIGINT, [](Pty& pty) { return pty.send("\x03"); }},
  };
  for (const Way& way : ways) {
    for (int round = 1; round <= 20; ++round) {
      SCOPED_TRACE(std::string(way.name) + ", round " + std::to_string(round));
      CommitBox repo;
      threeGroups(repo);
      repo.box.extra()["GH_KORVEL_PUSH"] = "1";
      const std::string started = repo.box.root() + "/push-started";
      // Asks on the terminal as git does for a user name.
      hook(repo, "pre-push", ": > '" + started + "'\nprintf 'Username: ' > /dev/tty\nsleep 2\n");
      Snapshot before(repo);

      auto pty = runOnTerminal(repo, {"--auto"});
      ASSERT_NE(pty, nullptr);
      ASSERT_TRUE(waitForFile(started)) << StripAnsi(pty->output());
      ASSERT_TRUE(pty->waitFor("Username: ", kWait)) << StripAnsi(pty->output());
      ASSERT_TRUE(way.send(*pty));
      EXPECT_EQ(pty->waitExit(kWait), way.status) << StripAnsi(pty->output());
      const std::string out = StripAnsi(pty->output());
      EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
      const std::string closing = "Interrupted: committed docs, lib, the tracked files outside any scope";
      const auto at = out.find(closing);
      EXPECT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.find("Interrupted", at + 1), std::string::npos) << out;
      before.verify();
      EXPECT_EQ(leftovers(repo), Files{});
      EXPECT_TRUE(fs::exists(repo.box.repo() + "/.git/gh-korvel-run"));
    }
  }
}

// Output that goes away stops the run as a signal would: the commits made
// stand and the staging area shows them; nothing is staged for deletion.
TEST(CommitRunRecovery, AClosedOutputEndsTheRunWithStatus141) {
  CommitBox repo;
  threeGroups(repo);
  Snapshot before(repo);
  const ProcResult r =
      runProcess({"setsid", "-w", "bash", "-c", "\"$1\" --auto | head -n 3 > /dev/null; exit \"${PIPESTATUS[0]}\"",
                  "bash", binaryPath()},
                 repo.box.env(), repo.box.repo());
  EXPECT_EQ(r.status, 141) << r.out << r.err;
  before.verify();
  EXPECT_EQ(repo.gitQuiet({"diff", "--cached", "--diff-filter=D", "--name-only"}), "");
  EXPECT_EQ(leftovers(repo), Files{});
  // Whatever was left for later is still there to commit.
  const ProcResult next = repo.runDetached({"--auto"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  before.verify();
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace korvel::testing::commitrun
