// `scopes` as a user meets it: the listing with its file counts, the editor
// round (valid, refused then fixed, emptied) with a scripted editor on a
// terminal, add and rm, and the mark each change by hand leaves in the store.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/scopes_kit.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/store_seed.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

using Lines = std::vector<std::string>;
using Scopes = std::map<std::string, std::vector<std::string>>;

// Asks git for the top directory and strips the line feed it prints. The result is the key under
// which scopes are seeded and read back, so it has to match the stored path exactly.
std::string rootOf(Sandbox& box) {
  std::string root = box.git({"rev-parse", "--show-toplevel"});
  while (!root.empty() && root.back() == '\n') root.pop_back();
  return root;
}

// A repository with tracked files under src/core, src/api and docs, and an untracked one under tmp.
struct Repo {
  Sandbox box;
  std::string root;
  Repo() {
    box.write("src/core/a.cpp", "a\n");
    box.write("src/core/b.cpp", "b\n");
    box.write("src/api/server.go", "s\n");
    box.write("docs/guide.md", "g\n");
    // The commit comes before the file under tmp is written. In the other order that file could be
    // tracked too, and the prefix tmp/ would no longer be an empty one.
    box.commitAll("initial");
    box.write("tmp/untracked.txt", "u\n");
    root = rootOf(box);
  }
};

TEST(Scopes, ListingCountsTrackedFilesAndMarksAnEmptyPrefix) {
  Repo repo;
  // The seed mixes kinds of prefix: folders, a full file path, lib/ which does not exist, and tmp/
  // whose one file is untracked. The last two are both reported as matching nothing, hence the 2
  // in the closing line.
  seedScopes(repo.box.dataHome(), repo.root,
             {{"core", {"src/core/", "lib/"}}, {"api", {"src/api/server.go"}}, {"misc", {"tmp/", "docs/"}}});
  // The listing needs no lock and has nothing to change: a dry run lists too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"scopes"}, {"--dry-run", "scopes"}}) {
    const ProcResult r = repo.box.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Scopes and prefixes come out sorted whatever order they were seeded in. Within a scope the
    // prefixes are padded to the longest one, so "lib/" gets five more spaces to line up with
    // "src/core/".
    EXPECT_EQ(plainLines(r.out), (Lines{
                                     "Scopes of repo (generated):",
                                     "  • api",
                                     "      src/api/server.go  1 file",
                                     "  • core",
                                     "      lib/       ⚠ matches no tracked file",
                                     "      src/core/  2 files",
                                     "  • misc",
                                     "      docs/  1 file",
                                     "      tmp/   ⚠ matches no tracked file",
                                     "",
                                     "2 prefix(es) match no tracked file: change them with 'gh korvel scopes edit'",
                                 }));
  }

  // A fresh sandbox with nothing seeded: having no scopes is no error, so the status is 0 and the
  // output is a hint.
  const ProcResult none = Sandbox().run({"scopes"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(plainLines(none.out),
            (Lines{"No scopes for repo — run 'gh korvel init', or add one with 'gh korvel scopes add NAME PREFIX…'"}));
}

TEST(Scopes, AddAndRmChangeOneScopeAndMarkTheScopesAsSetByHand) {
  Repo repo;
  seedScopes(repo.box.dataHome(), repo.root, {{"core", {"src/core/"}}});
  // Seeded scopes start without the mark, so finding it after the steps proves that the commands
  // set it.
  ASSERT_FALSE(storedByHand(repo.box, repo.root));

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    // The whole content of the store after the step, not just the scope that was named, so damage
    // to a neighbouring scope shows as well.
    Scopes after;
  };
  // The steps share one store and build on each other, so their order matters. A refused step
  // repeats the state before it, which shows that it wrote nothing; removing api at the end leaves
  // core with both of its prefixes.
  const std::vector<Step> steps = {
      {{"scopes", "add", "api", "src/api/"},
       0,
       "✓ Added scope api: src/api/\n",
       {{"api", {"src/api/"}}, {"core", {"src/core/"}}}},
      // Prefixes join the scope's own; one it has already is not doubled.
      {{"scopes", "add", "core", "lib/", "src/core/"},
       0,
       "✓ Updated scope core: lib/, src/core/\n",
       {{"api", {"src/api/"}}, {"core", {"lib/", "src/core/"}}}},
      {{"scopes", "add", "bad", "a\x07/"},
       1,
       "Error: a prefix of scope bad holds a control character\n",
       {{"api", {"src/api/"}}, {"core", {"lib/", "src/core/"}}}},
      {{"scopes", "add", "   ", "x/"},
       1,
       "Error: a scope needs a name\n",
       {{"api", {"src/api/"}}, {"core", {"lib/", "src/core/"}}}},
      {{"scopes", "add", "lonely"},
       1,
       "Give a scope name and at least one prefix: gh korvel scopes add NAME PREFIX…\n",
       {{"api", {"src/api/"}}, {"core", {"lib/", "src/core/"}}}},
      {{"scopes", "rm", "nope"},
       1,
       "No scope named nope in repo\n",
       {{"api", {"src/api/"}}, {"core", {"lib/", "src/core/"}}}},
      {{"scopes", "rm"},
       1,
       "Give the name of the scope to remove: gh korvel scopes rm NAME\n",
       {{"api", {"src/api/"}}, {"core", {"lib/", "src/core/"}}}},
      {{"scopes", "rm", "api"}, 0, "✓ Removed scope api\n", {{"core", {"lib/", "src/core/"}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.back());
    const ProcResult r = repo.box.run(step.args);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(StripAnsi(r.out), step.out);
    EXPECT_EQ(readStoredRepo(repo.box, repo.root).scopes, step.after);
  }
  EXPECT_TRUE(storedByHand(repo.box, repo.root));

  // Taken before the refused dry runs and compared after them, so the check holds whatever the
  // steps above left behind.
  const Scopes before = readStoredRepo(repo.box, repo.root).scopes;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--dry-run", "scopes", "edit"},
                                               {"--dry-run", "scopes", "add", "core", "x/"},
                                               {"--dry-run", "scopes", "rm", "core"}}) {
    // Here args[2] is the word after scopes, that is edit, add or rm, and the expected message is
    // built from it.
    const ProcResult r = repo.box.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(StripAnsi(r.out),
              "gh-korvel scopes " + args[2] + " has no dry run: run it without --dry-run and GH_KORVEL_DRY_RUN\n");
  }
  EXPECT_EQ(readStoredRepo(repo.box, repo.root).scopes, before);
}

/// `scopes edit` on a terminal with GIT_EDITOR running `script` (file in "$1",
/// the round in "$ROUND", its copies of what it was shown in $SEEN.N).
struct EditRun {
  // Stays -1 when no terminal could be started, so a caller that expects status 0 fails instead of
  // passing on an empty run.
  int status = -1;
  std::string out;
};
// Puts a common preamble before the script: it counts the round and copies the file before the
// script can change it. The copies therefore show what the command offered the editor, not what
// the script made of it.
EditRun editWith(Repo& repo, const std::string& script) {
  const std::string file = repo.box.root() + "/editor.sh";
  // The count is kept in a file because each round starts a new shell. In round 1 the file is
  // missing, cat fails and 0 is used, so n becomes 1 and the copy is named seen.1.
  writeFile(file,
            "n=$(cat \"$SEEN.count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$SEEN.count\"\n"
            "cp \"$1\" \"$SEEN.$n\"\nROUND=$n\n" +
                script);
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.env["NO_COLOR"] = "1";
  // Run through sh, the script needs no executable bit. The path of the file to edit is added as
  // the argument, which the script sees as $1.
  options.env["GIT_EDITOR"] = "sh " + file;
  options.env["SEEN"] = repo.box.root() + "/seen";
  // The child gets only the environment assembled here, so an editor or colour setting of the
  // person running the tests can't change the result.
  options.inheritEnv = false;
  auto pty = Pty::spawn({binaryPath(), "scopes", "edit"}, options);
  if (pty == nullptr) return {};
  EditRun run;
  run.status = pty->waitExit(std::chrono::seconds(20));
  // Read after the exit, so the output is complete, and stripped of styling so that the tests can
  // compare plain text.
  run.out = StripAnsi(pty->output());
  return run;
}

const std::string kHeader =
    "# The scopes of repo: name = [\"prefix\", ...], one line per scope.\n"
    "# A file belongs to a scope when its path starts with one of the prefixes.\n"
    "# Lines starting with '#' are ignored; an emptied file saves nothing.\n"
    "\n";

TEST(ScopesEdit, SavesAValidFileOneLinePerScopeInNameOrder) {
  Repo repo;
  // The name with a space and the prefix with a quote force the written file to use a quoted key
  // and an escaped string. The order here is deliberately not sorted, as the file shown must be.
  seedScopes(repo.box.dataHome(), repo.root, {{"core", {"src/core/", "lib/"}}, {"a b", {"x\"y/"}}, {"api", {"a/"}}});
  // The script replaces the whole file: "a b" is left out, core loses lib/, api gets other
  // prefixes and docs is new. One save therefore covers removal, change and addition.
  const EditRun run = editWith(repo,
                               "printf '# mine\\ncore = [\"src/core/\"]\\napi = [\"src/api/\", \"cmd/\"]\\n"
                               "docs = [\"docs/\"]\\n' > \"$1\"\n");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(readFile(repo.box.root() + "/seen.1"),
            kHeader + "\"a b\" = [\"x\\\"y/\"]\napi = [\"a/\"]\ncore = [\"lib/\", \"src/core/\"]\n");
  EXPECT_EQ(readStoredRepo(repo.box, repo.root).scopes,
            (Scopes{{"api", {"cmd/", "src/api/"}}, {"core", {"src/core/"}}, {"docs", {"docs/"}}}));
  EXPECT_TRUE(storedByHand(repo.box, repo.root));
  // The report runs through old and new names in one sorted order, not grouped by kind of change.
  // "a b" comes before api because a space sorts before a letter.
  EXPECT_NE(run.out.find("  - removed a b: x\"y/\n"
                         "  ~ changed api: a/ → cmd/, src/api/\n"
                         "  ~ changed core: lib/, src/core/ → src/core/\n"
                         "  + added docs: docs/\n"
                         "✓ Saved the scopes (set by hand)\n"),
            std::string::npos)
      << run.out;
}

TEST(ScopesEdit, ReopensWithTheErrorOnTopUntilTheFilePasses) {
  Repo repo;
  seedScopes(repo.box.dataHome(), repo.root, {{"core", {"src/core/"}}});
  const EditRun run = editWith(repo,
                               "case $ROUND in\n"
                               "1) printf 'core = \"src/core/\"\\n' >> \"$1\" ;;\n"
                               "2) printf 'core = [\"src/\\\\u0007/\"]\\n' > \"$1\" ;;\n"
                               "3) printf 'core = [\"src/\"]\\nx = [\"\", \"y/\"]\\n' > \"$1\" ;;\n"
                               "*) printf 'core = [\"src/\"]\\n' > \"$1\" ;;\n"
                               "esac\n");
  ASSERT_EQ(run.status, 0) << run.out;
  // Round 1 doubled the key: TOML's own error, the user's text kept below it.
  const std::string first = readFile(repo.box.root() + "/seen.2");
  EXPECT_TRUE(first.starts_with("# ✗ line 6: ")) << first;
  EXPECT_NE(first.find("\n# ✗ fix it and save, or empty the file to save nothing\n" + kHeader +
                       "core = [\"src/core/\"]\ncore = \"src/core/\"\n"),
            std::string::npos)
      << first;
  // Each round's error replaces the last one.
  EXPECT_EQ(readFile(repo.box.root() + "/seen.3"),
            "# ✗ line 1: a prefix of scope core holds a control character\n"
            "# ✗ fix it and save, or empty the file to save nothing\n"
            "core = [\"src/\\u0007/\"]\n");
  EXPECT_EQ(readFile(repo.box.root() + "/seen.4"),
            "# ✗ line 2: scope x has a blank prefix\n"
            "# ✗ fix it and save, or empty the file to save nothing\n"
            "core = [\"src/\"]\nx = [\"\", \"y/\"]\n");
  // Four rounds: three refusals and the one that passed, after which the editor is not opened
  // again.
  EXPECT_EQ(readFile(repo.box.root() + "/seen.count"), "4\n");
  // Only the last round's content is stored; in particular, the scope x of round 3 has left no
  // trace.
  EXPECT_EQ(readStoredRepo(repo.box, repo.root).scopes, (Scopes{{"core", {"src/"}}}));
  EXPECT_NE(run.out.find("The scopes do not pass: line 1: a prefix of scope core holds a control character — "
                         "reopening the editor"),
            std::string::npos)
      << run.out;
}

TEST(ScopesEdit, AnEmptiedOrUnchangedFileSavesNothing) {
  // A file with nothing but a comment, a file of no length, and a file left as it was. The first
  // two count as emptied although the first still has text in it.
  for (const std::string script : {"printf '# only a comment\\n\\n' > \"$1\"\n", ": > \"$1\"\n", "true\n"}) {
    SCOPED_TRACE(script);
    // A new repository for each script, so that a change saved by one could not hide in the next.
    Repo repo;
    seedScopes(repo.box.dataHome(), repo.root, {{"core", {"src/core/"}}});
    const EditRun run = editWith(repo, script);
    ASSERT_EQ(run.status, 0) << run.out;
    const bool untouched = script == "true\n";
    EXPECT_NE(run.out.find(untouched ? "The scopes are unchanged: nothing saved"
                                     : "The file was emptied: no scopes were saved"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(readStoredRepo(repo.box, repo.root).scopes, (Scopes{{"core", {"src/core/"}}}));
    // Since nothing was saved, the scopes must not be marked as set by hand either, even though
    // the edit command ran and ended with status 0.
    EXPECT_FALSE(storedByHand(repo.box, repo.root));
  }
}

}  // namespace
}  // namespace korvel::testing
