// The commit run's questions on a real terminal: declined groups come back
// later, and --push takes away only the push question.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr const char* kEnter = "\r";
constexpr const char* kCtrlC = "\x03";

std::unique_ptr<Pty> runOnTerminal(CommitBox& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.inheritEnv = false;
  return Pty::spawn(argv, options);
}

/// Waits for the question, answers it, and waits for what the answer prints.
void answer(Pty& pty, const std::string& question, const char* key, const std::string& outcome) {
  ASSERT_TRUE(pty.waitFor(question, kWait)) << "no question " << question << "\n" << StripAnsi(pty.output());
  ASSERT_TRUE(pty.send(key));
  ASSERT_TRUE(pty.waitFor(outcome, kWait)) << "no " << outcome << "\n" << StripAnsi(pty.output());
}

TEST(CommitRunPrompts, DeclinedFilesAreOfferedAgainLater) {
  CommitBox repo;
  // The requests are counted and read in order: a message asked for ahead would come between them.
  repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("src/core.go", "c\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"core", {"src/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("src/core.go", "c2\n");
  repo.box.write("src/api/new.go", "n\n");
  repo.box.git({"add", "src/api/new.go"});  // staged before the run
  Snapshot before(repo);

  auto pty = runOnTerminal(repo, {});
  ASSERT_NE(pty, nullptr);
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit api?", kCtrlC, "  Skipped api"));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit core?", kCtrlC, "  Skipped core"));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit tracked unstaged files?", kEnter, "Generating commit message..."));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit these changes?", kEnter, "✓ Committed these changes"));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit untracked files?", kEnter, "Generating commit message..."));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit these changes?", kCtrlC, "  Skipped these changes"));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Push commits to origin?", kCtrlC, "Skipped push"));
  ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  before.verify();
  EXPECT_NE(StripAnsi(pty->output()).find("✓ Done!"), std::string::npos);

  // A declined scope's files are not offered to the wider scope around it;
  // the remaining groups held everything still uncommitted.
  const auto requests = repo.ollama.requests("/api/generate");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].body.find("Use this scope: core"), std::string::npos);
  EXPECT_NE(requests[1].body.find("a/src/core.go"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("a/src/api/a.go"), std::string::npos);
  EXPECT_NE(requests[2].body.find("a/src/api/a.go"), std::string::npos);
  EXPECT_NE(requests[3].body.find("a/src/api/new.go"), std::string::npos);

  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(repo.filesOf(commits[0]), (Files{"src/api/a.go", "src/core.go"}));
  // The file staged before the run was declined every time: still staged, as the user left it.
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "A  src/api/new.go\n");
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "for-each-ref"}), "");
}

TEST(CommitRunPrompts, PushFlagSkipsOnlyThePushQuestion) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.write("notes.txt", "n\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
  repo.box.write("notes.txt", "n2\n");
  Snapshot before(repo);

  auto pty = runOnTerminal(repo, {"--push"});
  ASSERT_NE(pty, nullptr);
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit core?", kEnter, "✓ Committed core"));
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit tracked unstaged files?", kCtrlC, "Unpushed Commits"));
  ASSERT_TRUE(pty->waitFor("✓ Pushed to origin/main", kWait)) << StripAnsi(pty->output());
  ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  before.verify();

  const std::string out = StripAnsi(pty->output());
  EXPECT_EQ(out.find("Push commits to origin?"), std::string::npos) << out;
  // git may ask on the terminal during the push: a plain line, no spinner drawn over it.
  EXPECT_NE(out.find("\nPushing to origin/main...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("⠋ Pushing"), std::string::npos) << out;
  EXPECT_EQ(repo.commitsSince(before.head()).size(), 1u);
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "rev-parse", "refs/heads/main"}),
            repo.head() + "\n");
}

// git asking on the terminal during the push (here an ssh host-key question):
// the question and the typed answer stay on screen, and the answer reaches git.
TEST(CommitRunPrompts, GitsOwnQuestionDuringThePushShowsAndIsAnswered) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.git({"remote", "set-url", "origin", "ssh://build-box.invalid" + repo.box.root() + "/origin.git"});
  const std::string ssh = repo.box.root() + "/ssh.sh";
  writeFile(ssh,
            "#!/bin/sh\n"
            "printf 'Are you sure you want to continue connecting (yes/no)? ' > /dev/tty\n"
            "read answer < /dev/tty\n"
            "[ \"$answer\" = yes ] || exit 255\n"
            "shift\n"
            "exec sh -c \"$*\"\n");
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  repo.box.extra()["GIT_SSH_COMMAND"] = ssh;
  repo.box.extra()["GIT_SSH_VARIANT"] = "simple";
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
  Snapshot before(repo);

  auto pty = runOnTerminal(repo, {"--push"});
  ASSERT_NE(pty, nullptr);
  ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit core?", kEnter, "✓ Committed core"));
  ASSERT_TRUE(pty->waitFor("(yes/no)? ", kWait)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("yes\r"));
  ASSERT_TRUE(pty->waitFor("✓ Pushed to origin/main", kWait)) << StripAnsi(pty->output());
  ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  before.verify();

  const std::string out = StripAnsi(pty->output());
  EXPECT_NE(out.find("Pushing to origin/main...\nAre you sure you want to continue connecting (yes/no)? yes"),
            std::string::npos)
      << out;
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "rev-parse", "refs/heads/main"}),
            repo.head() + "\n");
}

}  // namespace
}  // namespace korvel::testing::commitrun
