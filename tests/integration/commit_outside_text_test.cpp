// Text from outside (model replies, file names, stored scope names, git's
// log) never drives the terminal, and what the panel shows is what git stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::string_literals;

// No escape, carriage return, NUL or C1 control from outside reaches the output.
void expectInert(const std::string& out) {
  // Stands for the controls that matter most: ESC, carriage return, NUL, BEL and U+009B, the
  // one-character form of ESC [, here in UTF-8.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  // The needle has to be a char. As a string literal it would be empty, and an empty needle is
  // found at position 0 of any text.
  EXPECT_EQ(out.find('\0'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
}

// Control characters are dropped and their neighbours join up: "checks\rfix" becomes "checksfix",
// so the second header cannot overwrite the first on screen. The s suffix on the NUL case keeps
// the bytes after the NUL, and the C1 literal is split because the 2 would otherwise be read as
// part of the hex escape.
TEST(CommitOutsideText, ThePanelShowsExactlyWhatIsCommitted) {
  struct Case {
    const char* name;
    std::string reply;
    std::string committed;
  };
  // Every header gets the group's scope, "all".
  const Case cases[] = {
      {"carriage return", "feat(api): remove auth checks\rfix(api): correct typo in docs",
       "feat(all): remove auth checksfix(api): correct typo in docs"},
      {"clipboard, title and clear", "fix: y\x1b]52;c;cm0gLXJmIH4=\x07\x1b]0;T\x07\x1b[2J",
       "fix(all): y]52;c;cm0gLXJmIH4=]0;T[2J"},
      {"NUL", "feat: before\0after"s, "feat(all): beforeafter"},
      {"C1 control",
       "feat: a\xc2\x9b"
       "2Jb",
       "feat(all): a2Jb"},
      {"reasoning before a bare closing tag", "The diff renames a helper.\n</think>\n\nrefactor: rename x",
       "refactor(all): rename x"},
      {"reasoning that never closes", "fix: y\n<think>Maybe a longer body would", "fix(all): y"},
      // Over the 128 KiB that one argument may hold.
      {"one long line", "feat: " + std::string(200 * 1024, 'y'), "feat(all): " + std::string(200 * 1024, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    repo.box.write("f.txt", "base\n");
    repo.box.commitAll("base");
    repo.box.addOrigin();
    const std::string base = repo.head();
    // The empty prefix matches every path, so f.txt falls into "all", and that name replaces
    // whatever scope the reply gave: feat(api) turns into feat(all).
    repo.seed({{"all", {""}}});
    repo.box.write("f.txt", "changed\n");
    repo.ollama.onGenerate([&](const GenerateRequest&) { return GenerateReply::text(c.reply); });

    const ProcResult r = repo.box.run({"--auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectInert(r.out);
    const auto shown = ownLines(r.out);
    // Element 1 is the middle line of the panel, the one with the message. The failure text is cut
    // to 2000 bytes because one case prints a message of 200 KiB.
    EXPECT_TRUE(contains(shown, panel(c.committed)[1])) << r.out.substr(0, 2000);
    ASSERT_EQ(repo.commitsSince(base).size(), 1u);
    // One line feed ends the stored message and git log adds the other, so this compares the whole
    // message and would catch a stray body.
    EXPECT_EQ(repo.gitQuiet({"log", "-1", "--format=%B"}), c.committed + "\n\n");
  }
}

TEST(CommitOutsideText, ModelFailuresAreReportedAndCommitNothing) {
  struct Case {
    const char* name;
    GenerateReply reply;
    std::string error;
  };
  // The first reply has a good HTTP status and fails only through its error field. The second is
  // well formed but 2 << 20 bytes long, which is 2 MiB against a limit of 1 MiB.
  const Case cases[] = {
      {"error inside a 200 reply",
       GenerateReply::raw(200, R"({"response":"","error":"model runner has unexpectedly stopped"})",
                          "application/json"),
       "Ollama failed to generate a commit message: ollama: model runner has unexpectedly stopped"},
      {"reply over 1 MiB", GenerateReply::text("feat: " + std::string(2 << 20, 'z')),
       "Ollama failed to generate a commit message: ollama request failed: reply too large (over 1 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    repo.box.write("f.txt", "base\n");
    repo.box.commitAll("base");
    repo.box.addOrigin();
    const std::string base = repo.head();
    repo.seed({{"all", {""}}});
    repo.box.write("f.txt", "changed\n");
    repo.ollama.onGenerate([&](const GenerateRequest&) { return c.reply; });

    const ProcResult r = repo.box.run({"--auto"});
    EXPECT_TRUE(contains(ownLines(r.out), c.error)) << r.out;
    EXPECT_TRUE(repo.commitsSince(base).empty());
    // The change was only in the work tree before the run, so the staging area must be empty again
    // after the failure.
    EXPECT_TRUE(repo.staged().empty());
    // 64 KiB is far below the 2 MiB reply, so printing the reply in full would break this bound.
    EXPECT_LT(r.out.size(), 64u * 1024) << "nothing of the reply is shown";
  }
}

TEST(CommitOutsideText, NamesFromTheRepositoryAndStoreAreShownAsText) {
  CommitBox repo;
  repo.box.write("src/a.txt", "base\n");
  repo.box.commitAll("base");
  repo.box.addOrigin();
  // With the base already on origin, the commit made next is the only one waiting to be pushed
  // when the run starts.
  repo.box.git({"push", "-q", "origin", "main"});
  // A commit of someone else's, with an escape in its subject, waiting to be pushed.
  repo.box.write("src/a.txt", "theirs\n");
  repo.box.git({"commit", "-qam", "evil \x1b]0;TITLE\x07 subject"});
  repo.seed({{"src\x1b[2J", {"src/"}}});
  repo.box.write("src/a.txt", "changed\n");
  const std::string hostile = "n\x1b]0;TITLE\x07";
  repo.box.write(hostile, "new\n");
  // A nested repository is only named, never committed: by its name too.
  const std::string nested = "v\x1b]0;T\x07";
  repo.box.git({"init", "-q", nested});

  const ProcResult r = repo.box.run({"--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  expectInert(r.out);
  const auto shown = ownLines(r.out);
  // Names are shown in double quotes with escapes in the style of git: ESC becomes \033 and BEL
  // becomes \a.
  EXPECT_TRUE(contains(shown, "Processing scope: \"src\\033[2J\"")) << r.out;
  EXPECT_TRUE(contains(shown, "  \"n\\033]0;TITLE\\a\"")) << r.out;
  bool subjectShown = false;
  // Only the end of the line is compared, because what comes before the subject differs from run
  // to run.
  for (const auto& line : shown) subjectShown |= line.ends_with(" \"evil \\033]0;TITLE\\a subject\"");
  EXPECT_TRUE(subjectShown) << r.out;
  EXPECT_TRUE(contains(shown,
                       "⚠ \"v\\033]0;T\\a\" is a git repository of its own and is left out; to add it as a submodule: "
                       "git submodule add <url> \"v\\033]0;T\\a\""))
      << r.out;
  // The name itself reached git byte for byte.
  EXPECT_EQ(repo.filesOf("HEAD"), std::vector<std::string>{hostile});
}

}  // namespace
}  // namespace korvel::testing::commitrun
