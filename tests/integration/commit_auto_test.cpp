// The commit run in auto mode, end to end: the built binary in a throwaway
// repository with a bare origin and the fake model.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;

// Compares the run's whole output, line by line and in order, so an added, lost or moved line
// fails. The three changes reach three different groups: a tracked file under api, an untracked
// file under docs, and an untracked file outside both scopes.
TEST(CommitRun, RepresentativeAutoRunPrintsExactlyTheseLines) {
  CommitBox repo;
  repo.box.write("src/api/handler.go", "package api\n");
  repo.box.write("docs/guide.md", "# Guide\n");
  repo.box.write("README.md", "readme\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});

  repo.box.write("src/api/handler.go", "package api\n\nfunc Handle() {}\n");
  repo.box.write("docs/new.md", "# New\n");
  repo.box.write("notes.txt", "a note\n");
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();

  // Abbreviated hashes differ from run to run, so the expected commit lines are read back from the
  // repository once the run is over. The two spaces are the indent the run prints before them.
  std::vector<std::string> log;  // newest first, as the run lists them
  for (const auto& line : lines(repo.gitQuiet({"log", "--format=%h %s"}))) {
    if (!line.empty()) log.push_back("  " + line);
  }
  // Three commits by the run plus "initial", which was never pushed to the new origin and so
  // counts as unpushed too.
  ASSERT_EQ(log.size(), 4u);

  std::vector<std::string> expected = {"Finding scopes with changes...",
                                       "Scopes with changes: api docs",
                                       "",
                                       "Processing scope: api",
                                       "  Paths: src/api/",
                                       "Generating commit message..."};
  for (auto& l : panel("feat(api): update api")) expected.push_back(l);
  for (auto l : {"✓ Committed api", "", "Processing scope: docs", "  Paths: docs/", "Generating commit message..."}) {
    expected.push_back(l);
  }
  for (auto& l : panel("feat(docs): update docs")) expected.push_back(l);
  for (auto l : {"✓ Committed docs", "", "Processing remaining files outside any scope...", "",
                 "Untracked files:", "  notes.txt", "Generating commit message..."}) {
    expected.push_back(l);
  }
  for (auto& l : panel("chore: update notes.txt")) expected.push_back(l);
  for (auto l : {"✓ Committed these changes", "", "", "Unpushed Commits", "4 commit(s) ready to push:", ""}) {
    expected.push_back(l);
  }
  for (auto& l : log) expected.push_back(l);
  for (auto l : {"", "Pushing to origin/main...", "✓ Pushed to origin/main", "", "✓ Done!"}) expected.push_back(l);
  EXPECT_EQ(ownLines(r.out), expected) << r.out;

  // The bare origin's main must be the local head, which shows that the push arrived and was not
  // merely announced. rev-parse ends its output with a line feed, hence the one added here.
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "rev-parse", "refs/heads/main"}),
            repo.head() + "\n");
  EXPECT_TRUE(repo.staged().empty());
  // One request per group, each naming its scope (none for the remaining files).
  const auto requests = repo.ollama.requests("/api/generate");
  ASSERT_EQ(requests.size(), 3u);
  // The body is searched as raw JSON, where a line feed is a backslash and an n, so the C++
  // literal escapes the backslash. Including it makes sure that the scope ends right after "api".
  EXPECT_NE(requests[0].body.find("Use this scope: api\\n"), std::string::npos);
  EXPECT_EQ(requests[2].body.find("Use this scope:"), std::string::npos);
}

// Byte order puts upper case first: 'D' is 0x44 and 'a' is 0x61, so Docs comes before api. A file
// goes to the longest prefix that matches it: src/api/a.go fits "src/api/" with 8 characters and
// "src" with 3, so api gets it, while src2/readme fits "src" alone and goes to core.
TEST(CommitRun, ScopesCommitInByteOrderEachWithExactlyItsFiles) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("src/core.go", "core\n");
  repo.box.write("Docs/intro.md", "intro\n");
  repo.box.write("web/old.js", "old\n");
  repo.box.write("README.md", "readme\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  // api and core both claim src/api/*; zeta claims only what api takes first;
  // the prefix "src" has no separator rule, so it takes src2/ too.
  repo.seed({{"api", {"src/api/"}},
             {"core", {"src"}},
             {"Docs", {"Docs/"}},
             {"zeta", {"src/api/"}},
             {"web", {"web/"}},
             {"unused", {"nowhere/"}}});

  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("src/api/b.go", "b\n");
  repo.box.write("src/core.go", "core2\n");
  repo.box.write("src2/readme", "two\n");
  repo.box.write("Docs/intro.md", "intro2\n");
  // A deletion is a change like the others: web's commit must list the path that is gone.
  std::filesystem::remove(repo.box.repo() + "/web/old.js");
  repo.box.write("README.md", "readme2\n");
  repo.box.write("LICENSE", "mit\n");
  repo.box.git({"add", "README.md"});  // staged before the run: committed only as part of its group
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();

  struct Expected {
    std::string subject;
    Files files;
  };
  // In commit order: the scopes first, then the tracked files outside them, then the untracked
  // ones. README.md and LICENSE therefore get a commit each, although neither has a scope.
  const std::vector<Expected> expected = {
      {"feat(Docs): update Docs", {"Docs/intro.md"}},
      {"feat(api): update api", {"src/api/a.go", "src/api/b.go"}},
      {"feat(core): update core", {"src/core.go", "src2/readme"}},
      {"feat(web): update web", {"web/old.js"}},
      {"chore: update README.md", {"README.md"}},
      {"chore: update LICENSE", {"LICENSE"}},
  };
  const auto commits = repo.commitsSince(before.head());
  // The loop below indexes both lists by the same i, so a differing count has to end the test
  // here.
  ASSERT_EQ(commits.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    EXPECT_EQ(repo.subjectOf(commits[i]), expected[i].subject) << i;
    EXPECT_EQ(repo.filesOf(commits[i]), expected[i].files) << i;
  }

  const auto out = ownLines(r.out);
  // zeta's prefix is api's: equal lengths go to the first name, so zeta receives nothing and is not offered.
  EXPECT_TRUE(contains(out, "Scopes with changes: Docs api core web")) << r.out;
  EXPECT_FALSE(contains(out, "Processing scope: unused"));
  EXPECT_FALSE(contains(out, "Processing scope: zeta"));
  EXPECT_TRUE(contains(out, "Tracked unstaged files:"));
  EXPECT_TRUE(contains(out, "  README.md"));
  // The six commits of this run and "initial", which origin does not have yet.
  EXPECT_TRUE(contains(out, "7 commit(s) ready to push:"));
  EXPECT_TRUE(repo.staged().empty());
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
}

// src/ccache/core/a.cpp lies under ccache's prefix of 11 characters and core's of 16, and must go
// to core. Since ccache is committed first, taking all that its own prefix matches would leave
// nothing for the three scopes nested in it.
TEST(CommitRun, NestedPrefixesCommitEachFileUnderItsMostSpecificScope) {
  CommitBox repo;
  for (const char* path : {"src/ccache/main.cpp", "src/ccache/core/a.cpp", "src/ccache/storage/s.cpp",
                           "src/ccache/util/u.cpp", "doc/x.md"}) {
    repo.box.write(path, "1\n");
  }
  // doc/x.md is committed here and not touched again, so no group of remaining files follows and
  // four commits are the whole run.
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"ccache", {"src/ccache/"}},
             {"core", {"src/ccache/core/"}},
             {"storage", {"src/ccache/storage/"}},
             {"util", {"src/ccache/util/"}},
             {"empty", {"src/ccache/empty/"}}});
  for (const char* path :
       {"src/ccache/main.cpp", "src/ccache/core/a.cpp", "src/ccache/storage/s.cpp", "src/ccache/util/u.cpp"}) {
    repo.box.write(path, "2\n");
  }
  // An untracked file follows the same prefix rule as a tracked one: it belongs in core's commit
  // beside a.cpp.
  repo.box.write("src/ccache/core/new.cpp", "new\n");
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  EXPECT_TRUE(contains(out, "Scopes with changes: ccache core storage util")) << r.out;
  // That line would mean a scope was offered and then turned out to have nothing, as a file
  // counted for two scopes would cause.
  EXPECT_FALSE(contains(out, "  No files found in scope paths")) << r.out;
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 4u) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), (Files{"src/ccache/main.cpp"}));
  EXPECT_EQ(repo.filesOf(commits[1]), (Files{"src/ccache/core/a.cpp", "src/ccache/core/new.cpp"}));
  EXPECT_EQ(repo.filesOf(commits[2]), (Files{"src/ccache/storage/s.cpp"}));
  EXPECT_EQ(repo.filesOf(commits[3]), (Files{"src/ccache/util/u.cpp"}));
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
}

// The files are listed once per run: a hook that moves the tree makes the next group read them again.
TEST(CommitRun, AHooksChangesToTheTreeAreSeenByTheNextGroups) {
  // The hook gets b's file into a's commit, so b has nothing left when its turn comes, and
  // later.txt did not exist when the run began. A run that relied on its first listing would miss
  // both.
  CommitBox repo;
  repo.box.write("a/one.txt", "one\n");
  repo.box.write("b/two.txt", "two\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"a", {"a/"}}, {"b", {"b/"}}});
  repo.box.write("a/one.txt", "one, changed\n");
  repo.box.write("b/two.txt", "two, changed\n");
  // Once: adds b's file to a's commit and leaves a new file behind.
  const std::string hook = repo.box.repo() + "/.git/hooks/pre-commit";
  writeFile(hook,
            "#!/bin/sh\n[ -e .git/hooked ] && exit 0\ntouch .git/hooked\ngit add b/two.txt\necho new > later.txt\n");
  // Git runs a hook only if it is executable. The script's marker lies inside .git, so it does not
  // turn up as an untracked file, and it makes the hook do nothing at the second commit.
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 2u) << r.out;
  EXPECT_EQ(repo.filesOf(commits[0]), (Files{"a/one.txt", "b/two.txt"}));
  EXPECT_EQ(repo.filesOf(commits[1]), (Files{"later.txt"}));
  const auto out = ownLines(r.out);
  const auto b = std::find(out.begin(), out.end(), "Processing scope: b");
  ASSERT_NE(b, out.end()) << r.out;
  // Two lines below the scope's heading, past its "  Paths:" line. The scope is still announced,
  // though its file has already been committed.
  EXPECT_EQ(*(b + 2), "  No files found in scope paths") << r.out;
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "");
}

// With no change there is no group and no model request, yet the run goes on to the push:
// "initial" is not on origin, which makes the one commit ready.
TEST(CommitRun, NothingChangedStillOffersThePush) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"core", {"src/"}}});

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto out = ownLines(r.out);
  EXPECT_TRUE(contains(out, "No scoped changes found"));
  EXPECT_FALSE(contains(out, "Processing remaining files outside any scope..."));
  EXPECT_TRUE(contains(out, "1 commit(s) ready to push:"));
  EXPECT_TRUE(contains(out, "✓ Pushed to origin/main"));
  EXPECT_TRUE(repo.ollama.requests("/api/generate").empty());

  // A second run finds nothing to push at all.
  const ProcResult again = repo.box.run({"--auto"});
  ASSERT_EQ(again.status, 0);
  const auto tail = ownLines(again.out);
  // Going back four from the end is valid only if there are that many lines.
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()),
            (std::vector<std::string>{"", "No unpushed commits", "", "✓ Done!"}));
}

// The queued failure answers the first generate request, which is api's, as api comes before docs.
// Later requests succeed, so api's file, still changed, is committed with the remaining tracked
// files. The run exits with 1 even though both files end up committed.
TEST(CommitRun, ModelFailureSkipsOnlyThatGroup) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("docs/d.md", "d\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("docs/d.md", "d2\n");
  repo.ollama.queueGenerate(GenerateReply::failure(500, "model crashed"));
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  // The skipped group is told at the end, and fails the run.
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  before.verify();

  const auto out = ownLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "1 group skipped because the model failed: ollama: model crashed");
  // Matched by its start alone, since the model server's own message follows. rfind with position
  // 0 can match nowhere but at the beginning.
  const auto failure = std::find_if(out.begin(), out.end(), [](const std::string& l) {
    return l.rfind("Ollama failed to generate a commit message: ", 0) == 0;
  });
  ASSERT_NE(failure, out.end()) << r.out;
  EXPECT_NE(failure->find("model crashed"), std::string::npos) << *failure;
  // No panel, no question and no skip line for the failed group: straight on to docs.
  ASSERT_NE(failure + 1, out.end());
  EXPECT_EQ(*(failure + 1), "Processing scope: docs");
  EXPECT_FALSE(contains(out, "  Skipped api"));

  // api's file comes back among the remaining tracked files.
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(repo.subjectOf(commits[0]), "feat(docs): update docs");
  EXPECT_EQ(repo.subjectOf(commits[1]), "chore: update src/api/a.go");
  EXPECT_EQ(repo.filesOf(commits[1]), Files{"src/api/a.go"});
}

// The scopes run as api, core, tools, so a refusal at core shows both sides: api's commit stays,
// and tools, the remaining files and the push are not reached.
TEST(CommitRun, RefusedCommitStopsTheRunNamingTheGroupWithTheUsersEntriesBack) {
  CommitBox repo;
  for (const char* f : {"src/api/a.go", "src/core/c.go", "tools/t.sh"}) repo.box.write(f, "1\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"core", {"src/core/"}}, {"tools", {"tools/"}}});
  // The hook refuses the second scope's commit only.
  repo.box.write(".git/hooks/commit-msg",
                 "#!/bin/sh\nif grep -q '(core)' \"$1\"; then echo 'hook says no' >&2; exit 1; fi\nexit 0\n");
  std::filesystem::permissions(repo.box.repo() + "/.git/hooks/commit-msg", std::filesystem::perms::owner_all);
  for (const char* f : {"src/api/a.go", "src/core/c.go", "src/core/new.go", "tools/t.sh", "extra.txt"}) {
    repo.box.write(f, "2\n");
  }
  // Staged by the user in part: the refused group gives it back as it was.
  repo.box.git({"add", "src/core/c.go"});
  // The index now holds "2\n" and the work tree "3\n". The two must differ, or the check at the
  // end could not tell the user's staged version from one the run had staged.
  repo.box.write("src/core/c.go", "3\n");
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out;
  before.verify();
  // The hook's own words come through on the run's stderr, while the line naming the group is
  // looked for in its stdout.
  EXPECT_NE(r.err.find("hook says no"), std::string::npos) << r.err;

  const auto out = ownLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "committing core: git commit failed (exit status 1)");
  EXPECT_FALSE(contains(out, "✓ Committed core"));
  // Not on a terminal: the refusal is not taken back to the question.
  EXPECT_FALSE(contains(out, "⚠ The commit of core was refused: git commit failed (exit status 1)"));
  // The refused commit is owed to no one.
  EXPECT_EQ(readFile(repo.box.repo() + "/.git/gh-korvel-run").find(std::string("\0pending\0", 9)), std::string::npos);
  for (const char* never :
       {"Processing scope: tools", "Processing remaining files outside any scope...", "Unpushed Commits", "✓ Done!"}) {
    EXPECT_FALSE(contains(out, never)) << never;
  }
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(repo.subjectOf(commits[0]), "feat(api): update api");
  // src/core/new.go was in the refused group as well, but the user had not staged it, so it must
  // not be left in the index.
  EXPECT_EQ(repo.staged(), (Files{"src/core/c.go"}));
  // The leading colon makes git show read the index entry, not the file in the work tree.
  EXPECT_EQ(repo.gitQuiet({"show", ":src/core/c.go"}), "2\n");
  // No refs at all in the bare origin: a run that stops at a refusal pushes nothing, not even
  // api's finished commit.
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "for-each-ref"}), "");
}

// The push comes after the commits, so its failure sets the exit status and the last line but
// undoes nothing: the commit is still there to be pushed later.
TEST(CommitRun, FailedPushEndsWithGitsErrorAfterTheCommits) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
  Snapshot before(repo);

  // No remote named origin.
  const ProcResult r = repo.box.run({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out;
  before.verify();
  const auto out = ownLines(r.out);
  EXPECT_TRUE(contains(out, "Pushing to origin/main...")) << r.out;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "git push failed (exit status 128)");
  EXPECT_FALSE(contains(out, "✓ Done!"));
  EXPECT_EQ(repo.commitsSince(before.head()).size(), 1u);
}

TEST(CommitRun, DetachedHeadIsSaidBeforeCommittingAndNeverPushed) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.git({"checkout", "-q", "--detach"});
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out;
  before.verify();
  const auto out = ownLines(r.out);
  const auto warning = std::find(out.begin(), out.end(), "⚠ HEAD is detached: the commits will be on no branch");
  const auto processing = std::find(out.begin(), out.end(), "Processing scope: core");
  ASSERT_NE(warning, out.end()) << r.out;
  // The warning comes once a group is being processed, not at the start of the run. The check also
  // fails if the scope's heading is absent, since its iterator would then be the end.
  EXPECT_LT(processing, warning);
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u);
  // The new commit is on no branch, and still listed (with main's, which origin lacks too).
  EXPECT_TRUE(contains(out, "2 commit(s) ready to push:")) << r.out;
  std::string listed = repo.gitQuiet({"log", "-1", "--format=%h %s", commits[0]});
  // git log ends with a line feed, which has to go before the text can equal one printed line.
  listed.pop_back();
  EXPECT_TRUE(contains(out, "  " + listed)) << r.out;
  // The push line with an empty branch name in it, which is what a detached HEAD would give if the
  // push were tried.
  EXPECT_FALSE(contains(out, "Pushing to origin/..."));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            "HEAD is detached, so the commits are on no branch: keep them with 'git switch -c NAME', then push");
  // The commits were listed as ready, but none may reach origin, so it still has no refs.
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "for-each-ref"}), "");
}

}  // namespace
}  // namespace korvel::testing::commitrun
