// `undo` takes back the last commit run: HEAD where the run started, the
// staging area exactly as before it, the work tree untouched; and it refuses
// once anything was built on the run (a push, a later commit, a new staging).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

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

/// Everything undo must put back, read with git and from the disk.
struct State {
  std::string head;
  std::string entries;  // git ls-files -s
  std::string cached;   // git diff --cached
  std::string status;   // git status --porcelain: intent-to-add shows as " A"
  std::map<std::string, std::string> files;

  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  os << "HEAD " << s.head << "\n" << s.entries << s.cached << s.status;
  for (const auto& [path, bytes] : s.files) os << path << ": " << bytes;
  return os;
}

State stateOf(CommitBox& repo) {
  State s{repo.head(),
          repo.gitQuiet({"ls-files", "-s"}),
          repo.gitQuiet({"diff", "--cached"}),
          repo.gitQuiet({"status", "--porcelain", "--untracked-files=all"}),
          {}};
  const fs::path top(repo.box.repo());
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string relative = fs::relative(entry.path(), top).string();
    if (relative == ".git" || relative.rfind(".git/", 0) == 0 || !entry.is_regular_file()) continue;
    s.files[relative] = readFile(entry.path().string());
  }
  return s;
}

/// Scopes docs and lib; before the run a staged change (changed again
/// since), an intent-to-add, a staged removal of a kept file, an unstaged
/// change and an untracked file. origin holds the first commit.
void pendingWork(CommitBox& repo) {
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("lib/x.py", "x\n");
  repo.box.write("notes.txt", "n\n");
  repo.box.write("gone.txt", "g\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.git({"push", "-q", "origin", "main"});
  repo.seed({{"docs", {"docs/"}}, {"lib", {"lib/"}}});
  repo.box.write("docs/a.md", "a staged\n");
  repo.box.git({"add", "docs/a.md"});
  repo.box.write("docs/a.md", "a2\n");
  repo.box.write("lib/new.py", "new\n");
  repo.box.git({"add", "-N", "lib/new.py"});
  repo.box.git({"rm", "-q", "--cached", "gone.txt"});
  repo.box.write("notes.txt", "n2\n");
  repo.box.write("u.txt", "u\n");
}

/// A commit run on the terminal that says yes to every group and no to the push.
void runWithoutPush(CommitBox& repo) {
  auto pty = runOnTerminal(repo, {});
  ASSERT_NE(pty, nullptr);
  for (const char* question : {"Commit docs?", "Commit lib?", "Commit tracked unstaged files?", "Commit these changes?",
                               "Commit untracked files?", "Commit these changes?"}) {
    ASSERT_TRUE(pty->waitFor(question, kWait)) << question << "\n" << StripAnsi(pty->output());
    ASSERT_TRUE(pty->send("\r"));
  }
  ASSERT_TRUE(pty->waitFor("Push commits to origin?", kWait)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("n"));
  ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
}

TEST(Undo, TakesBackTheLastRunLeavingIndexAndWorkTreeAsBeforeIt) {
  CommitBox repo;
  pendingWork(repo);
  const State before = stateOf(repo);
  runWithoutPush(repo);
  const auto commits = repo.commitsSince(before.head);
  ASSERT_EQ(commits.size(), 4u);
  ASSERT_NE(stateOf(repo), before);

  const ProcResult undo = repo.runDetached({"undo", "--auto"});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  const auto said = lines(undo.out);
  EXPECT_TRUE(contains(said, "4 commit(s) to take back, HEAD back to " + before.head.substr(0, 7) + ":")) << undo.out;
  for (const std::string& commit : commits) {
    const std::string line = "  " + repo.gitQuiet({"rev-parse", "--short", commit}).substr(0, 7) + " ";
    EXPECT_NE(undo.out.find(line + repo.subjectOf(commit) + "\n"), std::string::npos) << line << "\n" << undo.out;
  }
  EXPECT_TRUE(contains(said, "✓ Undid 4 commit(s): the changes are in the work tree, staged as before the run"))
      << undo.out;
  EXPECT_EQ(stateOf(repo), before);
  EXPECT_EQ(intentToAdd(repo), std::set<std::string>{"lib/new.py"});
  // The branch moved, and git says so in its log.
  EXPECT_NE(repo.gitQuiet({"reflog", "-1", "main"}).find("gh-korvel undo: moving to " + before.head),
            std::string::npos);

  // Taken back once: the record goes with it.
  const ProcResult again = repo.runDetached({"undo", "--auto"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE((again.out + again.err).find("Nothing to undo: no finished gh-korvel run is recorded in this repository"),
            std::string::npos)
      << again.out << again.err;
  EXPECT_EQ(stateOf(repo), before);
}

// The dry run and a no both list the commits and leave everything as it is;
// the undo after them still works.
TEST(Undo, TheDryRunAndANoChangeNothing) {
  CommitBox repo;
  pendingWork(repo);
  const State before = stateOf(repo);
  runWithoutPush(repo);
  const State after = stateOf(repo);
  const std::string record = readFile(repo.box.repo() + "/.git/gh-korvel-run");
  const std::string newest = repo.subjectOf("HEAD");

  const ProcResult dry = repo.runDetached({"undo", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find(newest), std::string::npos) << dry.out;
  EXPECT_TRUE(contains(lines(dry.out), "Dry run: nothing undone")) << dry.out;
  EXPECT_EQ(stateOf(repo), after);

  auto pty = runOnTerminal(repo, {"undo"});
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(pty->waitFor("Undo these commits?", kWait)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("n"));
  EXPECT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  EXPECT_NE(StripAnsi(pty->output()).find(newest), std::string::npos);
  EXPECT_NE(StripAnsi(pty->output()).find("Nothing undone"), std::string::npos) << StripAnsi(pty->output());
  EXPECT_EQ(stateOf(repo), after);
  EXPECT_EQ(readFile(repo.box.repo() + "/.git/gh-korvel-run"), record);

  // A held index.lock stops it as it stops git.
  const std::string lock = repo.box.repo() + "/.git/index.lock";
  writeFile(lock, "");
  const ProcResult locked = repo.runDetached({"undo", "--auto"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE((locked.out + locked.err).find("Unable to create '" + repo.root() + "/.git/index.lock': File exists."),
            std::string::npos)
      << locked.out << locked.err;
  fs::remove(lock);
  EXPECT_EQ(stateOf(repo), after);

  pty = runOnTerminal(repo, {"undo"});
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(pty->waitFor("Undo these commits?", kWait)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("y"));
  EXPECT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  EXPECT_EQ(stateOf(repo), before);
}

TEST(Undo, RefusesOnceSomethingWasBuiltOnTheRun) {
  struct Case {
    const char* name;
    /// What happens after the run; true when the run itself is to push.
    bool autoRun;
    std::function<void(CommitBox&)> since;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // An auto run answers the push question yes, as every other.
      {"pushed by an auto run", true, [](CommitBox&) {},
       "Cannot undo the last run: its commits were pushed (origin/main holds them); take them back with git revert "
       "instead"},
      {"pushed by hand", false,
       [](CommitBox& repo) {
         repo.box.git({"push", "-q", "origin", "main"});
       },
       "Cannot undo the last run: its commits were pushed (origin/main holds them); take them back with git revert "
       "instead"},
      {"a later commit", false,
       [](CommitBox& repo) {
         repo.box.write("later.txt", "l\n");
         repo.box.git({"add", "later.txt"});
         repo.box.git({"commit", "-qm", "later"});
       },
       "Cannot undo the last run: HEAD moved on since it ended (the run left it at "},
      {"staged since", false,
       [](CommitBox& repo) {
         repo.box.write("notes.txt", "n3\n");
         repo.box.git({"add", "notes.txt"});
         repo.box.git({"rm", "-q", "--cached", "lib/x.py"});
       },
       "Cannot undo the last run: the staging area changed since it ended (lib/x.py, notes.txt); undoing would "
       "lose what was staged since"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    pendingWork(repo);
    if (c.autoRun) {
      const ProcResult run = repo.runDetached({"--auto"});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    } else {
      runWithoutPush(repo);
    }
    c.since(repo);
    const State held = stateOf(repo);
    for (const char* flag : {"--auto", "--dry-run"}) {
      const ProcResult undo = repo.runDetached({"undo", flag});
      EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
      EXPECT_NE((undo.out + undo.err).find(c.refusal), std::string::npos) << undo.out << undo.err;
      EXPECT_EQ(stateOf(repo), held);
    }
  }
}

TEST(Undo, NothingToUndoWithoutARunOrWithoutItsCommits) {
  CommitBox repo;
  repo.box.write("a.txt", "a\n");
  repo.box.commitAll("initial");
  repo.seed({{"docs", {"docs/"}}});
  const ProcResult none = repo.runDetached({"undo", "--auto"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE((none.out + none.err).find("Nothing to undo: no finished gh-korvel run is recorded in this repository"),
            std::string::npos)
      << none.out << none.err;

  // A run that committed nothing (no terminal: every group declined) is nothing to undo either.
  repo.box.write("a.txt", "a2\n");
  const ProcResult run = repo.runDetached({});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const ProcResult empty = repo.runDetached({"undo", "--auto"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE((empty.out + empty.err).find("Nothing to undo: the last gh-korvel run made no commits"), std::string::npos)
      << empty.out << empty.err;
}

// Before the repository's first commit, undo leaves it without one again.
TEST(Undo, TakesBackTheFirstCommitsOfARepository) {
  CommitBox repo;
  repo.box.write("docs/a.md", "a\n");
  repo.box.write("b.txt", "b\n");
  repo.box.git({"add", "b.txt"});
  repo.seed({{"docs", {"docs/"}}});
  const State before = stateOf(repo);
  ASSERT_EQ(before.head, "");
  const ProcResult run = repo.runDetached({"--auto"});
  ASSERT_FALSE(repo.head().empty()) << run.out << run.err;

  const ProcResult undo = repo.runDetached({"undo", "--auto"});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_NE(undo.out.find("HEAD back to no commit:"), std::string::npos) << undo.out;
  EXPECT_EQ(stateOf(repo), before);
  EXPECT_EQ(repo.gitQuiet({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
}

}  // namespace
}  // namespace korvel::testing::commitrun
