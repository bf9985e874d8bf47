// The commit run leaves unfinished operations alone, and takes any file name
// from anywhere in the work tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;

// A refusal must come before any effect: afterwards the index, HEAD, the work tree, the model's
// request list and origin are all checked for traces.
TEST(CommitRunGuard, RefusesWhileAnOperationIsInProgress) {
  struct Case {
    const char* operation;
    const char* setup;  // leaves the operation unfinished
  };
  // Each setup ends in "; true" because git exits non-zero when it stops at a conflict, which is
  // the state wanted here. The second merge has no conflict: --no-commit leaves it open with a
  // clean index, so looking for unmerged entries alone would miss it.
  const Case cases[] = {
      {"merge",
       "git checkout -q -b other base && echo other > f.txt && git commit -qam other &&"
       " git checkout -q main && git merge other >/dev/null; true"},
      {"merge",
       "git checkout -q -b other base && echo x > g.txt && git add g.txt && git commit -qm other &&"
       " git checkout -q main && git merge --no-commit --no-ff other >/dev/null 2>&1; true"},
      {"rebase",
       "git checkout -q -b other base && echo other > f.txt && git commit -qam other &&"
       " git rebase main >/dev/null 2>&1; true"},
      {"cherry-pick",
       "git checkout -q -b other base && echo other > f.txt && git commit -qam other &&"
       " git checkout -q main && git cherry-pick other >/dev/null 2>&1; true"},
      {"revert", "echo again > f.txt && git commit -qam again && git revert --no-edit HEAD~1 >/dev/null 2>&1; true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    CommitBox repo;
    repo.box.write("f.txt", "base\n");
    repo.box.commitAll("base");
    // The setups branch from this tag. "main" then rewrites the same line of f.txt, which is what
    // makes a branch that writes "other" conflict.
    repo.box.git({"tag", "base"});
    repo.box.write("f.txt", "main\n");
    repo.box.commitAll("main");
    repo.box.addOrigin();
    repo.seed({{"all", {""}}});
    ASSERT_EQ(sh(c.setup, repo.box.repo(), repo.box.env()).status, 0);
    // An ordinary new file that the "all" scope would take, so there is something to commit in
    // every case.
    repo.box.write("loose.txt", "new\n");
    // Kept as raw text with mode, object id and stage, so a conflict's stages 1 to 3 must survive
    // as they were, not just the list of paths.
    const std::string index = repo.gitQuiet({"ls-files", "-s", "--unmerged"}) + repo.gitQuiet({"ls-files", "-s"});
    const std::string head = repo.head();
    Snapshot before(repo);

    const ProcResult r = repo.box.run({"--auto"});
    EXPECT_EQ(r.status, 1);
    before.verify();
    // The whole list is compared, so the refusal has to be the only line of the program's own,
    // with nothing printed before it.
    EXPECT_EQ(ownLines(r.out), std::vector<std::string>{std::string("Resolve the ") + c.operation +
                                                        " in progress (or abort it) before running gh korvel"})
        << r.out;
    EXPECT_EQ(repo.gitQuiet({"ls-files", "-s", "--unmerged"}) + repo.gitQuiet({"ls-files", "-s"}), index);
    EXPECT_EQ(repo.head(), head);
    EXPECT_TRUE(repo.ollama.requests().empty());
    // Origin has no refs unless something is pushed, so an empty list shows that the run pushed
    // nothing.
    EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "for-each-ref"}), "");
  }
}

TEST(CommitRunPaths, UnusualNamesFromASubdirectoryJustWork) {
  CommitBox repo;
  // Git ends names with a line feed unless -z is given, so this name holds together only where
  // NUL-separated output is read.
  const std::string newline = "new\nline.txt";
  // Names that mean something else to git when passed on unguarded: -f reads as an option, * as a
  // pattern for every path, and app/[id]/page.tsx as a pattern that also fits app/i/page.tsx.
  for (const std::string& f :
       {std::string("-f"), std::string("*"), std::string("café.txt"), std::string("app/[id]/page.tsx"),
        std::string("app/i/page.tsx"), std::string("src/deep/keep.txt")}) {
    repo.box.write(f, "v1\n");
  }
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"app", {"app/"}}, {"src", {"src/"}}});

  repo.box.write("-f", "v2\n");
  // Deletes the one file named *, as std::filesystem expands no patterns; the run then has to
  // commit a removal under that name.
  std::filesystem::remove(repo.box.repo() + "/*");
  repo.box.write("café.txt", "v2\n");
  repo.box.write("app/[id]/page.tsx", "v2\n");
  repo.box.write("app/[id]/new file.tsx", "v1\n");
  repo.box.write("src/deep/x.txt", "v1\n");
  // Untracked, so it has to be added by name; read as an option, it would stage the whole tree.
  repo.box.write("--all", "v1\n");
  repo.box.write(newline, "v1\n");
  // Begins like git's pathspec magic, where :(top) means "from the root" and only "magic" would be
  // left as the path.
  repo.box.write(":(top)magic", "v1\n");
  repo.box.write("top.txt", "v1\n");
  Snapshot before(repo);

  // Started below the root, where git would list only part of the untracked files.
  const ProcResult r = repo.box.run({"--auto"}, repo.box.repo() + "/src/deep");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();

  const auto commits = repo.commitsSince(before.head());
  // One commit for each scope, then one for the tracked files outside them and one for the
  // untracked rest.
  ASSERT_EQ(commits.size(), 4u) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), (Files{"app/[id]/new file.tsx", "app/[id]/page.tsx"}));
  EXPECT_EQ(repo.filesOf(commits[1]), (Files{"src/deep/x.txt"}));
  // The removed * counts as a tracked change. filesOf sorts by bytes, so the expected names stand
  // in that order: * (2a), - (2d), c (63).
  EXPECT_EQ(repo.filesOf(commits[2]), (Files{"*", "-f", "café.txt"}));
  EXPECT_EQ(repo.filesOf(commits[3]), (Files{"--all", ":(top)magic", newline, "top.txt"}));
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
  // --auto also pushes without asking, and does so from a subfolder as well.
  EXPECT_TRUE(contains(ownLines(r.out), "✓ Pushed to origin/main"));
}

}  // namespace
}  // namespace korvel::testing::commitrun
