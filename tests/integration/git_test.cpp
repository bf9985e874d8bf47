/*
 * Runs the git adapter against real git in throwaway repositories and compares its answers with
 * what git itself reports. The adapter's functions take no repository argument for the most part:
 * they act on the current directory and the process environment. A test therefore creates a Repo
 * first, which points both at a sandbox and puts them back at its end, and only then calls the
 * adapter. Set-up and checks go through Repo's own git calls, so an error in the adapter cannot
 * hide itself. Because directory and environment belong to the whole process, these tests cannot
 * run side by side in threads.
 */
#include "internal/gitx/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/diff/filter.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::gitx {
namespace {

using korvel::testing::Sandbox;
using Paths = std::vector<std::string>;

/// Sets (or, with nullopt, unsets) environment variables for one test and puts them back.
class EnvOverride {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the value found at the first call is kept. Setting the same name twice still brings
    // back what was there before the test, not the first override.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt stands for a variable that was not set, which differs from one set to an empty string:
  // the destructor unsets the former and restores the latter.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Takes off one line feed at most, the one git prints after a hash, so an unexpected second one
// still shows up in a comparison.
std::string chomp(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

/// A sandbox repository that the adapter sees as the current directory, with
/// git seeing only the sandbox's configuration; everything is put back after.
class Repo {
 public:
  Repo() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
    // The adapter starts git with this process's environment, so the sandbox's variables have to
    // be set here and not just passed to the helper commands.
    for (const auto& [name, value] : box_.env()) env_.set(name, value);
    // Each of these would send git to another repository, index or configuration in spite of the
    // current directory. Git sets some of them itself for the hooks it runs, so they can be
    // present when the tests are started from one.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG"}) {
      env_.set(name, std::nullopt);
    }
    enter(box_.repo());
  }
  // A destructor's body runs before the members are destroyed, so the process has left the
  // sandbox's directory by the time box_ goes away.
  ~Repo() { (void)::chdir(oldCwd_.c_str()); }
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  void enter(const std::string& dir) { EXPECT_EQ(::chdir(dir.c_str()), 0) << dir; }
  std::string git(const std::vector<std::string>& args, const std::string& cwd = "") { return box_.git(args, cwd); }
  void write(const std::string& path, const std::string& content) { box_.write(path, content); }
  /// Shell set-up in the work tree; fails the test when the script does.
  void sh(const std::string& script) {
    auto r = korvel::testing::sh(script, box_.repo(), box_.env());
    EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  }
  // Writes to the sandbox's global file, the place where a user's own preferences would be, and so
  // affects the adapter's git calls too.
  void config(const std::string& key, const std::string& value) { git({"config", "--global", key, value}); }
  void commitAll(const std::string& message) { box_.commitAll(message); }
  /// Staged paths, as git itself lists them.
  Paths staged() { return NulList(git({"diff", "--cached", "--name-only", "--no-renames", "-z"})); }
  /// "mode object" of one index entry.
  std::string indexEntry(const std::string& path) {
    const std::string line = git({"ls-files", "-s", "-z", "--", ":(literal)" + path});
    // Git prints mode, object and stage separated by spaces, then a tab and the path. Cutting at
    // the second space turns "100644 <hash> 0" into "100644 <hash>". With no such entry the line
    // is empty, and so is the result.
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }
  /// The full hash of `rev` in the repository at `dir`.
  std::string revParse(const std::string& rev, const std::string& dir = "") {
    // dir is relative to the work tree, so "sub" means a nested repository and "../origin.git" the
    // bare origin beside it.
    return chomp(git({"rev-parse", rev}, dir.empty() ? "" : box_.repo() + "/" + dir));
  }
  Sandbox& box() { return box_; }

 private:
  // Members are destroyed in reverse order, so env_ restores the variables while the sandbox still
  // exists. The constructor also relies on box_ being ready before its body reads the environment
  // from it.
  Sandbox box_;
  EnvOverride env_;
  std::string oldCwd_;
};

Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool contains(const Paths& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TEST(GitText, LinesAndNulListsDropOnlyEmptyPieces) {
  // Spaces and the carriage return are part of a piece and stay; only pieces of length zero are
  // dropped.
  EXPECT_EQ(Lines("a\n\nb c \r\n\n"), (Paths{"a", "b c \r"}));
  EXPECT_EQ(Lines(""), Paths{});
  EXPECT_EQ(Lines("\n\n"), Paths{});
  // The length has to be given because a plain C string would end at the first NUL. The nine bytes
  // are " a ", two NULs, "b", a line feed, "c" and a last NUL.
  EXPECT_EQ(NulList(std::string_view(" a \0\0b\nc\0", 9)), (Paths{" a ", "b\nc"}));
  EXPECT_EQ(NulList(std::string_view("\0", 1)), Paths{});
  EXPECT_EQ(NulList("last"), Paths{"last"});
}

TEST(GitText, FilesInScopeMatchesBytePrefixesOnce) {
  const Paths files = {"src/a.go", "src2/b.go", "docs/x.md", "README.md", "Src/c.go"};
  struct Case {
    Paths prefixes;
    Paths expected;
  };
  // Without its slash, "src" also takes src2/b.go, and Src/c.go never matches as case counts. In
  // the third row two prefixes match src/a.go, yet it is listed once, and the result keeps the
  // order of the files, not that of the prefixes.
  const std::vector<Case> cases = {
      {{"src"}, {"src/a.go", "src2/b.go"}},
      {{"src/"}, {"src/a.go"}},
      {{"docs/", "src/", "src/a"}, {"src/a.go", "docs/x.md"}},
      {{""}, files},
      {{}, {}},
      {{"nothing/"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilesInScope(files, c.prefixes), c.expected);
}

// Each case changes the work tree after a base commit; staging the case's
// group must put exactly those paths into the index, fully, and nothing else.
TEST(GitStaging, StagesExactlyTheGroupsPaths) {
  // group is handed to StageFiles as it stands. check is for what the path lists cannot show, such
  // as mode or content, and is null where they are enough.
  struct Case {
    std::string name;
    std::function<void(Repo&)> setup;
    Paths group;
    std::function<void(Repo&)> check;
  };
  const auto newFile = [](const std::string& path) {
    return Case{path, [path](Repo& t) { t.write(path, "new\n"); }, {path}, nullptr};
  };
  // The checks compare git's index modes: 100644 for a plain file, 100755 for an executable,
  // 120000 for a symbolic link and 160000 for a nested repository. In the last case the object is
  // the commit at that repository's HEAD, not a blob.
  std::vector<Case> cases = {
      {"modified", [](Repo& t) { t.write("tracked.txt", "changed\n"); }, {"tracked.txt"}, nullptr},
      {"deleted", [](Repo& t) { t.sh("rm tracked.txt"); }, {"tracked.txt"}, nullptr},
      newFile("brand-new.txt"),
      {"mode change",
       [](Repo& t) { t.sh("chmod +x tool.sh"); },
       {"tool.sh"},
       [](Repo& t) { EXPECT_EQ(t.indexEntry("tool.sh").substr(0, 6), "100755"); }},
      {"symlink",
       [](Repo& t) { t.sh("ln -s tracked.txt link"); },
       {"link"},
       [](Repo& t) {
         EXPECT_EQ(t.indexEntry("link").substr(0, 6), "120000");
         // The blob of a link is its target path without a line feed, so the link itself was
         // staged and not the file it points to.
         EXPECT_EQ(t.git({"show", ":link"}), "tracked.txt");
       }},
      {"clean filter",
       [](Repo& t) {
         // The .gitattributes file of the base commit sends *.up through this filter. The index
         // must hold the filtered text, as it would after a plain git add, while the work tree
         // keeps the lower-case one.
         t.config("filter.upper.clean", "tr a-z A-Z");
         t.write("notes.up", "shout this\n");
       },
       {"notes.up"},
       [](Repo& t) {
         EXPECT_EQ(t.git({"show", ":notes.up"}), "SHOUT THIS\n");
       }},
      {"changed submodule",
       [](Repo& t) { t.sh("cd sub && echo two > f && git commit -qam two"); },
       {"sub"},
       [](Repo& t) { EXPECT_EQ(t.indexEntry("sub"), "160000 " + t.revParse("HEAD", "sub")); }},
      {"directory replaced by a file",
       [](Repo& t) { t.sh("rm -r dir && echo file > dir"); },
       {"dir", "dir/inner.txt"},
       [](Repo& t) { EXPECT_EQ(t.indexEntry("dir").substr(0, 6), "100644"); }},
      {"file replaced by a directory",
       [](Repo& t) { t.sh("rm tracked.txt && mkdir tracked.txt && echo x > tracked.txt/y"); },
       {"tracked.txt", "tracked.txt/y"},
       nullptr},
      {"untracked nested repository",
       [](Repo& t) { t.sh("git init -q nested && cd nested && echo n > n && git add n && git commit -qm n"); },
       {"nested/"},
       [](Repo& t) { EXPECT_EQ(t.indexEntry("nested"), "160000 " + t.revParse("HEAD", "nested")); }},
      // As patterns these names would also take the tracked decoy.
      {"glob brackets",
       [](Repo& t) {
         t.write("app/[id]/page.tsx", "changed\n");
         // Read as a pattern, [id] stands for one character, i or d, so app/[id]/page.tsx would
         // match app/i/page.tsx. The decoy is changed so that staging it by mistake becomes
         // visible.
         t.write("app/i/page.tsx", "decoy\n");
       },
       {"app/[id]/page.tsx"},
       [](Repo&) { EXPECT_TRUE(contains(UnstagedFiles(), "app/i/page.tsx")); }},
      {"glob brackets, deleted",
       [](Repo& t) {
         t.sh("rm 'app/[id]/page.tsx'");
         t.write("app/i/page.tsx", "decoy\n");
       },
       {"app/[id]/page.tsx"},
       [](Repo&) { EXPECT_TRUE(contains(UnstagedFiles(), "app/i/page.tsx")); }},
  };
  // These names look like options, patterns or pathspec magic, need quoting in git's normal
  // output, are not valid UTF-8, or begin or end with a space that trimming would lose. Each must
  // come through byte for byte.
  for (const std::string name :
       {"-f", "--all", "--chmod=+x", "*", ":(top)tracked.txt", "say \"hi\".txt", "back\\slash", "caf\xc3\xa9.txt",
        "raw\xff\xfe", "tab\there", "new\nline", " leading space", "trailing space "}) {
    cases.push_back(newFile(name));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo t;
    t.write("tracked.txt", "base\n");
    t.write("other.txt", "base\n");
    t.write("tool.sh", "echo hi\n");
    t.write("dir/inner.txt", "inner\n");
    t.write(".gitattributes", "*.up filter=upper\n");
    t.write("app/[id]/page.tsx", "base\n");
    t.write("app/i/page.tsx", "base\n");
    // A repository with a commit of its own, which the base commit records as a single entry.
    // Without that commit there would be nothing for the entry to point to.
    t.sh("git init -q sub && cd sub && echo one > f && git add f && git commit -qm one");
    t.commitAll("base");
    c.setup(t);
    // Bystanders that no group here names.
    t.write("other.txt", "changed too\n");
    t.write("stray.txt", "stray\n");

    const Paths changed = ChangedFiles();
    // The group must consist of names exactly as ChangedFiles gives them, since those are the
    // names a caller can pass on to StageFiles.
    for (const auto& path : c.group) EXPECT_TRUE(contains(changed, path)) << "not listed: " << path;
    ResetStaging();
    auto result = StageFiles(c.group);
    ASSERT_TRUE(result) << result.error().message();

    Paths expected;
    for (auto path : c.group) {
      // An untracked nested repository is listed as "nested/", but its index entry has no slash,
      // so the expected name loses it.
      if (path.back() == '/') path.pop_back();
      expected.push_back(path);
    }
    // staged() asks git for no rename detection, so a path that disappears and one that appears in
    // its place count as two, as they do in the group.
    EXPECT_EQ(sorted(t.staged()), sorted(expected));
    const Paths unstaged = UnstagedFiles();
    const Paths untracked = UntrackedFiles();
    for (const auto& path : c.group) {
      EXPECT_FALSE(contains(unstaged, path)) << "left unstaged: " << path;
      EXPECT_FALSE(contains(untracked, path)) << "left untracked: " << path;
    }
    EXPECT_TRUE(contains(unstaged, "other.txt"));
    EXPECT_TRUE(contains(untracked, "stray.txt"));
    if (c.check) c.check(t);
  }
}

TEST(GitListing, ChangedFilesAreExactSortedAndUnique) {
  Repo t;
  t.write(".gitignore", "*.log\n");
  t.write("both.txt", "base\n");
  t.write("old name.txt", "a file long enough to be seen as renamed\n");
  t.write("gone.txt", "base\n");
  t.commitAll("base");
  t.write("both.txt", "staged\n");
  t.git({"add", "both.txt"});
  // This file now differs both between commit and index and between index and work tree, so two
  // sources report it. The combined list must still name it once.
  t.write("both.txt", "staged and changed again\n");
  // A staged rename counts as two changes in ChangedFiles, the old name and the new one, so that
  // staging can cover both sides. Filetree has only the new name.
  t.git({"mv", "old name.txt", "new name.txt"});
  t.sh("rm gone.txt");
  t.write("debug.log", "ignored\n");
  t.write("Zeta.txt", "x\n");
  t.write("caf\xc3\xa9 \"q\".txt", "x\n");
  t.write("line\nbreak", "x\n");

  // The order is by bytes: the capital Z sorts before all lower-case letters, whatever the locale.
  const Paths expected = {"Zeta.txt",    "both.txt",     "caf\xc3\xa9 \"q\".txt", "gone.txt",
                          "line\nbreak", "new name.txt", "old name.txt"};
  EXPECT_EQ(ChangedFiles(), expected);
  EXPECT_EQ(sorted(UnstagedFiles()), (Paths{"both.txt", "gone.txt"}));
  EXPECT_EQ(sorted(UntrackedFiles()), (Paths{"Zeta.txt", "caf\xc3\xa9 \"q\".txt", "line\nbreak"}));
  // The deleted file is still tracked; the ignored one is nowhere.
  EXPECT_EQ(Filetree(), ".gitignore\nZeta.txt\nboth.txt\ncaf\xc3\xa9 \"q\".txt\ngone.txt\nline\nbreak\nnew name.txt");
}

TEST(GitListing, CleanAndEmptyRepositories) {
  Repo t;
  // There is no commit yet, so HEAD names nothing. The questions must still give empty answers.
  EXPECT_EQ(ChangedFiles(), Paths{});
  EXPECT_EQ(Filetree(), "");
  EXPECT_FALSE(HasStatus());
  EXPECT_EQ(UnpushedCommits(), Paths{});
  t.write("a.txt", "a\n");
  t.write("sub/b.txt", "b\n");
  t.commitAll("base");
  EXPECT_EQ(ChangedFiles(), Paths{});
  EXPECT_EQ(Filetree(), "a.txt\nsub/b.txt");
  EXPECT_FALSE(HasStatus());
}

// Settings that change how git prints must not change what we read from it.
TEST(GitPresentation, UserSettingsDoNotChangeParsedOutput) {
  Repo t;
  // The second commit below is signed with this key. Without a signature in the history,
  // log.showSignature would have nothing to print and its row would prove nothing.
  t.sh(
      "ssh-keygen -q -t ed25519 -N '' -f ../signing-key && git config gpg.format ssh && "
      "git config user.signingkey \"$PWD/../signing-key.pub\"");
  t.write("a.txt", "one\n");
  t.commitAll("base");
  t.write("a.txt", "one\ntwo\n");
  t.git({"commit", "-q", "-S", "-am", "signed second"});
  t.write("a.txt", "one\ntwo\nthree\n");
  t.git({"add", "a.txt"});
  t.write("u.txt", "untracked\n");
  // If diff.external took effect, git would run this script and its one word would replace the
  // whole diff.
  t.write("../external-diff", "#!/bin/sh\necho EXTERNAL\n");
  t.sh("chmod +x ../external-diff");

  // The answers are taken once before any setting is changed. These checks make sure that this
  // baseline is itself right before the loop compares against it.
  const std::string diff = StagedDiff();
  EXPECT_EQ(diff.rfind("diff --git a/a.txt b/a.txt\n", 0), 0u) << diff;
  EXPECT_NE(diff.find("\n--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << diff;
  EXPECT_EQ(diff.back(), 'e');  // trimmed: ends in "+three"
  const Paths log = UnpushedCommits();
  // No remote exists, so both commits count as unpushed. An entry is the short hash, a space and
  // the subject, newest first.
  const Paths expectedLog = {chomp(t.git({"rev-parse", "--short", "HEAD"})) + " signed second",
                             chomp(t.git({"rev-parse", "--short", "HEAD~"})) + " base"};
  EXPECT_EQ(log, expectedLog);
  const Paths changed = ChangedFiles();
  EXPECT_EQ(changed, (Paths{"a.txt", "u.txt"}));
  const std::string tree = Filetree();

  const std::vector<std::pair<std::string, std::string>> settings = {
      {"color.ui", "always"},
      {"color.diff", "always"},
      {"diff.noprefix", "true"},
      {"diff.mnemonicPrefix", "true"},
      {"diff.external", t.box().root() + "/external-diff"},
      {"log.decorate", "short"},
      {"log.showSignature", "true"},
      {"format.pretty", "fuller"},
      {"status.showUntrackedFiles", "no"},
      {"core.quotePath", "true"},
  };
  for (const auto& [key, value] : settings) {
    SCOPED_TRACE(key + "=" + value);
    t.config(key, value);
    EXPECT_EQ(StagedDiff(), diff);
    EXPECT_EQ(UnpushedCommits(), log);
    EXPECT_EQ(ChangedFiles(), changed);
    EXPECT_EQ(Filetree(), tree);
    // Unset again so that each setting is tried alone and a failure points to one of them.
    t.git({"config", "--global", "--unset", key});
  }
}

// A quoted name ends in a quote, so the filter would miss that it is JSON.
TEST(GitPresentation, NonAsciiNamesReachTheFilterUnquoted) {
  Repo t;
  t.write("caf\xc3\xa9.json", "{}\n");
  t.commitAll("base");
  std::string body;
  for (int i = 0; i < 120; ++i) body += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
  t.write("caf\xc3\xa9.json", body);
  t.git({"add", "-A"});
  // With true, git would print the name inside double quotes with its two non-ASCII bytes as octal
  // escapes. Both settings have to give the same plain header.
  for (const char* quote : {"true", "false"}) {
    SCOPED_TRACE(quote);
    t.config("core.quotePath", quote);
    const std::string diff = StagedDiff();
    EXPECT_EQ(diff.rfind("diff --git a/caf\xc3\xa9.json b/caf\xc3\xa9.json\n", 0), 0u) << diff;
    const std::string filtered = diff::Filter(diff);
    EXPECT_NE(filtered.find("[... JSON truncated after 50 lines ...]"), std::string::npos) << filtered;
    EXPECT_EQ(filtered.find("\"k60\""), std::string::npos);
  }
}

TEST(GitPresentation, UntrackedFilesCountAsStatusWhateverTheSetting) {
  Repo t;
  t.write("a.txt", "one\n");
  t.commitAll("base");
  t.config("status.showUntrackedFiles", "no");
  // The tree is clean here, so the result after the next write can only be due to the untracked
  // file, which this setting would hide from a plain git status.
  EXPECT_FALSE(HasStatus());
  t.write("new.txt", "untracked\n");
  EXPECT_TRUE(HasStatus());
}

TEST(GitOperations, RecognisesUnfinishedOperations) {
  struct Case {
    std::string name;
    std::string script;  // after the common history; ends by checking git really stopped
    std::optional<std::string> expected;
  };
  // Commands that are meant to stop with a conflict are followed by a semicolon, so their failure
  // is ignored and the test at the end decides the script's status. The case of unmerged paths
  // alone deletes MERGE_HEAD and leaves the conflict in the index, which must still count as a
  // merge.
  const std::vector<Case> cases = {
      {"nothing", "true", std::nullopt},
      {"conflicted merge", "git merge other >/dev/null 2>&1; test -f .git/MERGE_HEAD", "merge"},
      {"merge stopped before its commit",
       "git checkout -qb clean && echo c > c && git add c && git commit -qm c && git checkout -q main && "
       "git merge -q --no-ff --no-commit clean && test -f .git/MERGE_HEAD",
       "merge"},
      {"unmerged paths alone", "git merge other >/dev/null 2>&1; rm .git/MERGE_HEAD && test -n \"$(git ls-files -u)\"",
       "merge"},
      {"cherry-pick conflict", "git cherry-pick other~1 >/dev/null 2>&1; test -f .git/CHERRY_PICK_HEAD", "cherry-pick"},
      {"revert conflict",
       "echo again > f.txt && git commit -qam again && git revert --no-edit HEAD~1 >/dev/null 2>&1; "
       "test -f .git/REVERT_HEAD",
       "revert"},
      {"rebase conflict", "git checkout -q other && git rebase main >/dev/null 2>&1; test -d .git/rebase-merge",
       "rebase"},
      {"rebase stopped to edit",
       "GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' git rebase -q -i HEAD~1 >/dev/null 2>&1; "
       "test -d .git/rebase-merge",
       "rebase"},
      {"apply-style rebase conflict",
       "git checkout -q other && git rebase --apply main >/dev/null 2>&1; test -d .git/rebase-apply", "rebase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo t;
    // main and other change f.txt in different ways, which makes a merge or rebase conflict. other
    // has a harmless side commit on top, so the cherry-pick names other~1, the commit that does
    // conflict.
    t.sh(
        "echo base > f.txt && git add f.txt && git commit -qm base && "
        "git checkout -qb other && echo other > f.txt && git commit -qam other && "
        "echo side > side.txt && git add side.txt && git commit -qm side && "
        "git checkout -q main && echo main > f.txt && git commit -qam main");
    t.sh(c.script);
    EXPECT_EQ(OperationInProgress(), c.expected);
  }
}

TEST(GitRemote, PushOfBranchNamedLikeAForcedRefspecDoesNotForce) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  t.box().addOrigin();
  t.git({"push", "-q", "origin", "main"});
  // Someone else moves origin's main on; our main stays behind it.
  t.sh(
      "git clone -q ../origin.git ../elsewhere && cd ../elsewhere && echo r > r && git add r && "
      "git commit -qm remote && git push -q origin main");
  const std::string remoteMain = t.revParse("main", "../origin.git");
  // In a refspec a leading plus means force. Passed on as it is, this name would push the local
  // main over origin's, which is one commit ahead, and that commit would be lost from the branch.
  t.git({"checkout", "-q", "-b", "+main"});
  t.write("l.txt", "local\n");
  t.commitAll("local");

  ASSERT_EQ(CurrentBranch(), "+main");
  auto pushed = Push("+main");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(t.revParse("main", "../origin.git"), remoteMain);
  // The full ref name leaves no doubt that a branch really called "+main" was created at origin.
  EXPECT_EQ(t.revParse("refs/heads/+main", "../origin.git"), t.revParse("HEAD"));
  EXPECT_EQ(UnpushedCommits(), Paths{});
}

TEST(GitRemote, PushFailuresAreReported) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  auto noOrigin = Push("main");
  ASSERT_FALSE(noOrigin);
  // Git's exit status is part of the message: 128 is how it ends on a fatal error, here because no
  // origin is set up.
  EXPECT_EQ(noOrigin.error().message(), "git push failed (exit status 128)");

  t.box().addOrigin();
  t.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(CurrentBranch(), "");
  // CurrentBranch gives an empty name for a detached HEAD. Passing that on must end in an error
  // even though an origin now exists.
  auto detached = Push("");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "git push failed (exit status 128)");
}

TEST(GitRemote, UnpushedCommitsAreThoseOnNoRemote) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  t.box().addOrigin();
  t.git({"push", "-q", "origin", "main"});
  EXPECT_EQ(UnpushedCommits(), Paths{});
  t.git({"checkout", "-q", "-b", "topic"});
  t.write("g.txt", "topic\n");
  t.commitAll("on topic");
  t.git({"checkout", "-q", "main"});
  t.write("h.txt", "main\n");
  t.commitAll("on main");
  const Paths log = UnpushedCommits();
  // HEAD is on main, yet the commit on topic is expected too: the list covers the local branches
  // and not just the current one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], chomp(t.git({"rev-parse", "--short", "HEAD"})) + " on main");
  EXPECT_EQ(log[1], chomp(t.git({"rev-parse", "--short", "topic"})) + " on topic");
}

TEST(GitCommit, MessageArrivesUnchangedAndFailuresAreReported) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  auto nothing = Commit("feat: nothing staged");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "git commit failed (exit status 1)");

  // The text starts like an option, holds characters a shell would expand and ends with a line
  // that git drops as a comment when it cleans up an edited message. All of it must be stored as
  // written.
  const std::string message = "--amend: \"quoted\" $HOME `id` *\n\n- body line\n# kept as text";
  t.write("f.txt", "changed\n");
  ASSERT_TRUE(StageFiles({"f.txt"}));
  auto done = Commit(message);
  ASSERT_TRUE(done) << done.error().message();
  // Of the two line feeds at the end, git stores one with the message and log prints the other
  // after it.
  EXPECT_EQ(t.git({"log", "-1", "--format=%B"}), message + "\n\n");
  // Two commits show that a new one was made. Had the start of the message been taken as --amend,
  // there would still be one.
  EXPECT_EQ(t.git({"rev-list", "--count", "HEAD"}), "2\n");
}

TEST(GitCommit, AMessageOverTheArgumentLimitIsCommittedWhole) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  t.write("f.txt", "changed\n");
  ASSERT_TRUE(StageFiles({"f.txt"}));
  // One line of 300 KiB: more than Linux takes as a single argument.
  const std::string message = "feat: " + std::string(300 * 1024, 'x');
  // Success here means that the message does not travel as a command-line argument, where the
  // system would refuse to start git at all.
  auto done = Commit(message);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(t.git({"log", "-1", "--format=%B"}), message + "\n\n");
}

TEST(GitCommit, ResetStagingUnstagesEverything) {
  Repo t;
  t.write("f.txt", "base\n");
  t.git({"add", "f.txt"});
  ResetStaging();  // before the first commit too
  // The index is empty again, but the file itself must stay: the next line finds it untracked in
  // the work tree.
  EXPECT_EQ(chomp(t.git({"ls-files"})), "");
  EXPECT_EQ(UntrackedFiles(), Paths{"f.txt"});
  t.commitAll("base");
  t.write("f.txt", "changed\n");
  t.write("new.txt", "new\n");
  t.git({"add", "f.txt", "new.txt"});
  ResetStaging();
  EXPECT_EQ(t.staged(), Paths{});
  // Both files are still listed as changed, so unstaging left their new content alone.
  EXPECT_EQ(ChangedFiles(), (Paths{"f.txt", "new.txt"}));
}

TEST(GitRepository, WhereWeAreDecidesWhatGitAnswers) {
  Repo t;
  t.write("sub/f.txt", "base\n");
  t.commitAll("base");
  char resolved[PATH_MAX];
  // Git reports the root with symbolic links resolved, and the temporary directory may lie behind
  // one, so the expected path has to be resolved as well.
  ASSERT_NE(::realpath(t.box().repo().c_str(), resolved), nullptr);
  const std::string root = resolved;
  struct Case {
    std::string dir;
    bool repo;
    std::string root;
    std::string branch;
  };
  const std::vector<Case> cases = {
      {t.box().repo(), true, root, "main"},
      {t.box().repo() + "/sub", true, root, "main"},
      // git answers "false" with status 0 inside .git: a repository with no root.
      {t.box().repo() + "/.git", true, "", "main"},
      {t.box().home(), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    t.enter(c.dir);
    EXPECT_EQ(IsRepo(), c.repo);
    EXPECT_EQ(RepoRoot(), c.root);
    EXPECT_EQ(CurrentBranch(), c.branch);
  }
  t.enter(t.box().repo());
  t.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(CurrentBranch(), "");
  // A failing command gives an empty string. The next line shows the other side: output comes back
  // without its final line feed.
  EXPECT_EQ(Git({"rev-parse", "--verify", "no-such-ref"}), "");
  EXPECT_EQ(Git({"rev-parse", "--abbrev-ref", "main"}), "main");
}

TEST(GitRepository, WorkTreeRootSaysWhyThereIsNone) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(t.box().repo().c_str(), resolved), nullptr);
  const std::string broken = t.box().root() + "/broken";
  const std::string pointer = t.box().root() + "/pointer";
  // Git cannot parse this configuration. It gets as far as reading it only because the parts
  // copied in below make the directory look like a repository.
  korvel::testing::writeFile(broken + "/.git/config", "this is not [a config\n");
  t.git({"init", "-q", broken + "/unused"});  // a valid layout to borrow HEAD, objects and refs from
  t.sh("cp -r " + broken + "/unused/.git/HEAD " + broken + "/unused/.git/objects " + broken + "/unused/.git/refs " +
       broken + "/.git/");
  // Here .git is a file that refers to a git directory, as in a linked work tree, but the
  // directory it names does not exist.
  korvel::testing::writeFile(pointer + "/.git", "gitdir: " + t.box().root() + "/nowhere\n");
  struct Case {
    std::string dir;
    std::string expected;  // the root, or the whole error
    bool ok;
  };
  // The plain cases, outside a repository and inside .git, get the adapter's own short text. A
  // damaged repository gets git's own line, since only that says what is wrong and where.
  const std::vector<Case> cases = {
      {t.box().repo(), resolved, true},
      {t.box().repo() + "/.git", "Not in a git repository", false},
      {t.box().home(), "Not in a git repository", false},
      {broken, "fatal: bad config line 1 in file .git/config", false},
      {pointer, "fatal: not a git repository: " + t.box().root() + "/nowhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    t.enter(c.dir);
    auto root = WorkTreeRoot();
    ASSERT_EQ(root.has_value(), c.ok) << (root ? *root : root.error().message());
    EXPECT_EQ(root ? *root : root.error().message(), c.expected);
  }
}

// A repository owned by someone else: git refuses it and says how to allow it.
TEST(GitRepository, DubiousOwnershipShowsGitsReasonAndHint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(t.box().repo().c_str(), resolved), nullptr);
  ASSERT_EQ(::chown(resolved, 65534, 65534), 0);
  auto root = WorkTreeRoot();
  // The owner is put back before the first check, because a failing ASSERT leaves the test at once
  // and would leave the directory with the other user.
  ASSERT_EQ(::chown(resolved, 0, 0), 0);
  ASSERT_FALSE(root);
  const std::string& message = root.error().message();
  EXPECT_EQ(message.rfind("fatal: detected dubious ownership in repository at '" + std::string(resolved) + "'\n", 0),
            0u)
      << message;
  // The message must go beyond git's first line: the command that allows the directory comes
  // further down in the same output.
  EXPECT_NE(message.find("\n  git config --global --add safe.directory " + std::string(resolved)), std::string::npos)
      << message;
}

TEST(GitRepository, MissingGitMeansEmptyAnswersAndStartErrors) {
  Repo t;
  t.write("f.txt", "base\n");
  t.commitAll("base");
  t.write("f.txt", "changed\n");
  // Declared after the Repo, so it is destroyed first and PATH is whole again when the Repo is
  // taken down. The set-up above needs git and therefore has to come before the change.
  EnvOverride env;
  env.set("PATH", t.box().root() + "/no-bin");
  // The query functions have no way to report an error, so a git that does not start looks the
  // same as no repository or no changes.
  EXPECT_FALSE(IsRepo());
  EXPECT_EQ(RepoRoot(), "");
  EXPECT_EQ(ChangedFiles(), Paths{});
  EXPECT_EQ(StagedDiff(), "");
  EXPECT_FALSE(HasStatus());
  EXPECT_EQ(OperationInProgress(), std::nullopt);
  ResetStaging();
  EXPECT_TRUE(StageFiles({}));  // nothing to stage: git is not even started
  // All three calls run while the array is being built. As git never started there is no exit
  // status, and the message carries the system's reason in its place.
  const std::pair<core::Result<>, const char*> writes[] = {
      {StageFiles({"f.txt"}), "git update-index failed (No such file or directory)"},
      {Commit("x"), "git commit failed (No such file or directory)"},
      {Push("main"), "git push failed (No such file or directory)"},
  };
  for (const auto& [result, expected] : writes) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), expected);
  }
  auto root = WorkTreeRoot();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "git was not found on PATH");
}

TEST(GitIgnoreHash, HashesTheFileOrGivesNothing) {
  Repo t;
  const std::string root = t.box().repo();
  EXPECT_EQ(GitignoreHash(root).hash, "");
  t.write(".gitignore", "");
  // An empty file still has a full digest, so it can be told from a missing one, which gives an
  // empty string.
  EXPECT_EQ(GitignoreHash(root).hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big;
  // The loop writes 248,890 bytes, far more than a small read buffer holds but well below the 1
  // MiB limit tested further down.
  for (int i = 0; i < 20000; ++i) big += "build-" + std::to_string(i) + "/\n";
  t.write(".gitignore", big);
  auto sum = korvel::testing::sh("sha256sum .gitignore", root, t.box().env());
  ASSERT_EQ(sum.status, 0);
  // sha256sum prints 64 hexadecimal digits and then the file name, so the first 64 characters are
  // the digest.
  EXPECT_EQ(GitignoreHash(root).hash, sum.out.substr(0, 64));
  EXPECT_EQ(GitignoreHash(root).unreadable, "");
  t.sh("rm .gitignore && mkdir .gitignore");
  EXPECT_EQ(GitignoreHash(root).hash, "");
}

// A cloned repository decides what .gitignore is: none of these may hang,
// eat memory or be followed, and each comes back with the reason, naming the
// file; the adapter itself prints nothing.
TEST(GitIgnoreHash, WhatCannotBeReadGivesNothingAndTheReason) {
  struct Case {
    const char* name;
    const char* setup;
    const char* reason;
  };
  // A link is refused for being one, even when it leads to a harmless regular file. Opening a FIFO
  // for reading would normally wait for a writer, and the last file is a single byte over the
  // limit.
  const Case cases[] = {
      {"link to /dev/zero", "ln -s /dev/zero .gitignore", "is a symbolic link"},
      {"link to a regular file", "echo x > ../elsewhere && ln -s ../elsewhere .gitignore", "is a symbolic link"},
      {"FIFO", "mkfifo .gitignore", "not a regular file"},
      {"over 1 MiB", "head -c 1048577 /dev/zero > .gitignore", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo t;
    const std::string root = t.box().repo();
    t.sh(c.setup);
    ::testing::internal::CaptureStdout();
    const GitignoreDigest digest = GitignoreHash(root);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(digest.hash, "");
    EXPECT_EQ(digest.unreadable, root + "/.gitignore: " + c.reason);
  }
  Repo t;
  const std::string root = t.box().repo();
  t.sh("head -c 1048576 /dev/zero > .gitignore");
  const GitignoreDigest digest = GitignoreHash(root);
  EXPECT_EQ(digest.unreadable, "");
  EXPECT_EQ(digest.hash.size(), 64u);  // exactly the cap is still read
}

// Far more names than fit on one command line.
TEST(GitStaging, StagesTensOfThousandsOfPaths) {
  Repo t;
  t.write("base.txt", "base\n");
  t.commitAll("base");
  constexpr int kFiles = 40000;
  const std::string padding(48, 'p');
  for (int i = 0; i < kFiles; ++i) {
    // The names are unique because each ends in i, and i % 100 spreads them over 100 directories
    // of 400 files. Together the paths take about 2.26 million bytes, more than the 2 MiB that
    // Linux usually allows for a command line and its environment.
    t.write(fmt::format("d{}/{}{}", i % 100, padding, i), "x\n");
  }
  const Paths changed = ChangedFiles();
  ASSERT_EQ(changed.size(), static_cast<std::size_t>(kFiles));
  auto result = StageFiles(changed);
  ASSERT_TRUE(result) << result.error().message();
  // The count comes from git's own list of staged paths, so a batch that was dropped on the way
  // would show as a smaller number.
  EXPECT_EQ(t.staged().size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(UntrackedFiles(), Paths{});
}

}  // namespace
}  // namespace korvel::gitx
