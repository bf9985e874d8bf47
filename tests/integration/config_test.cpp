// Settings from git's configuration, end to end: the built binary against
// real git files (global and local), the environment and the flags; and what
// the new settings do to the prompts and messages of a run.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One scope with one changed file, an origin to push to.
void oneChange(CommitBox& repo) {
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  // Nothing is pushed here, so the origin starts empty: every commit that a test later counts
  // there was put there by a run.
  repo.box.addOrigin();
  // Seeding the scopes means the model is not asked for them. A run over this single change
  // therefore sends one generate request, for the commit message, and several tests below count on
  // that number.
  repo.seed({{"core", {"src/"}}});
  repo.box.write("src/a.go", "a2\n");
}

// A reply without the field gives an empty prompt, so a test that looks for text in it fails with
// a message instead of an exception. A body that is not JSON still throws.
std::string promptOf(const RecordedRequest& request) { return nlohmann::json::parse(request.body).value("prompt", ""); }

/// A commit's message as git stored it, without the line feeds git adds at the end.
std::string messageOf(CommitBox& repo, const std::string& commit = "HEAD") {
  // The trailing line feeds have to go because the ticket test checks how a message ends, and the
  // trailer must be the last thing in the text.
  std::string text = repo.gitQuiet({"log", "-1", "--format=%B", commit});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(Config, ModelFromFlagEnvironmentLocalGlobalOrDefault) {
  struct Case {
    const char* name;
    bool flag, env, local, global;
    const char* model;
  };
  // The sources are added one at a time from the weakest to the strongest, so each row shows the
  // newly added source winning over all those already set. Each source has a model name of its
  // own, which tells them apart in the request.
  const Case cases[] = {
      {"nothing set", false, false, false, false, "qwen3.5:2b"},
      {"global", false, false, false, true, "global-model"},
      {"local over global", false, false, true, true, "local-model"},
      {"environment over both", false, true, true, true, "env-model"},
      {"flag over everything", true, true, true, true, "flag-model"},
  };
  for (const Case& c : cases) {
    CommitBox repo;
    // The server offers every name a row can expect, so the choice depends on the settings alone
    // and not on which models exist.
    repo.ollama.setModels({"qwen3.5:2b", "global-model", "local-model", "env-model", "flag-model"});
    oneChange(repo);
    if (c.global) repo.box.git({"config", "--global", "korvel.model", "global-model"});
    if (c.local) repo.box.git({"config", "korvel.model", "local-model"});
    if (c.env) repo.box.extra()["GH_KORVEL_MODEL"] = "env-model";
    std::vector<std::string> args{"--auto"};
    if (c.flag) args.insert(args.end(), {"--model", "flag-model"});
    const ProcResult r = repo.box.run(args);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    const auto generated = repo.ollama.requests("/api/generate");
    ASSERT_EQ(generated.size(), 1u) << c.name;
    // The check reads the request the server received, not the output, since that is the model the
    // run really used.
    EXPECT_EQ(nlohmann::json::parse(generated[0].body).value("model", ""), c.model) << c.name;
  }
}

// The host from the global file, read by the one git process the run spends
// on settings; version and db-path run no git at all.
TEST(Config, OneGitProcessForSettingsAndNoneForVersionOrDbPath) {
  CommitBox repo;
  oneChange(repo);
  // The environment ranks above git's configuration, so a host left here would hide korvel.host.
  // With it erased, the request that reaches this server shows that the host was read from the
  // global file.
  repo.box.extra().erase("GH_KORVEL_OLLAMA_HOST");
  repo.box.git({"config", "--global", "korvel.host", repo.ollama.url()});
  const std::string trace = repo.box.root() + "/trace.txt";
  // Given an absolute path, GIT_TRACE makes each git process that inherits it append its command
  // line to that file. Counting lines there counts processes.
  repo.box.extra()["GIT_TRACE"] = trace;
  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(repo.ollama.requests("/api/generate").size(), 1u) << "the host came from git's configuration";
  std::size_t reads = 0;
  for (const std::string& line : lines(readFile(trace))) {
    if (line.find(" --get-regexp ") != std::string::npos) {
      ++reads;
      // One expression matches all korvel keys, which is why a single process is enough. With -z
      // git ends each entry with NUL, so a value that contains a line feed stays in one piece.
      EXPECT_TRUE(line.ends_with("git config -z --get-regexp '^korvel\\.'")) << line;
    }
  }
  EXPECT_EQ(reads, 1u) << readFile(trace);

  // Not even a broken setting stops them: they read none.
  repo.box.git({"config", "--global", "korvel.timeout", "abc"});
  // Removed after the last git command of the set-up, so that a file found at this path afterwards
  // can only come from the two commands in the loop.
  fs::remove(trace);
  for (const char* command : {"version", "db-path"}) {
    const ProcResult plain = repo.box.run({command});
    EXPECT_EQ(plain.status, 0) << command << plain.out;
  }
  EXPECT_FALSE(fs::exists(trace)) << readFile(trace);
}

TEST(Config, ASwitchTurnedOffInTheEnvironmentBeatsOneOnInGitsConfiguration) {
  struct Case {
    const char* global;
    const char* local;
    const char* env;
    const char* line;
  };
  const char* push = "A real run would push to origin/main";
  const char* ask = "A real run would ask before pushing to origin/main";
  const char* off = "A real run would not push: the push is switched off (GH_KORVEL_PUSH or korvel.push)";
  // In the third row the local 0 beats the global yes with nothing in the environment. "On" shows
  // that case does not matter, and the last row that an unset push leads to a question, not to a
  // yes or a no.
  const Case cases[] = {
      {"true", "", "", push}, {"true", "", "off", off}, {"yes", "0", "", off}, {"", "On", "", push}, {"", "", "", ask},
  };
  for (const Case& c : cases) {
    CommitBox repo;
    oneChange(repo);
    // An empty column means that the key is not written at all, not that it is written with an
    // empty value.
    if (*c.global != '\0') repo.box.git({"config", "--global", "korvel.push", c.global});
    if (*c.local != '\0') repo.box.git({"config", "korvel.push", c.local});
    // Set even when the row has an empty string, so those rows also show that an empty variable
    // leaves the decision to git's configuration.
    repo.box.extra()["GH_KORVEL_PUSH"] = c.env;
    const ProcResult r = repo.box.run({"--dry-run"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(lines(r.out), c.line)) << c.global << "/" << c.local << "/" << c.env << "\n" << r.out;
  }
}

// Switched off, the push stays off in auto mode too: the run's commits stay undoable.
TEST(Config, APushSwitchedOffKeepsAnAutoRunFromPushing) {
  CommitBox repo;
  oneChange(repo);
  repo.box.git({"config", "korvel.push", "false"});
  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(lines(r.out), "Not pushed: the push is switched off (GH_KORVEL_PUSH or korvel.push)")) << r.out;
  // The question goes to the bare origin itself, over all its refs. A count of 0 therefore rules
  // out a push to a branch of another name as well.
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "rev-list", "--all", "--count"}), "0\n");
  // --push on the command line still pushes.
  repo.box.write("src/a.go", "a3\n");
  const ProcResult pushed = repo.box.run({"--auto", "--push"});
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  // Three commits: the initial one, the one the first run held back and the one just made. The
  // push takes along what earlier runs left unpushed, although korvel.push is still false.
  EXPECT_EQ(repo.gitQuiet({"--git-dir", repo.box.root() + "/origin.git", "rev-list", "--all", "--count"}), "3\n");
}

// A value that is no value of its setting stops every command that reads
// settings before it does anything, outside a repository too.
TEST(Config, BadValuesStopTheRunBeforeItStarts) {
  struct Case {
    const char* key;
    const char* value;
    std::string message;
  };
  // Each message is the whole expected output. The first two quote the rejected value, but the one
  // for the API key does not, so the comparison below would also catch the key being printed.
  const Case cases[] = {
      {"korvel.timeout", "abc",
       "git config korvel.timeout is 'abc': use a positive whole number of seconds (at most "
       "9223372036)"},
      {"korvel.prefetch", "sometimes",
       "git config korvel.prefetch is 'sometimes': use 1, true, yes or on, or 0, false, no or off"},
      {"korvel.apiKey", "sk-secret",
       "korvel.apiKey is not read from git's configuration: set GH_KORVEL_API_KEY in the environment instead, and "
       "remove the key with 'git config --unset korvel.apiKey' (add --global where it was set globally)"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.git({"config", "--global", c.key, c.value});
    const ProcResult r = box.run({"list"}, box.home());
    EXPECT_EQ(r.status, 1) << c.key;
    EXPECT_EQ(StripAnsi(r.out), c.message + "\n") << c.key;
    // The database lives under the data home, so a missing directory shows that the command
    // stopped before it opened or created one.
    EXPECT_FALSE(fs::exists(box.dataHome())) << "nothing ran: " << c.key;
  }
  Sandbox box;
  // The trailing space is the point of this case: the value is taken as it stands, not trimmed,
  // and the quotes in the message make the space visible.
  box.extra()["GH_KORVEL_NO_AUTO_REFRESH"] = "1 ";
  const ProcResult r = box.run({"refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripAnsi(r.out), "GH_KORVEL_NO_AUTO_REFRESH is '1 ': use 1, true, yes or on, or 0, false, no or off\n");
  // The bad variable is still set in this box, yet the message is about the flag: the flags are
  // checked before the settings from the environment.
  EXPECT_EQ(StripAnsi(box.run({"--auto=yes"}).out), "--auto takes no value: give it alone to turn it on\n");
}

TEST(Config, BodyAndLanguageReachThePromptAndTheReplyLimit) {
  // The first round uses flags, the second git's configuration for the body and the environment
  // for the language. Both must give the same prompt, limit and commit.
  for (const bool fromConfig : {false, true}) {
    CommitBox repo;
    oneChange(repo);
    std::vector<std::string> args{"--auto"};
    if (fromConfig) {
      repo.box.git({"config", "korvel.body", "true"});
      repo.box.extra()["GH_KORVEL_LANGUAGE"] = "German";
    } else {
      args.insert(args.end(), {"--body", "--language", "German"});
    }
    repo.ollama.queueGenerate(GenerateReply::text("feat(core): a2 statt a\n\nDer Wert war veraltet."));
    const ProcResult r = repo.box.run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto generated = repo.ollama.requests("/api/generate");
    ASSERT_EQ(generated.size(), 1u);
    const auto body = nlohmann::json::parse(generated[0].body);
    const std::string prompt = body.value("prompt", "");
    EXPECT_NE(prompt.find("then a body of a few lines saying what changed and why, wrapped at 72 columns"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("Write the description and the body in German; keep the type and the scope"),
              std::string::npos)
        << prompt;
    // Asking for a body raises the reply limit from the 96 tokens checked at the end of this test
    // to 400. A missing option reads as 0 and fails.
    EXPECT_EQ(body["options"].value("num_predict", 0), 400);
    // The reply's body reaches the commit.
    EXPECT_EQ(repo.box.git({"log", "-1", "--format=%B"}), "feat(core): a2 statt a\n\nDer Wert war veraltet.\n\n");
  }
  // Without them the prompt and the limit stay as they were, and a body is dropped.
  CommitBox repo;
  oneChange(repo);
  // The model may send a body unasked. Only the subject line of this reply may reach the commit,
  // as the exact message below shows.
  repo.ollama.queueGenerate(GenerateReply::text("feat(core): a2\n\nA body nobody asked for."));
  ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
  EXPECT_EQ(repo.box.git({"log", "-1", "--format=%B"}), "feat(core): a2\n\n");
  const auto body = nlohmann::json::parse(repo.ollama.requests("/api/generate").at(0).body);
  EXPECT_EQ(body.value("prompt", "").find("body of a few lines"), std::string::npos);
  EXPECT_EQ(body["options"].value("num_predict", 0), 96);
}

TEST(Config, TheInstructionsFileGoesIntoEveryPromptAndTheDryRunNamesIt) {
  CommitBox repo;
  // Written before oneChange, whose commit takes it in. Otherwise the file would be a change of
  // its own and would alter the groups and the number of prompts.
  repo.box.write(".github/gh-korvel.md", "Use the imperative mood.\nName the ticket in the description.\n");
  oneChange(repo);
  // This file lies outside the core scope, so it forms a second group and the run has two prompts
  // in which the instructions must appear.
  repo.box.write("notes.txt", "n\n");
  repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";

  const ProcResult plan = repo.box.run({"--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.out;
  const auto planned = lines(StripAnsi(plan.out));
  // The token figure is an estimate and may shift, so only the text before and after it is
  // compared.
  const auto named = std::find_if(planned.begin(), planned.end(), [](const std::string& line) {
    return line.starts_with("Instructions: .github/gh-korvel.md, about ") &&
           line.ends_with(" tokens (estimated), in every prompt");
  });
  EXPECT_NE(named, planned.end()) << plan.out;

  ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
  const auto generated = repo.ollama.requests("/api/generate");
  // The list covers both runs so far. Two requests, one for each group of the auto run, mean that
  // the dry run generated nothing.
  ASSERT_EQ(generated.size(), 2u);
  for (const auto& request : generated) {
    EXPECT_NE(
        promptOf(request).find("\n### Team conventions (.github/gh-korvel.md)\nUse the imperative mood.\nName the "
                               "ticket in the description.\n\n### Git Diff\n"),
        std::string::npos)
        << promptOf(request);
  }
}

TEST(Config, InstructionsThatCannotBeUsedAreNamedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::string key;  ///< korvel.instructions, "" for the default file
    std::string warning;
  };
  // The loop stops at the first length above the limit. The sentence has 47 bytes, so 87 copies
  // (4,089 bytes) still fit and the 88th brings the text to 4,136.
  std::string big;
  while (big.size() <= 4096) big += "Every description names the module it changes. ";
  // Just over 3,500 bytes stays below the size limit, so only the token count can rule this file
  // out. The changing numbers keep the text from repeating, which holds the count above 512, a
  // quarter of the 2,048-token window.
  std::string wordy;
  for (int i = 0; wordy.size() < 3500; ++i) wordy += "rule" + std::to_string(i * 7919) + "; ";
  const Case cases[] = {
      {"over 4 KiB", "",
       "⚠ The instructions in .github/gh-korvel.md are left out: the file is larger than 4,096 bytes"},
      {"over a quarter of the window", "docs/wordy.md", "⚠ The instructions in docs/wordy.md are left out: "},
      {"a link", "docs/link.md", "⚠ The instructions in docs/link.md are left out: "},
      {"missing", "docs/none.md", "⚠ korvel.instructions names docs/none.md, which does not exist"},
      {"outside the work tree", "../outside.md",
       "⚠ korvel.instructions names ../outside.md, which is not a path inside the work tree: left out"},
  };
  for (const Case& c : cases) {
    CommitBox repo;
    // The oversized default file is there in every row. A row that sets korvel.instructions must
    // be warned about the file named by the key instead.
    repo.box.write(".github/gh-korvel.md", big);
    repo.box.write("docs/wordy.md", wordy);
    oneChange(repo);
    // A relative target is resolved from the link's own directory, so this points at
    // docs/wordy.md.
    ASSERT_EQ(::symlink("wordy.md", (repo.box.repo() + "/docs/link.md").c_str()), 0);
    writeFile(repo.box.root() + "/outside.md", "outside\n");
    if (!c.key.empty()) repo.box.git({"config", "korvel.instructions", c.key});
    // A small window: the wordy file is more than a quarter of it.
    repo.box.extra()["GH_KORVEL_API"] = "openai";
    repo.box.extra()["GH_KORVEL_CONTEXT"] = "2048";
    const ProcResult r = repo.box.run({"--dry-run"});
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    const auto out = lines(StripAnsi(r.out));
    const auto warned =
        std::find_if(out.begin(), out.end(), [&](const std::string& line) { return line.starts_with(c.warning); });
    EXPECT_NE(warned, out.end()) << c.name << "\n" << r.out;
    if (std::string(c.name) == "over a quarter of the window") {
      EXPECT_TRUE(warned->ends_with(" tokens, more than a quarter of the model's 2,048-token window")) << *warned;
    }
    EXPECT_TRUE(contains(out, "Dry run: nothing was changed")) << c.name;
    // The line that names the instructions in a dry run must be absent: a file that was left out
    // may not be announced as part of the prompts.
    EXPECT_EQ(r.out.find("Instructions: "), std::string::npos) << c.name;
  }
}

TEST(Config, TicketTrailerFromTheBranchReachesEveryCommit) {
  CommitBox repo;
  oneChange(repo);
  repo.box.write("notes.txt", "n\n");
  // Switching with -c keeps the uncommitted changes and leaves main at the initial commit, so
  // commitsSince("main") gives just the commits of the run.
  repo.box.git({"switch", "-q", "-c", "feature/ABC-42-login"});
  repo.box.git({"config", "korvel.ticket", "true"});
  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto commits = repo.commitsSince("main");
  ASSERT_EQ(commits.size(), 2u) << r.out;
  for (const std::string& commit : commits) {
    const std::string message = messageOf(repo, commit);
    // The blank line matters: git recognises trailers only in a last paragraph of their own.
    EXPECT_TRUE(message.ends_with("\n\nRefs: ABC-42")) << message;
  }
  EXPECT_NE(StripAnsi(r.out).find("│ Refs: ABC-42"), std::string::npos) << "shown in the panel\n" << r.out;

  // The repository's own pattern, and no trailer where the name holds no ticket.
  repo.box.git({"config", "korvel.ticketPattern", "^feature/[A-Z]+-([0-9]+)"});
  repo.box.write("src/a.go", "a3\n");
  ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
  EXPECT_TRUE(messageOf(repo).ends_with("\n\nRefs: #42")) << messageOf(repo);
  repo.box.git({"switch", "-q", "-c", "tidy"});
  repo.box.write("src/a.go", "a4\n");
  ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
  EXPECT_EQ(messageOf(repo).find("Refs:"), std::string::npos) << messageOf(repo);
}

// --hint goes into every group's prompt; the hint typed at Retry only into
// that group's new prompt.
TEST(Config, AHintTypedAtRetryReachesOnlyThatGroupsNewPrompt) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("src/web/w.ts", "w\n");
  repo.box.commitAll("initial");
  repo.seed({{"api", {"src/api/"}}, {"web", {"src/web/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("src/web/w.ts", "w2\n");
  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.env["NO_COLOR"] = "1";
  options.env["GH_KORVEL_NO_PREFETCH"] = "1";
  // The child gets only the variables listed here, so settings in the environment of whoever runs
  // the tests cannot change the dialogue.
  options.inheritEnv = false;
  auto pty = Pty::spawn({binaryPath(), "--hint", "a release is due"}, options);
  ASSERT_NE(pty, nullptr);
  // Each pair is a text to wait for and the keys to send once it has appeared. "Commit api?" comes
  // twice because a retry leads back to the same question, and the carriage return after the hint
  // is the Enter key.
  for (const auto& [needle, keys] : std::vector<std::pair<std::string, std::string>>{
           {"Commit api?", "r"},
           {"Hint for the model (Enter for none): ", "the old API misled callers\r"},
           {"Commit api?", "y"},
           {"Commit web?", "y"},
           {"Push commits to origin?", "n"}}) {
    ASSERT_TRUE(pty->waitFor(needle, 30s)) << needle << "\n" << StripAnsi(pty->output());
    ASSERT_TRUE(pty->send(keys));
  }
  ASSERT_EQ(pty->waitExit(30s), 0) << StripAnsi(pty->output());

  const auto generated = repo.ollama.requests("/api/generate");
  ASSERT_EQ(generated.size(), 3u);
  const std::string retried = "\n### Why, in the author's words\na release is due\nthe old API misled callers\n\n";
  // The diff heading must follow the run's hint at once, so a typed hint left over from another
  // group would break the match.
  const std::string runWide = "\n### Why, in the author's words\na release is due\n\n### Git Diff\n";
  EXPECT_NE(promptOf(generated[0]).find(runWide), std::string::npos) << promptOf(generated[0]);
  EXPECT_NE(promptOf(generated[1]).find(retried), std::string::npos) << promptOf(generated[1]);
  EXPECT_NE(promptOf(generated[2]).find("Use this scope: web\n"), std::string::npos);
  EXPECT_NE(promptOf(generated[2]).find(runWide), std::string::npos) << promptOf(generated[2]);
  EXPECT_EQ(promptOf(generated[2]).find("misled"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing::commitrun
