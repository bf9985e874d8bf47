// The built binary when the model fails: a timeout or a cut connection stops
// an auto run with the rest counted as skipped and no push; on a terminal the
// user is asked whether to go on; the last line counts what the model cost.
// The key: kept from git hooks, and warned about over plain http.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/fake_openai.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;

// Limit for each single wait on the terminal. It has to stay well above the 1 s model timeout set
// in prepare, or a test would give up before the question that follows a timeout appears.
constexpr auto kWait = 30s;
constexpr const char* kEnter = "\r";
constexpr const char* kCtrlC = "\x03";
// The "1 s" repeats the GH_KORVEL_TIMEOUT that prepare sets, so the two have to change together.
constexpr const char* kLate = "the model did not answer within 1 s — raise GH_KORVEL_TIMEOUT";

/// Two scopes, a tracked change outside them and an untracked file: four groups.
void prepare(CommitBox& repo) {
  // The order matters: a file must be committed before it is rewritten to count as a tracked
  // change. After the second round of writes, src/api/a.go belongs to api, docs/d.md to docs,
  // README.md is tracked but in no scope, and notes.txt is untracked.
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("docs/d.md", "d\n");
  repo.box.write("README.md", "r\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("docs/d.md", "d2\n");
  repo.box.write("README.md", "r2\n");
  repo.box.write("notes.txt", "n\n");
  // One second keeps the late cases short and is still clearly exceeded by their 2500 ms delay.
  repo.box.extra()["GH_KORVEL_TIMEOUT"] = "1";
}

// Runs both kinds of server through both kinds of failure, each in a fresh sandbox. The api group
// is asked about first and gets the bad reply, so nothing may be committed at all.
TEST(CommitModelFailure, AutoModeStopsAtTheFirstTimeoutOrCutConnection) {
  enum class Failure { kSlow, kCut };
  const struct {
    const char* name;
    bool openai;
    Failure failure;
    std::string reason;  // URL for the server's address
  } cases[] = {
      {"ollama late", false, Failure::kSlow, kLate},
      {"openai late", true, Failure::kSlow, kLate},
      {"ollama cut", false, Failure::kCut,
       "the connection to the Ollama server at URL was cut in the middle of the reply"},
      {"openai cut", true, Failure::kCut,
       "the connection to the model server at URL was cut in the middle of the reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    prepare(repo);
    repo.box.extra()["GH_KORVEL_PUSH"] = "1";
    FakeOpenAI server(Dialect::kPlain);
    // The address the reason must show. For the OpenAI dialect it ends in /v1, although
    // GH_KORVEL_OPENAI_URL is set without that part.
    std::string url = repo.ollama.url();
    std::string server_name = "Ollama";
    if (c.openai) {
      repo.box.extra()["GH_KORVEL_API"] = "openai";
      repo.box.extra()["GH_KORVEL_OPENAI_URL"] = server.url();
      url = server.url() + "/v1";
      server_name = "The model server at " + url;
      // The text itself would make a good commit message; what spoils the reply is the delay past
      // the timeout or the cut, not its content.
      ChatReply reply = ChatReply::text("feat(api): x");
      if (c.failure == Failure::kSlow) reply.delay = 2500ms;
      if (c.failure == Failure::kCut) reply.shape.cutAfter = 30;
      server.queueChat(reply);
    } else {
      GenerateReply reply = GenerateReply::text("feat(api): x");
      if (c.failure == Failure::kSlow) reply = std::move(reply).after(2500ms);
      if (c.failure == Failure::kCut) reply.shape.cutAfter = 30;
      // Just one bad reply is queued. A further request would get a normal answer from the handler
      // CommitBox installs, so a run that wrongly went on would show up as commits.
      repo.ollama.queueGenerate(reply);
    }
    // Works on a copy because the table is const. The port is known only once the fake is up, so
    // the cut reasons carry the word URL, which is replaced here; kLate has no such word and stays
    // as it is.
    std::string reason = c.reason;
    if (const auto at = reason.find("URL"); at != std::string::npos) reason.replace(at, 3, url);
    // Must come after the last edit and before the run: verify compares against the bytes, index
    // and HEAD recorded at this point.
    Snapshot before(repo);

    const ProcResult r = repo.box.run({"--auto"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    before.verify();
    const auto out = ownLines(r.out);
    EXPECT_TRUE(contains(out, server_name + " failed to generate a commit message: " + reason)) << r.out;
    EXPECT_TRUE(contains(out, "  Skipped docs")) << r.out;
    // These lines belong to the steps after the scopes: the remaining files, the push and the
    // normal end. None of them may be reached once the model is gone.
    for (const char* never : {"Processing remaining files outside any scope...", "Unpushed Commits", "✓ Done!"}) {
      EXPECT_FALSE(contains(out, never)) << never;
    }
    ASSERT_FALSE(out.empty());
    // The failed group counts as skipped too: api, docs, the tracked README.md and the untracked
    // notes.txt make 4.
    EXPECT_EQ(out.back(), "4 groups skipped because the model failed: " + reason);
    // Asked once: the remaining groups were never sent.
    const std::size_t asked =
        c.openai ? server.requests("/v1/chat/completions").size() : repo.ollama.requests("/api/generate").size();
    EXPECT_EQ(asked, 1u);
    EXPECT_TRUE(repo.commitsSince(before.head()).empty());
    EXPECT_EQ(r.out.find("Operation timed out"), std::string::npos) << r.out;
  }
}

// An error reply with status 500 comes from a server that still answers, so the run goes on,
// unlike after a timeout or a cut. With 4 groups and one queued failure, 3 commits remain, yet the
// exit status is still 1.
TEST(CommitModelFailure, AFailedGroupIsCountedInTheLastLineWhileTheOthersAreCommitted) {
  CommitBox repo;
  prepare(repo);
  repo.ollama.queueGenerate(GenerateReply::failure(500, "model crashed"));
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  // Not a server that is gone: the push is still offered (and made, in auto mode).
  EXPECT_TRUE(contains(out, "✓ Pushed to origin/main")) << r.out;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "1 group skipped because the model failed: ollama: model crashed");
  EXPECT_EQ(repo.commitsSince(before.head()).size(), 3u);
}

// The child gets box.env() alone, so variables of the process running the tests cannot change its
// behaviour. The result can be null, which callers check before use.
std::unique_ptr<Pty> runOnTerminal(CommitBox& repo) {
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.inheritEnv = false;
  return Pty::spawn({binaryPath()}, options);
}

// Waits for the question before sending the key, so that each key answers the question it is meant
// for. A failed ASSERT here leaves only this helper; callers therefore wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void answer(Pty& pty, const std::string& question, const char* key) {
  ASSERT_TRUE(pty.waitFor(question, kWait)) << "no question " << question << "\n" << StripAnsi(pty.output());
  ASSERT_TRUE(pty.send(key));
}

// Enter accepts a question and Ctrl-C declines it. The answers have to be given in the order in
// which the program asks.
TEST(CommitModelFailure, OnATerminalTheUserSaysWhetherToGoOn) {
  constexpr const char* kGoOn = "The model failed. Go on with the next group?";
  {
    SCOPED_TRACE("go on");
    CommitBox repo;
    prepare(repo);
    repo.ollama.queueGenerate(GenerateReply::text("feat(api): late").after(2500ms));
    auto pty = runOnTerminal(repo);
    ASSERT_NE(pty, nullptr);
    ASSERT_NO_FATAL_FAILURE(answer(*pty, kGoOn, kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit docs?", kEnter));
    ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit tracked unstaged files?", kCtrlC));
    ASSERT_NO_FATAL_FAILURE(answer(*pty, "Commit untracked files?", kCtrlC));
    ASSERT_NO_FATAL_FAILURE(answer(*pty, "Push commits to origin?", kCtrlC));
    // The status is 1 although docs was committed, because one group was lost to the model. The
    // two groups the user declined are not part of that count, which stays at 1.
    EXPECT_EQ(pty->waitExit(kWait), 1) << StripAnsi(pty->output());
    const std::string shown = StripAnsi(pty->output());
    EXPECT_NE(shown.find("✓ Committed docs"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("1 group skipped because the model failed: ") + kLate), std::string::npos)
        << shown;
  }
  {
    SCOPED_TRACE("stop");
    CommitBox repo;
    prepare(repo);
    repo.ollama.queueGenerate(GenerateReply::text("feat(api): late").after(2500ms));
    auto pty = runOnTerminal(repo);
    ASSERT_NE(pty, nullptr);
    // Declining here ends the run at once: all 4 groups count as skipped, and neither the docs
    // question nor the push question follows.
    ASSERT_NO_FATAL_FAILURE(answer(*pty, kGoOn, kCtrlC));
    EXPECT_EQ(pty->waitExit(kWait), 1) << StripAnsi(pty->output());
    const std::string shown = StripAnsi(pty->output());
    EXPECT_NE(shown.find(std::string("4 groups skipped because the model failed: ") + kLate), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Commit docs?"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Push commits to origin?"), std::string::npos) << shown;
    EXPECT_EQ(repo.ollama.requests("/api/generate").size(), 1u);
  }
}

TEST(CommitModelFailure, GitHooksDoNotSeeTheKey) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
  // The hook saves the environment it was given inside the git directory, where the file does not
  // become one more untracked change for the run to commit.
  repo.box.write(".git/hooks/commit-msg", "#!/bin/sh\nenv > \"$(git rev-parse --git-dir)/hook-env\"\n");
  // Git ignores a hook that is not executable.
  std::filesystem::permissions(repo.box.repo() + "/.git/hooks/commit-msg", std::filesystem::perms::owner_all);
  repo.box.extra()["GH_KORVEL_API_KEY"] = "sk-hook-secret-0042";

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(repo.box.repo() + "/.git/hook-env");
  std::stringstream env;
  env << in.rdbuf();
  // CommitBox sets this variable for each run, so finding it proves that the hook ran and that
  // settings do reach it. Without this check, an empty file would satisfy the two below.
  ASSERT_NE(env.str().find("GH_KORVEL_OLLAMA_HOST="), std::string::npos) << "the hook did not run:\n" << env.str();
  EXPECT_EQ(env.str().find("GH_KORVEL_API_KEY"), std::string::npos) << env.str();
  // Looks for the value as well, in case the key is passed on under another name.
  EXPECT_EQ(env.str().find("sk-hook-secret"), std::string::npos) << env.str();
}

TEST(CommitModelFailure, AKeyThroughAPlainProxyIsWarnedAboutOnce) {
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
  // The proxy is the fake itself; the model host is only a name the proxy is asked for.
  FakeOpenAI proxy(Dialect::kPlain);
  repo.box.extra()["GH_KORVEL_API"] = "openai";
  repo.box.extra()["GH_KORVEL_OPENAI_URL"] = "http://models.example:8000";
  repo.box.extra()["GH_KORVEL_API_KEY"] = "sk-proxy-secret-0042";
  repo.box.extra()["http_proxy"] = proxy.url();

  const ProcResult r = repo.box.run({"--auto"});
  const std::string warning =
      "⚠ GH_KORVEL_API_KEY travels unencrypted: http://models.example:8000/v1 is plain "
      "http://, reached through the proxy " +
      proxy.url() + " — use https://";
  // Both streams are searched together, so the test does not depend on which one carries the
  // warning, and a copy on each would count as 2.
  const auto out = ownLines(r.out + r.err);
  EXPECT_EQ(std::count(out.begin(), out.end(), warning), 1) << r.out << r.err;
  // It did go through the proxy, and no output shows the key.
  ASSERT_FALSE(proxy.requests().empty());
  // A client sends a plain http proxy the full URL in the request line, so the model host shows up
  // in the path the fake recorded.
  EXPECT_NE(proxy.requests().front().path.find("models.example"), std::string::npos) << proxy.requests().front().path;
  // Only the value is searched for, since the warning itself names the variable.
  EXPECT_EQ((r.out + r.err).find("sk-proxy-secret"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing::commitrun
