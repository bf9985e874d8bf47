// The commit question's four answers on a real terminal: a scripted editor
// rewrites, empties or fails on the message; Retry asks the model again.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr const char* kEnter = "\r";
constexpr const char* kCtrlC = "\x03";
constexpr const char* kQuestion = "Commit api?";
constexpr const char* kKeeping = "  Keeping the previous message";
constexpr const char* kHintPrompt = "Hint for the model (Enter for none): ";

/// Wait for `needle`, then type `keys` (nothing when empty).
struct Step {
  std::string needle;
  std::string keys;
};

struct Row {
  const char* name;
  /// GIT_EDITOR's value; "@script" is replaced by a script file holding the rest.
  std::string editor;
  std::vector<GenerateReply> replies;
  std::vector<Step> steps;
  /// The full messages of the commits made, oldest first.
  std::vector<std::string> messages;
  std::size_t requests;
  /// TERM for the run: the sandbox's "dumb" has no cursor control, so only shortcuts work there.
  const char* term = "dumb";
  /// The editor set as core.editor instead of GIT_EDITOR.
  bool inConfig = false;
  /// The hint every retry prompt carries and the first prompt does not; "": all prompts alike.
  std::string hint = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// What follows the group: a commit brings the push question; a skip leaves the
// file for the tracked group, and nothing to push.
const Step kDeclinePush{"Push commits to origin?", kCtrlC};
const Step kDeclineTracked{"Commit tracked unstaged files?", kCtrlC};

/// The binary on a terminal in the repository, with `extra` over its
/// environment; no colour, so panel lines are looked for as plain text.
std::unique_ptr<Pty> onTerminal(CommitBox& repo, const Env& extra = {}) {
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.env["TERM"] = "dumb";
  options.env["NO_COLOR"] = "1";
  for (const auto& [name, value] : extra) options.env[name] = value;
  options.inheritEnv = false;
  return Pty::spawn({binaryPath()}, options);
}

/// Waits for each step's text and types its keys.
void play(Pty& pty, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    ASSERT_TRUE(pty.waitFor(step.needle, kWait)) << "no " << step.needle << "\n" << StripAnsi(pty.output());
    if (!step.keys.empty()) {
      ASSERT_TRUE(pty.send(step.keys));
    }
  }
}

/// `format` of each commit since `base`, oldest first, without trailing line feeds.
std::vector<std::string> commitTexts(CommitBox& repo, const std::string& base, const std::string& format) {
  std::vector<std::string> texts;
  for (const std::string& commit : repo.commitsSince(base)) {
    std::string text = repo.gitQuiet({"log", "-1", "--format=" + format, commit});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

std::vector<Row> rows() {
  const GenerateReply first = GenerateReply::text("feat(api): first");
  return {
      {"EditRewritesTheMessage",
       "@script cp \"$1\" \"$SEEN\"; printf 'fix(api): tidy by hand\\n\\n# a note that is dropped\\n' > \"$1\"",
       {first},
       {{kQuestion, "e"},
        {"│ fix(api): tidy by hand │", ""},
        {kQuestion, kEnter},
        {"✓ Committed api", ""},
        kDeclinePush},
       {"fix(api): tidy by hand"},
       1},
      {"ArrowsReachEditToo",
       "@script printf 'fix(api): by arrows\\n' > \"$1\"",
       {first},
       {{kQuestion, "\x1b[C\x1b[C\r"}, {"│ fix(api): by arrows │", ""}, {kQuestion, kEnter}, kDeclinePush},
       {"fix(api): by arrows"},
       1,
       "xterm"},
      {"EditorFromCoreEditor",
       "@script printf 'fix(api): from the configured editor\n' > \"$1\"",
       {first},
       {{kQuestion, "e"}, {"│ fix(api): from the configured editor │", ""}, {kQuestion, kEnter}, kDeclinePush},
       {"fix(api): from the configured editor"},
       1,
       "dumb",
       true},
      {"EditToEmptySkipsTheGroup",
       "@script printf '# nothing but comments\\n\\n' > \"$1\"",
       {first},
       {{kQuestion, "e"}, {"  Skipped api", ""}, kDeclineTracked},
       {},
       1},
      {"EditorExitingNonZeroKeepsTheMessage",
       "exit 3",
       {first},
       {{kQuestion, "e"},
        {"The editor failed: 'exit 3': exit status 3", ""},
        {kKeeping, ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): first"},
       1},
      {"MissingEditorKeepsTheMessage",
       "no-such-editor-here",
       {first},
       {{kQuestion, "e"},
        {"The editor failed: 'no-such-editor-here' was not found or could not run", ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): first"},
       1},
      // Ctrl+C inside the editor ends the editor, not the run.
      {"CtrlCInTheEditorEndsOnlyTheEditor",
       "@script printf 'EDITING\\n'; read line",
       {first},
       {{kQuestion, "e"}, {"EDITING", kCtrlC}, {"The editor failed", ""}, {kQuestion, kEnter}, kDeclinePush},
       {"feat(api): first"},
       1},
      {"RetryTwiceThenYes",
       "",
       {first, GenerateReply::text("feat(api): second"), GenerateReply::text("feat(api): third")},
       {{kQuestion, "r"},
        {kHintPrompt, kEnter},
        {"│ feat(api): second │", ""},
        {kQuestion, "r"},
        {kHintPrompt, kEnter},
        {"│ feat(api): third │", ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): third"},
       3},
      {"FailedRetryKeepsTheMessage",
       "",
       {first, GenerateReply::failure(500, "model crashed")},
       {{kQuestion, "r"},
        {kHintPrompt, kEnter},
        {"Ollama failed to generate a commit message: ollama: model crashed", ""},
        {kKeeping, ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): first"},
       2},
      {"UnusableRetryKeepsTheMessage",
       "",
       {first, GenerateReply::text("  \n ")},
       {{kQuestion, "r"},
        {kHintPrompt, kEnter},
        {"⚠ The model's reply holds no Conventional Commit header", ""},
        {kKeeping, ""},
        {"Commit api? [Y/n/e/r]", kEnter},
        kDeclinePush},
       {"feat(api): first"},
       2},
      // A reply without a header is shown under a warning, and Enter asks again.
      {"ReplyWithoutHeaderPresetsRetry",
       "",
       {GenerateReply::text("Sure! I'd be happy to help."), first},
       {{"⚠ The model's reply holds no Conventional Commit header; Retry asks again", ""},
        {"│ Sure! I'd be happy to help. │", ""},
        {"Commit api? [y/n/e/R]", kEnter},
        {kHintPrompt, kEnter},
        {"│ feat(api): first │", ""},
        {"Commit api? [Y/n/e/r]", kEnter},
        kDeclinePush},
       {"feat(api): first"},
       2},
      {"ReplyWithoutHeaderCanStillBeEdited",
       "@script printf 'fix(api): by hand\\n' > \"$1\"",
       {GenerateReply::text("I changed a.go.")},
       {{"│ I changed a.go. │", ""},
        {"Commit api? [y/n/e/R]", "e"},
        {"│ fix(api): by hand │", ""},
        {"Commit api? [Y/n/e/r]", kEnter},
        kDeclinePush},
       {"fix(api): by hand"},
       1},
      {"NoSkips", "", {first}, {{kQuestion, "n"}, {"  Skipped api", ""}, kDeclineTracked}, {}, 1},
      // A body typed in the editor reaches the commit as git keeps a message given with -F.
      {"EditKeepsTheBodyAsGitStoresIt",
       "@script printf 'fix(api): tidy by hand  \n\n\nWhy: the old name  \n  misled callers.\n\n\n# dropped\nRefs: "
       "#7\n\n' > \"$1\"",
       {first},
       {{kQuestion, "e"}, {"│ Why: the old name", ""}, {kQuestion, kEnter}, {"✓ Committed api", ""}, kDeclinePush},
       {"fix(api): tidy by hand\n\nWhy: the old name\n  misled callers.\n\nRefs: #7"},
       1},
      {"RetryTakesAHintForTheNewPrompt",
       "",
       {first, GenerateReply::text("feat(api): second"), GenerateReply::text("feat(api): third")},
       {{kQuestion, "r"},
        {kHintPrompt, "callers\x7f\x7f\x7f\x7f\x7f\x7f\x7fthe old name misled callers\r"},
        {"│ feat(api): second │", ""},
        {kQuestion, "r"},
        {kHintPrompt, "the old name misled callers\r"},
        {"│ feat(api): third │", ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): third"},
       3,
       "dumb",
       false,
       "the old name misled callers"},
      // With cursor control the line is redrawn as it is edited; arrows are not taken as text.
      {"RetryHintOnACursorTerminal",
       "",
       {first, GenerateReply::text("feat(api): second")},
       {{kQuestion, "r"},
        {kHintPrompt, "why\x7f\x7f\x7f\x1b[Dthe old name misled callers\r"},
        {"│ feat(api): second │", ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): second"},
       2,
       "xterm",
       false,
       "the old name misled callers"},
      // What is typed beyond 200 characters is not taken.
      {"RetryHintStopsAt200Characters",
       "",
       {first, GenerateReply::text("feat(api): second")},
       {{kQuestion, "r"},
        {kHintPrompt, std::string(198, 'x') + "éüñ" + "\r"},
        {"│ feat(api): second │", ""},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): second"},
       2,
       "dumb",
       false,
       std::string(198, 'x') + "éü"},
      // Esc at the hint goes back to the question: nothing is asked.
      {"EscAtTheHintGoesBackToTheQuestion",
       "",
       {first},
       {{kQuestion, "r"},
        {kHintPrompt, "half a hint\x1b"},
        {kQuestion, "r"},
        {kHintPrompt, "\x03"},
        {kQuestion, kEnter},
        kDeclinePush},
       {"feat(api): first"},
       1},
  };
}

class CommitAnswers : public ::testing::TestWithParam<Row> {};

TEST_P(CommitAnswers, CommitsMessagesAndStagingAfterwards) {
  const Row& row = GetParam();
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.git({"push", "-q", "origin", "main"});
  repo.seed({{"api", {"src/api/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  for (const GenerateReply& reply : row.replies) repo.ollama.queueGenerate(reply);
  const std::string seen = repo.box.root() + "/seen.txt";
  std::string editor = row.editor;
  if (editor.rfind("@script ", 0) == 0) {
    const std::string script = repo.box.root() + "/editor.sh";
    writeFile(script, "#!/bin/sh\n" + editor.substr(8) + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    editor = script;
  }
  Snapshot before(repo);

  Env extra{{"SEEN", seen}, {"TERM", row.term}};
  if (row.inConfig) {
    repo.box.git({"config", "core.editor", editor});
  } else if (!editor.empty()) {
    extra["GIT_EDITOR"] = editor;
  }
  auto pty = onTerminal(repo, extra);
  ASSERT_NE(pty, nullptr);
  ASSERT_NO_FATAL_FAILURE(play(*pty, row.steps));
  ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  before.verify();

  EXPECT_EQ(commitTexts(repo, before.head(), "%B"), row.messages);
  EXPECT_TRUE(repo.staged().empty());
  // A skipped group leaves its change in the work tree.
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), row.messages.empty() ? " M src/api/a.go\n" : "");

  // Retry sends the very same prompt again, with the hint when one was typed.
  const auto requests = repo.ollama.requests("/api/generate");
  ASSERT_EQ(requests.size(), row.requests);
  const std::string hinted = "\n### Why, in the author's words\n" + row.hint + "\n\n### Git Diff\n";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (row.hint.empty()) {
      EXPECT_EQ(requests[i].body, requests.front().body);
    } else {
      const std::string prompt = nlohmann::json::parse(requests[i].body).value("prompt", "");
      EXPECT_EQ(prompt.find(hinted) != std::string::npos, i > 0) << i << "\n" << prompt;
      EXPECT_EQ(prompt.find("### Why"), prompt.rfind("### Why")) << "one hint at a time";
    }
  }

  if (row.editor.find("SEEN") != std::string::npos) {
    // The editor saw the message and a comment block naming the group and its file.
    EXPECT_EQ(readFile(seen),
              "feat(api): first\n\n"
              "# The commit message for api.\n"
              "# Lines starting with '#' are dropped; an empty message skips this group.\n"
              "# A body after a blank line below the header is kept, as git keeps it:\n"
              "# runs of blank lines become one and trailing blanks go.\n"
              "#\n"
              "# Files (1):\n"
              "#   src/api/a.go\n");
  }
}

// While api's message is read, web's is being written; a retry of api's must
// not run beside it, and web's message must come from the prompt a run
// without prefetching sends.
TEST(CommitAnswersPrefetch, RetryNeverRunsBesideTheNextGroupsRequest) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("src/web/w.ts", "w\n");
  repo.box.commitAll("initial");
  repo.seed({{"api", {"src/api/"}}, {"web", {"src/web/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("src/web/w.ts", "w2\n");
  std::atomic<int> apiAsked{0};
  repo.ollama.onGenerate([&](const GenerateRequest& request) {
    if (request.prompt.find("src/web/w.ts") != std::string::npos) {
      GenerateReply reply = GenerateReply::text("feat(web): slow");
      reply.delay = 1500ms;
      return reply;
    }
    return GenerateReply::text(++apiAsked == 1 ? "feat(api): first" : "feat(api): again");
  });
  Snapshot before(repo);

  auto pty = onTerminal(repo);
  ASSERT_NE(pty, nullptr);
  ASSERT_NO_FATAL_FAILURE(play(*pty, {{kQuestion, "r"},
                                      {kHintPrompt, kEnter},
                                      {"│ feat(api): again │", ""},
                                      {kQuestion, kEnter},
                                      {"Commit web?", kEnter},
                                      {"Push commits to origin?", kCtrlC}}));
  ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  before.verify();

  EXPECT_EQ(commitTexts(repo, before.head(), "%s"), (std::vector<std::string>{"feat(api): again", "feat(web): slow"}));
  EXPECT_EQ(repo.ollama.overlaps(), 0u);
  EXPECT_EQ(apiAsked.load(), 2);
}

// On a detached HEAD the run asks once, before the first commit.
TEST(CommitAnswersDetached, TheQuestionBeforeTheFirstCommitIsAskedOnTheTerminal) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    CommitBox repo;
    repo.box.write("src/api/a.go", "a\n");
    repo.box.write("src/web/w.ts", "w\n");
    repo.box.commitAll("initial");
    repo.box.git({"checkout", "-q", "--detach"});
    repo.seed({{"api", {"src/api/"}}, {"web", {"src/web/"}}});
    repo.box.write("src/api/a.go", "a2\n");
    repo.box.write("src/web/w.ts", "w2\n");
    Snapshot before(repo);

    auto pty = onTerminal(repo);
    ASSERT_NE(pty, nullptr);
    std::vector<Step> steps{{"Commit on the detached HEAD anyway?", yes ? "y" : "n"}};
    if (yes)
      steps.insert(steps.end(), {{kQuestion, kEnter}, {"Commit web?", kEnter}, {"Push commits to origin?", kEnter}});
    ASSERT_NO_FATAL_FAILURE(play(*pty, steps));
    EXPECT_EQ(pty->waitExit(kWait), 1) << StripAnsi(pty->output());
    before.verify();
    const std::string out = StripAnsi(pty->output());
    // Asked once for the run, not per group.
    EXPECT_EQ(out.find("Commit on the detached HEAD anyway?"), out.rfind("Commit on the detached HEAD anyway?"));
    EXPECT_EQ(repo.commitsSince(before.head()).size(), yes ? 2u : 0u) << out;
    if (!yes) {
      EXPECT_NE(out.find("Nothing committed. Make a branch first with 'git switch -c NAME'"), std::string::npos) << out;
      EXPECT_EQ(out.find(kQuestion), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("HEAD is detached, so the commits are on no branch"), std::string::npos) << out;
    }
  }
}

// Something stages into the run's index while the question waits: the check
// right before the commit still sees it, though the group was read ahead.
TEST(CommitAnswersStray, APathStagedWhileTheQuestionWaitsStopsTheCommit) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("other.txt", "o\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("other.txt", "o2\n");
  Snapshot before(repo);

  auto pty = onTerminal(repo, {{"GH_KORVEL_NO_PREFETCH", "1"}});
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(pty->waitFor(kQuestion, kWait)) << StripAnsi(pty->output());
  Env env = repo.box.env();
  env["GIT_INDEX_FILE"] = repo.box.repo() + "/.git/index.gh-korvel";
  ASSERT_EQ(runProcess({"git", "add", "other.txt"}, env, repo.box.repo()).status, 0);
  ASSERT_TRUE(pty->send("y"));
  EXPECT_EQ(pty->waitExit(kWait), 1) << StripAnsi(pty->output());
  EXPECT_NE(
      StripAnsi(pty->output()).find("Nothing committed for api: another git process staged other.txt during the run"),
      std::string::npos)
      << StripAnsi(pty->output());
  EXPECT_TRUE(repo.commitsSince(before.head()).empty());
  before.verify();
}

// A hook's refusal brings the question back with the group staged afresh in
// the private index; the record owes nothing meanwhile.
TEST(CommitAnswersRefused, TheQuestionComesBackAndTheNextAnswerCommits) {
  struct Case {
    const char* name;
    const char* hook;  // its file name under .git/hooks
    std::string body;
    std::string answer;      // typed at the question asked again
    std::vector<Step> then;  // up to the commit
    std::string message;
  };
  const std::vector<Case> cases = {
      {"commit-msg refuses until Edit puts ok in",
       "commit-msg",
       "grep -q ok \"$1\" || { echo 'hook: say ok' >&2; exit 1; }\n",
       "e",
       {{"│ fix(api): ok by hand │", ""}, {kQuestion, kEnter}},
       "fix(api): ok by hand"},
      // Its stray file is gone from the private index, or the next try would stop at it.
      {"pre-commit stages a stray file and refuses once",
       "pre-commit",
       "[ -e \"$MARK\" ] && exit 0\n: > \"$MARK\"\necho stray > stray.txt\ngit add stray.txt\necho 'hook: not yet' "
       ">&2\n"
       "exit 1\n",
       kEnter,
       {},
       "feat(api): first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    repo.box.write("src/api/a.go", "a\n");
    repo.box.write("notes.txt", "n\n");
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.seed({{"api", {"src/api/"}}});
    repo.box.write("src/api/a.go", "a2\n");
    // Staged by the user in one version and changed again: it must keep its staged entry.
    repo.box.write("notes.txt", "n2\n");
    repo.box.git({"add", "notes.txt"});
    repo.box.write("notes.txt", "n3\n");
    const std::string hookPath = repo.box.repo() + "/.git/hooks/" + c.hook;
    writeFile(hookPath, "#!/bin/sh\n" + c.body);
    ASSERT_EQ(::chmod(hookPath.c_str(), 0755), 0);
    const std::string editor = repo.box.root() + "/editor.sh";
    writeFile(editor, "#!/bin/sh\nprintf 'fix(api): ok by hand\\n' > \"$1\"\n");
    ASSERT_EQ(::chmod(editor.c_str(), 0755), 0);
    repo.ollama.queueGenerate(GenerateReply::text("feat(api): first"));
    Snapshot before(repo);

    auto pty = onTerminal(repo, {{"GIT_EDITOR", editor}, {"MARK", repo.box.root() + "/mark"}});
    ASSERT_NE(pty, nullptr);
    ASSERT_NO_FATAL_FAILURE(play(*pty, {{kQuestion, kEnter},
                                        {"hook: ", ""},
                                        {"⚠ The commit of api was refused: git commit failed (exit status 1)", ""},
                                        {kQuestion, ""}}));
    // Asked again: nothing committed, the record owes no commit, and the
    // private index holds the group alone.
    EXPECT_EQ(repo.head(), before.head());
    const std::string record = readFile(repo.box.repo() + "/.git/gh-korvel-run");
    EXPECT_FALSE(record.empty());
    EXPECT_EQ(record.find(std::string("\0pending\0", 9)), std::string::npos);
    Env inCopy = repo.box.env();
    inCopy["GIT_INDEX_FILE"] = repo.box.repo() + "/.git/index.gh-korvel";
    EXPECT_EQ(runProcess({"git", "diff", "--cached", "--name-only"}, inCopy, repo.box.repo()).out, "src/api/a.go\n");

    ASSERT_TRUE(pty->send(c.answer));
    std::vector<Step> rest = c.then;
    rest.insert(rest.end(), {{"✓ Committed api", ""}, kDeclineTracked});
    if (std::string(c.hook) == "pre-commit") rest.push_back({"Commit untracked files?", kCtrlC});
    rest.push_back(kDeclinePush);
    ASSERT_NO_FATAL_FAILURE(play(*pty, rest));
    ASSERT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
    before.verify();

    const auto commits = repo.commitsSince(before.head());
    ASSERT_EQ(commits.size(), 1u) << StripAnsi(pty->output());
    EXPECT_EQ(repo.subjectOf(commits[0]), c.message);
    EXPECT_EQ(repo.filesOf(commits[0]), std::vector<std::string>{"src/api/a.go"});
    // As a run without the refusal leaves it: the user's staged notes.txt and nothing else.
    EXPECT_EQ(repo.staged(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(readFile(repo.box.repo() + "/.git/gh-korvel-run").find(std::string("\0pending\0", 9)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, CommitAnswers, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace korvel::testing::commitrun
