// remove as a user meets it: only the current repository goes, only when it is
// configured and confirmed, and never outside a repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/store_seed.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

// Seeds rows straight into the store under the sandbox's data home, runs `remove` once and
// compares status, output and the rows left. `repoRoot` yields the path the program looks up, so
// the row seeded for the current repository has to use exactly that string. kOther stands for
// another repository; it is only a row, and wherever it is seeded it must survive. `storedPaths`
// renders a row as path and scope count, so a path ending in ":0" is a repository without scopes.
const std::string kOther = "/home/u/other";

std::string repoRoot(Sandbox& box) {
  // Git ends its output with a newline, which would make the seeded path differ from the stored
  // one.
  std::string root = box.git({"rev-parse", "--show-toplevel"});
  while (!root.empty() && root.back() == '\n') root.pop_back();
  return root;
}

std::vector<std::string> storedPaths(const Sandbox& box) {
  std::vector<std::string> paths;
  for (const auto& repo : storedRepos(box.dataHome()))
    paths.push_back(repo.Path + ":" + std::to_string(repo.ScopeCount));
  return paths;
}

TEST(Remove, AutoModeDeletesTheCurrentRepositoryOnly) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    Env env;
    std::string subdir;
  };
  const std::vector<Case> cases = {
      {"flag", {"--auto", "remove"}, {}, ""},
      {"flag after the command", {"remove", "--auto"}, {}, ""},
      {"environment", {"remove"}, {{"GH_KORVEL_AUTO", "1"}}, ""},
      {"from a subfolder", {"--auto", "remove"}, {}, "src/deep"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string root = repoRoot(box);
    seedScopes(box.dataHome(), kOther, {{"core", {"src/"}}}, "2024-01-01 00:00:00");
    seedScopes(box.dataHome(), root, {{"api", {"api/"}}, {"docs", {"docs/"}}}, "2024-02-01 00:00:00");
    for (const auto& [k, v] : c.env) box.extra()[k] = v;
    // For an empty subdir this is the repository itself, and creating a folder that exists does
    // nothing.
    std::filesystem::create_directories(box.repo() + "/" + c.subdir);

    const ProcResult r = box.run(c.args, box.repo() + "/" + c.subdir);
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.out, "✓ Removed repo\n") << c.label;
    EXPECT_EQ(r.err, "") << c.label << ": auto mode shows no prompt";
    // The current repository's row with its two scopes is gone, and the other one still has its
    // single scope.
    EXPECT_EQ(storedPaths(box), std::vector<std::string>{kOther + ":1"}) << c.label;
  }
}

TEST(Remove, WithoutATerminalTheQuestionIsDeclinedAndNothingGoes) {
  Sandbox box;
  const std::string root = repoRoot(box);
  seedScopes(box.dataHome(), root, {{"api", {"api/"}}});

  // The question reads the controlling terminal, not stdin: run without one, as
  // CI does, so a developer's own terminal cannot answer it.
  const ProcResult r = runProcess({"setsid", "--wait", binaryPath(), "remove"}, box.env(), box.repo());
  // `setsid --wait` returns the exit status of the program it started, so 0 here is the status of
  // `remove` after a declined question.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kNoTerminalWarning) + "\nCancelled\n");
  EXPECT_EQ(storedPaths(box), std::vector<std::string>{root + ":1"});
}

TEST(Remove, RepositoryWithoutScopesIsNotInTheDatabase) {
  // A row without scopes counts as not configured: it stays, even in auto mode.
  for (const bool rowWithoutScopes : {true, false}) {
    Sandbox box;
    const std::string root = repoRoot(box);
    seedScopes(box.dataHome(), kOther, {{"core", {"src/"}}}, "2024-01-01 00:00:00");
    // An empty scope map still creates the row, with a count of 0.
    if (rowWithoutScopes) seedScopes(box.dataHome(), root, {}, "2024-02-01 00:00:00");

    const ProcResult r = box.run({"--auto", "remove"});
    // Finding nothing to remove is reported but is not a failure.
    EXPECT_EQ(r.status, 0) << rowWithoutScopes;
    EXPECT_EQ(r.out, "Repository not in database: repo\n") << rowWithoutScopes;
    // The row with the later date is listed first, so the seeded dates fix the order expected
    // here.
    const std::vector<std::string> expected = rowWithoutScopes ? std::vector<std::string>{root + ":0", kOther + ":1"}
                                                               : std::vector<std::string>{kOther + ":1"};
    EXPECT_EQ(storedPaths(box), expected) << rowWithoutScopes;
  }
}

TEST(Remove, OutsideARepositoryStopsAtTheGuard) {
  Sandbox box;
  seedScopes(box.dataHome(), kOther, {{"core", {"src/"}}});
  // The home folder lies outside the repository. With --auto there is no question to decline, so
  // only the guard can stop the run.
  const ProcResult r = box.run({"--auto", "remove"}, box.home());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Not in a git repository\n");
  EXPECT_EQ(storedPaths(box), std::vector<std::string>{kOther + ":1"});
}

}  // namespace
}  // namespace korvel::testing
