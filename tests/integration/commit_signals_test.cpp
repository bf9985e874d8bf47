// A signal at any point of the commit run: the terminal is as before, a
// running git is stopped and waited for, the staging area is the user's, one
// line says what was committed, and the status is 128 plus the signal.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

/// The one child of `parent` (how gh runs an extension: under sh -c), or 0.
pid_t onlyChild(pid_t parent) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

/// Whether `pid` still runs; a zombie has stopped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, in parentheses that may hold anything.
  const std::size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] != 'Z';
}

/// Runs the binary on a terminal under `sh -c`, with `stty -a` written to
/// before.txt and after.txt around it and its exit status printed.
std::unique_ptr<Pty> runUnderShell(CommitBox& repo, const std::vector<std::string>& args) {
  // The trap keeps the shell alive through a Ctrl+C, to print the status; the run gets SIGINT as usual.
  std::string command = "trap : INT; stty -a > \"$1\"; \"$3\"";
  for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 4) + "\"";
  command += "; echo \"exit status $?\"; stty -a > \"$2\"";
  std::vector<std::string> argv{
      "sh", "-c", command, "sh", repo.box.root() + "/before.txt", repo.box.root() + "/after.txt", binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.inheritEnv = false;
  return Pty::spawn(argv, options);
}

void twoScopes(CommitBox& repo) {
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("lib/x.py", "x\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
  repo.box.write("docs/a.md", "a2\n");
  repo.box.write("lib/x.py", "x2\n");
  repo.box.git({"add", "lib/x.py"});
}

TEST(CommitRunSignals, AtAQuestionTheTerminalComesBackAsItWas) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    CommitBox repo;
    twoScopes(repo);
    Snapshot before(repo);

    auto pty = runUnderShell(repo, {});
    ASSERT_NE(pty, nullptr);
    ASSERT_TRUE(pty->waitFor("Commit docs?", kWait)) << StripAnsi(pty->output());
    const pid_t run = onlyChild(pty->pid());
    ASSERT_GT(run, 0);
    ASSERT_EQ(::kill(run, sig), 0);
    const std::string status = "exit status " + std::to_string(128 + sig);
    ASSERT_TRUE(pty->waitFor(status, kWait)) << StripAnsi(pty->output());
    ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
    before.verify();

    const std::string stty = readFile(repo.box.root() + "/before.txt");
    ASSERT_FALSE(stty.empty());
    EXPECT_EQ(readFile(repo.box.root() + "/after.txt"), stty);
    const std::string out = StripAnsi(pty->output());
    EXPECT_NE(out.find("Interrupted: nothing was committed, and everything is as it was"), std::string::npos) << out;
    EXPECT_TRUE(repo.commitsSince(before.head()).empty());
    EXPECT_EQ(repo.staged(), std::vector<std::string>{"lib/x.py"});
  }
}

TEST(CommitRunSignals, ASlowHookIsStoppedWithTheRunAndCommitsNothing) {
  CommitBox repo;
  twoScopes(repo);
  const std::string started = repo.box.root() + "/hook-started";
  // The hook names its git, then keeps it waiting far longer than the run lasts.
  repo.box.write(".git/hooks/pre-commit", "#!/bin/sh\necho $PPID > '" + started + ".part'\nmv '" + started +
                                              ".part' '" + started + "'\nsleep 10\nexit 0\n");
  std::filesystem::permissions(repo.box.repo() + "/.git/hooks/pre-commit", std::filesystem::perms::owner_all);
  Snapshot before(repo);

  auto pty = runUnderShell(repo, {"--auto"});
  ASSERT_NE(pty, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << StripAnsi(pty->output());
  const pid_t git = std::stoi(readFile(started));
  const pid_t run = onlyChild(pty->pid());
  ASSERT_GT(run, 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(run, SIGTERM), 0);
  ASSERT_TRUE(pty->waitFor("exit status 143", kWait)) << StripAnsi(pty->output());
  // git was stopped, not left to finish its commit after we are gone: it is
  // looked at before the terminal closes, which would end it anyway.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);
  EXPECT_FALSE(running(git)) << "git " << git << " outlived the run";
  ASSERT_EQ(pty->waitExit(kWait), 0);
  before.verify();
  EXPECT_TRUE(repo.commitsSince(before.head()).empty());
  EXPECT_EQ(repo.staged(), std::vector<std::string>{"lib/x.py"});
  EXPECT_EQ(readFile(repo.box.root() + "/after.txt"), readFile(repo.box.root() + "/before.txt"));
  const std::string out = StripAnsi(pty->output());
  EXPECT_NE(out.find("Interrupted: nothing was committed, and everything is as it was"), std::string::npos) << out;
}

TEST(CommitRunSignals, CtrlCWhileTheModelThinksEndsTheRunAfterWhatWasCommitted) {
  CommitBox repo;
  twoScopes(repo);
  // docs answers at once; lib's message takes long enough to be interrupted.
  repo.ollama.queueGenerate(GenerateReply::text("feat(docs): update docs"));
  GenerateReply slow = GenerateReply::text("feat(lib): update lib");
  slow.delay = 5s;
  repo.ollama.queueGenerate(slow);
  Snapshot before(repo);

  auto pty = runUnderShell(repo, {"--auto"});
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(pty->waitFor("✓ Committed docs", kWait)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->waitFor("Processing scope: lib", kWait));
  // The run waits for lib's message under the spinner, and the server has its request.
  ASSERT_TRUE(pty->waitFor("Generating commit message...", kWait)) << StripAnsi(pty->output());
  ASSERT_TRUE(repo.ollama.awaitRequests("/api/generate", 2));
  // Ctrl+C on the terminal: SIGINT to the whole foreground group.
  ASSERT_TRUE(pty->send("\x03"));
  ASSERT_TRUE(pty->waitFor("exit status 130", kWait)) << StripAnsi(pty->output());
  ASSERT_EQ(pty->waitExit(kWait), 0);
  before.verify();
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(repo.subjectOf(commits[0]), "feat(docs): update docs");
  EXPECT_EQ(repo.staged(), std::vector<std::string>{"lib/x.py"});
  EXPECT_EQ(readFile(repo.box.root() + "/after.txt"), readFile(repo.box.root() + "/before.txt"));
  const std::string out = StripAnsi(pty->output());
  EXPECT_NE(out.find("Interrupted: committed docs; everything else is as it was"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvel::testing::commitrun
