// `message` and the commit hook, end to end: the built binary and real git
// commits in a throwaway repository, against the fake model.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

/// What `message` must leave exactly as it was.
struct RepoState {
  // Modes, object ids, stage numbers and paths, so staging other content for the same path shows
  // up as a difference.
  std::string index;
  std::string head;
  std::string status;
  bool operator==(const RepoState&) const = default;
};

// Index, commit and work tree are read separately because each can change without the others. With
// -z paths come unquoted, and --untracked-files=all names each new file even inside an untracked
// folder, so a stray file left by a run is noticed.
RepoState stateOf(CommitBox& repo) {
  return {repo.gitQuiet({"ls-files", "-s", "-z"}), repo.head(),
          repo.gitQuiet({"status", "--porcelain=v1", "-z", "--untracked-files=all"})};
}

/// A repository with api and docs scopes, one commit, and changes of both.
void prepare(CommitBox& repo, bool scoped = true) {
  repo.box.write("src/api/handler.go", "package api\n");
  repo.box.write("docs/guide.md", "# Guide\n");
  repo.box.commitAll("initial");
  // Without this call no scopes are stored, and the unscoped case later relies on the store's
  // database not existing at all.
  if (scoped) repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});
  // From here on nothing is staged: two tracked files are modified and notes.txt is untracked.
  // Each test stages what it needs.
  repo.box.write("src/api/handler.go", "package api\n\nfunc Handle() {}\n");
  repo.box.write("docs/guide.md", "# Guide\n\nMore.\n");
  repo.box.write("notes.txt", "a note\n");
}

// Counts only requests for a generated text; calls to other endpoints of the fake server do not
// add to it.
std::size_t generates(CommitBox& repo) { return repo.ollama.requests("/api/generate").size(); }

TEST(Message, PrintsOnlyTheMessageForWhatIsStagedAndChangesNothing) {
  struct Case {
    const char* name;
    bool scoped;
    std::vector<std::string> stage;
    std::string expected;
  };
  // A scope is used only when it covers every staged file. src/api/handler.go alone lies under
  // src/api/ and gives feat(api); with docs/guide.md added neither folder covers both, so the
  // header has no scope.
  const std::vector<Case> cases = {
      {"one scope", true, {"src/api/handler.go"}, "feat(api): update api\n"},
      {"two scopes: none holds both", true, {"src/api/handler.go", "docs/guide.md"}, "chore: update docs/guide.md\n"},
      {"no scopes stored", false, {"src/api/handler.go"}, "chore: update src/api/handler.go\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    prepare(repo, c.scoped);
    // The -- ends git's options, so whatever follows is taken as a path.
    std::vector<std::string> add{"add", "--"};
    add.insert(add.end(), c.stage.begin(), c.stage.end());
    repo.box.git(add);
    // Taken after staging, so the staged files are part of what the run must leave alone.
    const RepoState before = stateOf(repo);
    // From a subdirectory and with no terminal, as an editor would call it.
    const ProcResult r = repo.runDetached({"message"}, repo.box.repo() + "/src");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.expected) << r.err;
    // The message is only printed: no commit is made, and the unstaged and untracked changes of
    // prepare are still there.
    EXPECT_EQ(stateOf(repo), before);
    EXPECT_EQ(generates(repo), 1u);
    // Without scopes it neither asks to generate them nor creates the store.
    if (!c.scoped) {
      EXPECT_FALSE(fs::exists(repo.box.dataHome() + "/gh-korvel/gh-korvel.sqlite"));
      EXPECT_EQ(r.err.find("scopes"), std::string::npos) << r.err;
    }
  }
}

TEST(Message, ReadsTheIndexThatGitIndexFileNames) {
  CommitBox repo;
  prepare(repo);
  // The main index stages the api file and the other one stages the docs file, so the scope in the
  // answer tells which index was read.
  repo.box.git({"add", "src/api/handler.go"});
  // As `git commit docs/guide.md` would: another index holding only that path staged.
  ASSERT_EQ(sh("cp .git/index .git/other && GIT_INDEX_FILE=.git/other git reset -q -- src/api/handler.go && "
               "GIT_INDEX_FILE=.git/other git add docs/guide.md",
               repo.box.repo(), repo.box.env())
                .status,
            0);
  const RepoState before = stateOf(repo);
  // Compared byte for byte later, because stateOf describes the main index and would not notice a
  // rewrite of this one.
  const std::string other = readFile(repo.box.repo() + "/.git/other");
  // Relative, it names a place below the top of the work tree, as git reads it, wherever the run starts.
  repo.box.extra()["GIT_INDEX_FILE"] = ".git/other";
  const ProcResult r = repo.runDetached({"message"}, repo.box.repo() + "/src");
  // Removed before stateOf runs again, so that both snapshots describe the main index.
  repo.box.extra().erase("GIT_INDEX_FILE");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Reading the main index instead would have given feat(api).
  EXPECT_EQ(r.out, "feat(docs): update docs\n");
  EXPECT_EQ(stateOf(repo), before);
  EXPECT_EQ(readFile(repo.box.repo() + "/.git/other"), other);
}

TEST(Message, FailsOnStderrWhenThereIsNoMessageToPrint) {
  struct Case {
    const char* name;
    bool stage;
    GenerateReply reply;
    std::string said;
    std::size_t requests;
  };
  // The first case has a usable reply waiting, so its failure can only come from the empty index,
  // and it must be found before the model is asked. The other two expect exactly one request: a
  // failed or unusable reply is not tried again.
  const std::vector<Case> cases = {
      {"nothing staged", false, GenerateReply::text("feat: x"), "Nothing is staged", 0},
      {"the model fails", true, GenerateReply::failure(500, "model exploded"), "failed to generate a commit message",
       1},
      {"no header in the reply", true, GenerateReply::text("I changed some files."), "no Conventional Commit header",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    prepare(repo);
    if (c.stage) repo.box.git({"add", "src/api/handler.go"});
    // The handler captures its own copy of the reply, so it does not depend on the loop's case.
    const GenerateReply reply = c.reply;
    repo.ollama.onGenerate([reply](const GenerateRequest&) { return reply; });
    const RepoState before = stateOf(repo);
    const ProcResult r = repo.runDetached({"message"});
    EXPECT_EQ(r.status, 1);
    // Whoever calls this takes standard output as the message, so an error text there would end up
    // in a commit.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(generates(repo), c.requests);
    EXPECT_EQ(stateOf(repo), before);
  }
}

TEST(Message, DryRunShowsThePromptSizeAndAsksNoServer) {
  CommitBox repo;
  prepare(repo);
  repo.box.git({"add", "src/api/handler.go"});
  const RepoState before = stateOf(repo);
  const ProcResult r = repo.runDetached({"message", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Scope: api"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Prompt: about "), std::string::npos) << r.out;
  // Called without a path, this covers requests to any endpoint, not only the generating one.
  EXPECT_TRUE(repo.ollama.requests().empty());
  EXPECT_EQ(stateOf(repo), before);
}

// --- the hook ---

std::string hookFile(CommitBox& repo) { return repo.box.repo() + "/.git/hooks/prepare-commit-msg"; }

// Walks one repository through the states in order: no hook, a dry run, our hook, none again, a
// foreign hook, and last another hooks folder. Each step starts from the files the one before it
// left, so the order matters.
TEST(Hook, InstallsShowsAndRemovesOnlyItsOwn) {
  CommitBox repo;
  prepare(repo);
  const std::string file = hookFile(repo);
  EXPECT_NE(repo.box.run({"hook"}).out.find("The commit hook is not installed"), std::string::npos);

  ProcResult r = repo.box.run({"hook", "install", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("would be written at " + file), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(file));

  r = repo.box.run({"hook", "install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string script = readFile(file);
  EXPECT_NE(script.find("# gh-korvel prepare-commit-msg hook\n"), std::string::npos) << script;
  // The script names the binary by its full path with links resolved, in single quotes, so it does
  // not depend on the PATH git runs it with and a space in the path does not split it.
  EXPECT_NE(script.find("'" + fs::canonical(binaryPath()).string() + "' message"), std::string::npos) << script;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Git skips a hook file that is not executable, so the right content alone would not be enough.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_NE(repo.box.run({"hook"}).out.find("The commit hook is installed: " + file), std::string::npos);

  r = repo.box.run({"hook", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(file));

  // Someone else's hook stays, and the way to chain ours is shown.
  const std::string theirs = "#!/bin/sh\necho theirs >>\"$1\"\n";
  writeFile(file, theirs);
  r = repo.box.run({"hook", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not gh-korvel's; it was left as it is"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("To chain the two, add this line to it:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("' message)"), std::string::npos) << r.out;
  // Finding nothing of ours to remove is not an error, unlike the refused install above, which
  // exits with 1.
  EXPECT_EQ(repo.box.run({"hook", "uninstall"}).status, 0);
  EXPECT_EQ(readFile(file), theirs);
  EXPECT_NE(repo.box.run({"hook"}).out.find("is a hook that is not gh-korvel's"), std::string::npos);

  // core.hooksPath names the folder git runs hooks from.
  repo.box.git({"config", "core.hooksPath", "githooks"});
  // The relative folder is taken from the top of the repository. This test has not created it, so
  // install has to.
  ASSERT_EQ(repo.box.run({"hook", "install"}).status, 0);
  EXPECT_NE(readFile(repo.box.repo() + "/githooks/prepare-commit-msg").find("gh-korvel"), std::string::npos);
  // The foreign hook in the default folder is still untouched, although git no longer looks there.
  EXPECT_EQ(readFile(file), theirs);
}

/// A repository with the hook installed and git's editor a script that keeps
/// a copy of the file it was given and, when the message is still empty,
/// writes one so that the commit goes on.
struct HookBox {
  HookBox() {
    prepare(repo);
    const std::string editor = repo.box.root() + "/editor.sh";
    // The copy is made first, so it shows what the hook left and not what the script writes. The
    // test for empty drops lines starting with # and then all whitespace, so a file with only
    // git's comments counts as empty and is replaced by one line.
    writeFile(editor,
              "#!/bin/sh\ncp \"$1\" \"" + seen() +
                  "\"\n"
                  "if [ -z \"$(grep -v '^#' \"$1\" | tr -d '[:space:]')\" ]; then echo 'by the editor' >\"$1\"; fi\n");
    ::chmod(editor.c_str(), 0755);
    // GIT_EDITOR goes before any editor set in git's configuration or in EDITOR, so git opens the
    // script.
    repo.box.extra()["GIT_EDITOR"] = editor;
    const ProcResult r = repo.box.run({"hook", "install"});
    // An ASSERT returns from the function it is in, which a constructor does not allow, so a
    // failed install is reported here and the test goes on.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Every test that uses this type starts with the api change staged and the docs and notes
    // changes not.
    repo.box.git({"add", "src/api/handler.go"});
  }
  [[nodiscard]] std::string seen() const { return repo.box.root() + "/seen.txt"; }
  /// `git commit ARGS` with no terminal.
  ProcResult commit(const std::vector<std::string>& args) {
    // setsid starts git in a new session with no controlling terminal; -w makes it wait and pass
    // on git's exit status, which the tests check.
    std::vector<std::string> argv{"setsid", "-w", "git", "commit"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, repo.box.env(), repo.box.repo());
  }
  CommitBox repo;
};

TEST(Hook, FillsOnlyAPlainCommit) {
  HookBox hb;
  CommitBox& repo = hb.repo;
  // With no arguments git opens the editor, so the hook's text passes through the script, which
  // keeps it because it is not empty.
  ProcResult r = hb.commit({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(repo.subjectOf("HEAD"), "feat(api): update api");
  const std::string seen = readFile(hb.seen());
  // The message above git's own comment lines, which are kept.
  EXPECT_EQ(seen.rfind("feat(api): update api\n\n# Please enter the commit message", 0), 0u) << seen;
  EXPECT_EQ(generates(repo), 1u);

  // -m, -F and --amend are left as git writes them: the hook asks nothing.
  repo.box.git({"add", "docs/guide.md"});
  r = hb.commit({"-m", "mine"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(repo.subjectOf("HEAD"), "mine");
  writeFile(repo.box.root() + "/msg.txt", "from a file\n");
  repo.box.git({"add", "notes.txt"});
  r = hb.commit({"-F", repo.box.root() + "/msg.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(repo.subjectOf("HEAD"), "from a file");
  // The first commit left its copy here, and -m and -F open no editor. Removing it makes sure that
  // the text read below comes from the amend.
  fs::remove(hb.seen());
  r = hb.commit({"--amend"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(repo.subjectOf("HEAD"), "from a file");
  EXPECT_EQ(readFile(hb.seen()).rfind("from a file\n", 0), 0u) << readFile(hb.seen());

  // A merge keeps git's message.
  repo.box.git({"checkout", "-q", "-b", "side"});
  repo.box.write("side.txt", "side\n");
  repo.box.git({"add", "side.txt"});
  ASSERT_EQ(hb.commit({"-m", "side work"}).status, 0);
  // The dash goes back to the branch checked out before, whatever its name is.
  repo.box.git({"checkout", "-q", "-"});
  // A commit on this side too makes the branches diverge, so the merge joins two lines of work.
  repo.box.write("main.txt", "main\n");
  repo.box.git({"add", "main.txt"});
  ASSERT_EQ(hb.commit({"-m", "main work"}).status, 0);
  // --edit makes git open the editor for the merge message even without a terminal.
  r = runProcess({"setsid", "-w", "git", "merge", "--no-ff", "--edit", "side"}, repo.box.env(), repo.box.repo());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(repo.subjectOf("HEAD"), "Merge branch 'side'");
  // Still the single request of the first plain commit, after two -m commits more, one -F, an
  // amend and a merge.
  EXPECT_EQ(generates(repo), 1u);
}

TEST(Hook, CommitAllAndOnATerminalAskAboutWhatGitCommits) {
  HookBox hb;
  CommitBox& repo = hb.repo;
  // `git commit -a` hands the hook a temporary index that holds docs too: no scope holds both.
  ProcResult r = hb.commit({"-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(repo.subjectOf("HEAD"), "chore: update docs/guide.md");

  // The commit with -a took in both tracked files, so a new change is needed; only api is staged
  // now and its scope applies again.
  repo.box.write("src/api/handler.go", "package api\n\nfunc Handle() { return }\n");
  repo.box.git({"add", "src/api/handler.go"});
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.env["NO_COLOR"] = "1";
  // The child gets only the sandbox's variables, GIT_EDITOR among them, and nothing from the shell
  // that runs the tests.
  options.inheritEnv = false;
  // Started without setsid, unlike the helper's commits, so git and the hook have a terminal here.
  auto pty = Pty::spawn({"git", "commit"}, options);
  ASSERT_NE(pty, nullptr);
  ASSERT_EQ(pty->waitExit(std::chrono::seconds(60)), 0) << pty->output();
  EXPECT_EQ(repo.subjectOf("HEAD"), "feat(api): update api");
  // The script overwrites its copy at each run, so this is the text of the terminal commit and not
  // of the one with -a.
  EXPECT_EQ(readFile(hb.seen()).rfind("feat(api): update api\n\n# ", 0), 0u) << readFile(hb.seen());
}

TEST(Hook, AFailedOrSlowModelLeavesGitsTemplateAndTheCommitGoesOn) {
  struct Case {
    const char* name;
    GenerateReply reply;
  };
  const std::vector<Case> cases = {
      {"the model fails", GenerateReply::failure(500, "model exploded")},
      // Installed with a 2-second timeout; the run itself would wait a minute.
      {"the model is slower than the timeout", GenerateReply::text("feat: late").after(std::chrono::seconds(30))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookBox hb;
    CommitBox& repo = hb.repo;
    // The timeout is fixed when the hook is installed, so it is installed again over the one
    // HookBox put there; replacing our own hook is allowed.
    repo.box.extra()["GH_KORVEL_TIMEOUT"] = "2";
    ASSERT_EQ(repo.box.run({"hook", "install"}).status, 0);
    // If the hook took this value instead, it would wait the 30 seconds for the late reply and the
    // subject would become feat: late.
    repo.box.extra()["GH_KORVEL_TIMEOUT"] = "60";
    const GenerateReply reply = c.reply;
    repo.ollama.onGenerate([reply](const GenerateRequest&) { return reply; });
    const auto start = std::chrono::steady_clock::now();
    const ProcResult r = hb.commit({});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Well above the 2 seconds allowed to the model and well below the 30 its reply takes, so a
    // slow machine passes but waiting for the reply does not.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The hook added nothing and did not stop the commit, so the script found an empty message and
    // wrote its own.
    EXPECT_EQ(repo.subjectOf("HEAD"), "by the editor");
    // The file begins with git's blank line and comments: no part of an error or of a late reply
    // got into it.
    EXPECT_EQ(readFile(hb.seen()).rfind("\n# Please enter the commit message", 0), 0u) << readFile(hb.seen());
  }
}

}  // namespace
}  // namespace korvel::testing::commitrun
