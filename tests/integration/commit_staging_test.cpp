// What the user had staged survives the commit run: declined, accepted or cut
// off by a signal, every path no commit took keeps its staged entry, and a
// commit holds exactly its group even while other git processes run.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

std::unique_ptr<Pty> runOnTerminal(CommitBox& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.inheritEnv = false;
  return Pty::spawn(argv, options);
}

/// Everything `git ls-files -s --debug` shows, and the staged diff: the
/// staging area as a user can see it.
std::string stagingArea(CommitBox& repo) {
  return repo.gitQuiet({"ls-files", "-s", "--debug"}) + "\n--\n" + repo.gitQuiet({"diff", "--cached"});
}

enum class Outcome { kDeclined, kAccepted, kSignalled };

struct IndexState {
  const char* name;
  /// Makes the state; lib/plain.txt is changed beside it in every case.
  std::function<void(CommitBox&)> make;
  /// Checks after an accepted run (the lib group committed).
  std::function<void(CommitBox&)> afterCommit;
};

TEST(CommitRunStaging, IndexOnlyStatesSurviveEveryWayOut) {
  const std::vector<IndexState> states = {
      {"staged, then changed again",
       [](CommitBox& r) {
         r.box.write("lib/x.py", "x = staged\n");
         r.box.git({"add", "lib/x.py"});
         r.box.write("lib/x.py", "x = worktree\n");
       },
       [](CommitBox& r) {
         EXPECT_EQ(r.gitQuiet({"show", "HEAD:lib/x.py"}), "x = worktree\n");
       }},
      {"staged removal of a kept file",
       [](CommitBox& r) {
         r.box.git({"rm", "-q", "--cached", "lib/secrets.env"});
       },
       [](CommitBox& r) {
         EXPECT_EQ(r.gitQuiet({"ls-tree", "HEAD", "lib/secrets.env"}), "");
         EXPECT_EQ(readFile(r.box.repo() + "/lib/secrets.env"), "KEY=1\n");
         // Untracked now, and not committed back by the untracked group.
         EXPECT_EQ(r.gitQuiet({"status", "--porcelain", "lib/secrets.env"}), "?? lib/secrets.env\n");
       }},
      {"mode set only in the index",
       [](CommitBox& r) {
         r.box.git({"config", "core.fileMode", "false"});
         r.box.git({"update-index", "--chmod=+x", "lib/run.sh"});
       },
       [](CommitBox& r) {
         EXPECT_EQ(r.gitQuiet({"ls-tree", "HEAD", "lib/run.sh"}).substr(0, 6), "100755");
       }},
      {"intent to add",
       [](CommitBox& r) {
         r.box.write("lib/new.py", "new\n");
         r.box.git({"add", "-N", "lib/new.py"});
       },
       [](CommitBox& r) {
         EXPECT_EQ(r.gitQuiet({"show", "HEAD:lib/new.py"}), "new\n");
       }},
      {"staged new file, then deleted",
       [](CommitBox& r) {
         r.box.write("lib/gone.py", "gone\n");
         r.box.git({"add", "lib/gone.py"});
         std::filesystem::remove(r.box.repo() + "/lib/gone.py");
       },
       [](CommitBox& r) {
         EXPECT_EQ(r.gitQuiet({"ls-tree", "HEAD", "lib/gone.py"}), "");
         EXPECT_EQ(r.gitQuiet({"diff", "--cached", "--name-status"}), "A\tlib/gone.py\n");
       }},
  };

  for (const IndexState& state : states) {
    for (const Outcome outcome : {Outcome::kDeclined, Outcome::kAccepted, Outcome::kSignalled}) {
      SCOPED_TRACE(std::string(state.name) + (outcome == Outcome::kDeclined   ? ", declined"
                                              : outcome == Outcome::kAccepted ? ", accepted"
                                                                              : ", SIGTERM mid-run"));
      CommitBox repo;
      repo.box.write("docs/guide.md", "guide\n");
      repo.box.write("lib/plain.txt", "plain\n");
      repo.box.write("lib/secrets.env", "KEY=1\n");
      repo.box.write("lib/run.sh", "echo run\n");
      repo.box.commitAll("initial");
      repo.box.addOrigin();
      repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
      repo.box.write("docs/guide.md", "guide 2\n");
      repo.box.write("lib/plain.txt", "plain 2\n");
      state.make(repo);
      const std::string staging = stagingArea(repo);
      const std::string headBefore = repo.head();
      // lib as the user can see it: entries (mode, object, stage) and the staged diff.
      const std::string libStaged =
          repo.gitQuiet({"ls-files", "-s", "--", "lib"}) + repo.gitQuiet({"diff", "--cached", "--", "lib"});
      Snapshot before(repo);

      if (outcome == Outcome::kDeclined) {
        const ProcResult r = repo.runDetached({});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        before.verify();
        EXPECT_EQ(repo.head(), headBefore);
        // Nothing committed: the staging area is exactly as it was, stat data and all.
        EXPECT_EQ(stagingArea(repo), staging);
      } else if (outcome == Outcome::kAccepted) {
        const ProcResult r = repo.box.run({"--auto"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        before.verify();
        const auto commits = repo.commitsSince(headBefore);
        ASSERT_GE(commits.size(), 2u) << r.out;
        EXPECT_EQ(repo.subjectOf(commits[1]), "feat(lib): update lib");
        state.afterCommit(repo);
      } else {
        auto pty = runOnTerminal(repo, {});
        ASSERT_NE(pty, nullptr);
        ASSERT_TRUE(pty->waitFor("Commit docs?", kWait)) << StripAnsi(pty->output());
        ASSERT_TRUE(pty->send("\r"));
        ASSERT_TRUE(pty->waitFor("✓ Committed docs", kWait)) << StripAnsi(pty->output());
        ASSERT_TRUE(pty->waitFor("Commit lib?", kWait)) << StripAnsi(pty->output());
        ASSERT_EQ(::kill(pty->pid(), SIGTERM), 0);
        EXPECT_EQ(pty->waitExit(kWait), 128 + SIGTERM) << StripAnsi(pty->output());
        before.verify();
        const std::string out = StripAnsi(pty->output());
        EXPECT_NE(out.find("Interrupted: committed docs; everything else is as it was"), std::string::npos) << out;
        const auto commits = repo.commitsSince(headBefore);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(repo.filesOf(commits[0]), Files{"docs/guide.md"});
        // lib is as the user left it: the new HEAD has the same lib/ as the old one.
        EXPECT_EQ(repo.gitQuiet({"ls-files", "-s", "--", "lib"}) + repo.gitQuiet({"diff", "--cached", "--", "lib"}),
                  libStaged);
        EXPECT_FALSE(std::filesystem::exists(repo.box.repo() + "/.git/gh-korvel.lock"));
        EXPECT_FALSE(std::filesystem::exists(repo.box.repo() + "/.git/index.gh-korvel"));
      }
    }
  }
}

TEST(CommitRunStaging, GitStatusLoopBesideTheRunNeverAddsToACommit) {
  CommitBox repo;
  repo.box.write("README", "readme\n");
  repo.box.write("docs/readme.md", "docs\n");
  repo.box.write("lib/x.py", "x = 0\n");
  repo.box.write("src/a.c", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"docs", {"README", "docs/"}}, {"lib", {"lib/"}}, {"src", {"src/"}}});

  // An editor or a shell prompt does this all the time: git status takes index.lock to refresh it.
  const std::string stop = repo.box.root() + "/stop";
  std::thread loop([&] {
    runProcess({"sh", "-c", "while [ ! -e \"$1\" ]; do git status >/dev/null 2>&1; done", "sh", stop}, repo.box.env(),
               repo.box.repo());
  });
  struct Stop {
    std::string file;
    std::thread& t;
    ~Stop() {
      writeFile(file, "");
      t.join();
    }
  } stopper{stop, loop};

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    repo.box.write("README", "readme " + n + "\n");
    repo.box.write("docs/readme.md", "docs " + n + "\n");
    repo.box.write("lib/x.py", "x = " + n + "\n");
    repo.box.write("src/a.c", "a " + n + "\n");
    // The loop holds index.lock now and then: the test's own git add waits its turn.
    ASSERT_EQ(sh("until git add README lib/x.py 2>/dev/null; do :; done", repo.box.repo(), repo.box.env()).status, 0);
    Snapshot before(repo);

    const ProcResult r = repo.box.run({"--auto"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    before.verify();
    const auto commits = repo.commitsSince(before.head());
    ASSERT_EQ(commits.size(), 3u) << r.out;
    EXPECT_EQ(repo.filesOf(commits[0]), (Files{"README", "docs/readme.md"}));
    EXPECT_EQ(repo.filesOf(commits[1]), Files{"lib/x.py"});
    EXPECT_EQ(repo.filesOf(commits[2]), Files{"src/a.c"});
  }
}

TEST(CommitRunStaging, APathStagedByAnotherProcessStopsTheRunBeforeTheCommit) {
  CommitBox repo;
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("lib/x.py", "x\n");
  repo.box.write("other.txt", "o\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
  repo.box.write("docs/a.md", "a2\n");
  repo.box.write("lib/x.py", "x2\n");
  repo.box.write("other.txt", "o2\n");
  // While lib's message is written, something else stages other.txt in the index the run commits from.
  // The handler runs on the server's thread: it owns what it uses. Written at lib's turn, not ahead of it
  // during docs' commit, so that the stray shows at lib's check.
  repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
  Env env = repo.box.env();
  env["GIT_INDEX_FILE"] = repo.box.repo() + "/.git/index.gh-korvel";
  repo.ollama.onGenerate([env, dir = repo.box.repo()](const GenerateRequest& request) {
    if (scopeOf(request.prompt) == "lib") runProcess({"git", "add", "other.txt"}, env, dir);
    return GenerateReply::text(messageFor(request.prompt));
  });
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Nothing committed for lib: another git process staged other.txt during the run");
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(repo.filesOf(commits[0]), Files{"docs/a.md"});
  EXPECT_TRUE(repo.staged().empty());
}

// Another process stages into the real index while the run goes on (an
// editor's git integration): before the first commit and between two. What
// it staged is still staged afterwards, beside the run's commits.
TEST(CommitRunStaging, WhatAnotherProcessStagesDuringTheRunStaysStaged) {
  CommitBox repo;
  repo.box.write(".gitignore", "*.log\n");
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("lib/x.py", "x\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
  repo.box.write("docs/a.md", "a2\n");
  repo.box.write("lib/x.py", "x2\n");
  // Ignored, so no group of the run takes them.
  repo.box.write("first.log", "1\n");
  repo.box.write("second.log", "2\n");
  repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
  repo.ollama.onGenerate([env = repo.box.env(), dir = repo.box.repo()](const GenerateRequest& request) {
    const std::string file = scopeOf(request.prompt) == "docs" ? "first.log" : "second.log";
    runProcess({"git", "add", "-f", file}, env, dir);
    return GenerateReply::text(messageFor(request.prompt));
  });

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(repo.gitQuiet({"log", "-2", "--format=%s"}), "feat(lib): update lib\nfeat(docs): update docs\n");
  EXPECT_EQ(repo.staged(), (Files{"first.log", "second.log"}));
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "A  first.log\nA  second.log\n");
}

TEST(CommitRunStaging, ASecondRunRefusesAtOnceNamingTheFirst) {
  CommitBox repo;
  // Counts the first run's requests: none may be made ahead while the others are refused.
  repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("lib/x.py", "x\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
  repo.box.write("docs/a.md", "a2\n");
  repo.box.write("lib/x.py", "x2\n");
  Snapshot before(repo);

  auto first = runOnTerminal(repo, {});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->waitFor("Commit docs?", kWait)) << StripAnsi(first->output());

  const std::string refusal =
      "Another gh-korvel run (process " + std::to_string(first->pid()) + ") is working in this repository";
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {{{"--auto"}, true}, {{"init"}, true}, {{"refresh"}, true}, {{"remove"}, true},
                                   {{"sync"}, true},   {{"undo"}, true}, {{"list"}, false},   {{"db-path"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ProcResult second = repo.runDetached(c.args);
    if (c.refused) {
      EXPECT_EQ(second.status, 1) << second.out << second.err;
      EXPECT_EQ(ownLines(second.out), std::vector<std::string>{refusal}) << second.out;
    } else {
      EXPECT_EQ(second.status, 0) << second.out << second.err;
    }
  }
  EXPECT_TRUE(repo.ollama.requests("/api/generate").size() == 1u);  // the first run's docs message only

  ASSERT_TRUE(first->send("\r"));
  ASSERT_TRUE(first->waitFor("Commit lib?", kWait));
  ASSERT_TRUE(first->send("\r"));
  ASSERT_TRUE(first->waitFor("Push commits to origin?", kWait));
  ASSERT_TRUE(first->send("n"));
  ASSERT_EQ(first->waitExit(kWait), 0) << StripAnsi(first->output());
  before.verify();
  EXPECT_EQ(repo.commitsSince(before.head()).size(), 2u);

  // Gone with the run that held it: the next run goes ahead.
  EXPECT_FALSE(std::filesystem::exists(repo.box.repo() + "/.git/gh-korvel.lock"));
  const ProcResult after = repo.box.run({"--auto"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
}  // namespace korvel::testing::commitrun
