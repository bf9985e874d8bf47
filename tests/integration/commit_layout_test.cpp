// The commit run sees the repository git sees: relative GIT_DIR and
// GIT_WORK_TREE, a home folder kept with status.showUntrackedFiles=no, and an
// untracked nested repository.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;

// The run starts in src/ with both git variables relative to that folder. Any step that changes
// directory has to keep them pointing at the same repository, or git would resolve them against
// the wrong place.
TEST(CommitRunLayout, RelativeGitVariablesNameTheSameRepositoryAfterTheChangeOfDirectory) {
  CommitBox repo;
  repo.box.write("src/a.c", "a\n");
  repo.box.write("docs/d.md", "d\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  // src is seeded before docs, yet the output line and the commits below are expected with docs
  // first, so the order of seeding does not decide the order of the groups.
  repo.seed({{"src", {"src/"}}, {"docs", {"docs/"}}});
  repo.box.write("src/a.c", "a2\n");
  repo.box.write("src/b.c", "b\n");
  repo.box.write("docs/d.md", "d2\n");
  // Taken after the last write: verify compares the work tree with these bytes, so a later edit by
  // the test itself would count as damage.
  Snapshot before(repo);

  // A copy, so the variables reach only the run; the checks below go through repo.box.env() and
  // find the repository in the usual way.
  Env env = repo.box.env();
  // From src/ this is the repository's own .git; resolved from the root, the same text would name
  // a .git beside the repository.
  env["GIT_DIR"] = "../.git";
  env["GIT_WORK_TREE"] = "..";
  const ProcResult r = runProcess({binaryPath(), "--auto"}, env, repo.box.repo() + "/src");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  EXPECT_TRUE(contains(out, "Scopes with changes: docs src")) << r.out;
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 2u) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), Files{"docs/d.md"});
  // b.c was untracked and still goes with its scope, since it lies under src/. The outer
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(repo.filesOf(commits[1]), (Files{"src/a.c", "src/b.c"}));
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
}

TEST(CommitRunLayout, HiddenUntrackedFilesAreNeitherOfferedNorSentToTheModel) {
  CommitBox repo;
  repo.box.write("src/a.c", "a\n");
  repo.box.write(".bashrc", "alias x=y\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  // .bashrc lies outside this prefix, so its change is left for the second commit, made after the
  // scope's own.
  repo.seed({{"src", {"src/"}}});
  repo.box.git({"config", "status.showUntrackedFiles", "no"});
  repo.box.write("src/a.c", "a2\n");
  // Under src/ and so within the scope's prefix: only the config setting keeps it out of the
  // commit and the prompt.
  repo.box.write("src/.secrets/key.env", "KEY=secret\n");
  repo.box.write("Downloads/big.iso", "iso\n");
  repo.box.write(".bashrc", "alias x=z\n");
  // Snapshot lists untracked files with ls-files, which does not follow status.showUntrackedFiles,
  // so verify covers the hidden files too.
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  // Counted rather than looked up, because the notice must appear once for the run and not once
  // for each group.
  EXPECT_EQ(std::count(out.begin(), out.end(), "Untracked files are left out: status.showUntrackedFiles is no"), 1)
      << r.out;
  EXPECT_FALSE(contains(out, "Untracked files:"));
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 2u) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), Files{"src/a.c"});
  EXPECT_EQ(repo.filesOf(commits[1]), Files{".bashrc"});
  // The whole request body is searched for the file names, so a mere mention in a prompt fails the
  // test, even without the contents.
  for (const auto& request : repo.ollama.requests()) {
    EXPECT_EQ(request.body.find("key.env"), std::string::npos);
    EXPECT_EQ(request.body.find("big.iso"), std::string::npos);
  }
  // The option overrides the config for this one call. Git shortens a folder without tracked files
  // to its name: Downloads/ whole, but only .secrets/ below src/, where a.c is tracked.
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain", "--untracked-files=normal"}), "?? Downloads/\n?? src/.secrets/\n");
}

TEST(CommitRunLayout, NestedRepositoryIsNamedAndLeftOut) {
  CommitBox repo;
  repo.box.write("src/a.c", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  // An empty prefix matches every path, so this one scope would take vendor/lib as well if nothing
  // held it back.
  repo.seed({{"all", {""}}});
  repo.box.write("vendor/lib/lib.c", "lib\n");
  repo.box.git({"init", "-q"}, repo.box.repo() + "/vendor/lib");
  repo.box.git({"add", "lib.c"}, repo.box.repo() + "/vendor/lib");
  repo.box.git({"commit", "-q", "-m", "inner"}, repo.box.repo() + "/vendor/lib");
  repo.box.write("src/a.c", "a2\n");
  repo.box.write("notes.txt", "n\n");
  // Git lists the nested repository as a single entry ending in a slash, which Snapshot skips;
  // lib.c is therefore not among the recorded changes.
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), (Files{"notes.txt", "src/a.c"}));
  EXPECT_TRUE(contains(ownLines(r.out),
                       "⚠ vendor/lib is a git repository of its own and is left out; to add it as a submodule: git "
                       "submodule add <url> vendor/lib"))
      << r.out;
  // An empty listing rules out both ways of adding it by mistake: as plain files and as a
  // submodule entry without its .gitmodules.
  EXPECT_EQ(repo.gitQuiet({"ls-tree", "-r", "HEAD", "vendor"}), "");
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "?? vendor/\n");
}

}  // namespace
}  // namespace korvel::testing::commitrun
