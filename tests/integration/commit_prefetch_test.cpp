// The next group's message asked for while the current one is read: the same
// commits as a run that asks group by group, one request at a time at the
// server, and nothing left in the git folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr const char* kYes = "\r";
constexpr const char* kNo = "\x03";

/// A message that changes with every byte of the prompt: a message written
/// for another prompt cannot pass for it.
std::string hashedMessage(const std::string& prompt) {
  const std::size_t hash = std::hash<std::string>{}(prompt) % 1000000;
  return messageFor(prompt) + " #" + std::to_string(hash);
}

struct Step {
  Step(std::string asked, std::size_t requests, const char* answer = kYes, std::function<void(CommitBox&)> action = {})
      : question(std::move(asked)), sent(requests), key(answer), whileAsked(std::move(action)) {}
  std::string question;
  /// Generate requests the server has had, with prefetching, before the
  /// answer: the next group's request is under way while the question waits.
  std::size_t sent;
  const char* key;
  std::function<void(CommitBox&)> whileAsked;  ///< run while the question waits, once `sent` have arrived
};

struct Scenario {
  std::string name;
  std::function<void(CommitBox&)> setUp;  ///< the repository, its scopes and its pending changes
  std::vector<Step> steps;
  int discarded = 0;                        ///< prefetched messages that cannot be used
  std::chrono::milliseconds generation{0};  ///< the model's time per message
  bool workTreeKept = true;                 ///< false when the scenario itself changes files
  /// Stale requests still being written when found stale, which the server sees the client leave.
  std::size_t cancelled = 0;
};

struct Outcome {
  std::vector<std::string> subjects;  ///< of the new commits, oldest first
  std::vector<std::vector<std::string>> files;
  std::size_t requests = 0;
  std::size_t overlaps = 0;
  std::size_t abandoned = 0;
  std::vector<std::string> leftovers;  ///< files of ours (but the run record) or locks in the git folder
};

std::vector<std::string> leftoversIn(const std::string& gitDir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(gitDir)) {
    const std::string name = entry.path().filename().string();
    // The run record stays, for the next run and for undo.
    if (name == "gh-korvel-run") continue;
    if (name.find("gh-korvel") != std::string::npos || name.ends_with(".lock")) found.push_back(entry.path().string());
  }
  return found;
}

Outcome play(const Scenario& scenario, bool prefetch) {
  CommitBox repo;
  repo.ollama.onGenerate([&](const GenerateRequest& request) {
    return GenerateReply::text(hashedMessage(request.prompt)).after(scenario.generation);
  });
  if (!prefetch) repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
  scenario.setUp(repo);
  Snapshot before(repo);

  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.inheritEnv = false;
  auto pty = Pty::spawn({binaryPath()}, options);
  Outcome outcome;
  EXPECT_NE(pty, nullptr);
  if (!pty) return outcome;
  for (const Step& step : scenario.steps) {
    if (!pty->waitFor(step.question, kWait)) {
      ADD_FAILURE() << "no question " << step.question << "\n" << StripAnsi(pty->output());
      return outcome;
    }
    if (prefetch) {
      // The next group's request has reached the server; with an instant
      // model its reply has been written too, so the prefetched message is in.
      const bool arrived = repo.ollama.awaitRequests("/api/generate", step.sent) &&
                           (scenario.generation.count() > 0 || repo.ollama.awaitAnswered(step.sent));
      if (!arrived) {
        ADD_FAILURE() << "at " << step.question << "\n" << StripAnsi(pty->output());
        return outcome;
      }
    }
    if (step.whileAsked) step.whileAsked(repo);
    EXPECT_TRUE(pty->send(step.key));
  }
  EXPECT_EQ(pty->waitExit(kWait), 0) << StripAnsi(pty->output());
  if (scenario.workTreeKept) before.verify();

  for (const std::string& commit : repo.commitsSince(before.head())) {
    outcome.subjects.push_back(repo.subjectOf(commit));
    outcome.files.push_back(repo.filesOf(commit));
  }
  outcome.requests = repo.ollama.requests("/api/generate").size();
  outcome.overlaps = repo.ollama.overlaps();
  outcome.abandoned = repo.ollama.abandoned();
  outcome.leftovers = leftoversIn(repo.box.repo() + "/.git");
  return outcome;
}

void writeHook(CommitBox& repo, const std::string& body) {
  const std::string path = repo.box.repo() + "/.git/hooks/pre-commit";
  writeFile(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void threeScopes(CommitBox& repo) {
  repo.box.write("a/one.txt", "one\n");
  repo.box.write("b/two.txt", "two\n");
  repo.box.write("c/three.txt", "three\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"a", {"a/"}}, {"b", {"b/"}}, {"c", {"c/"}}});
  repo.box.write("a/one.txt", "one, changed\n");
  repo.box.write("b/two.txt", "two, changed\n");
  repo.box.write("c/three.txt", "three, changed\n");
  repo.box.write("notes.txt", "new\n");
}

std::vector<Scenario> scenarios() {
  return {
      {"every group taken",
       threeScopes,
       {{"Commit a?", 2},
        {"Commit b?", 3},
        {"Commit c?", 4},
        // The untracked group's message was asked for at c's question; nothing follows it.
        {"Commit untracked files?", 4},
        {"Commit these changes?", 4},
        {"Push commits to origin?", 4, kNo}},
       0},
      {"a declined group whose files no later scope takes",
       threeScopes,
       {{"Commit a?", 2, kNo},
        {"Commit b?", 3},
        {"Commit c?", 4},
        {"Commit tracked unstaged files?", 4},
        {"Commit these changes?", 5},
        {"Commit untracked files?", 5},
        {"Commit these changes?", 5},
        {"Push commits to origin?", 5, kNo}},
       // Each next group is guessed right: the tracked one holds the declined file.
       0},
      {"nested prefixes: a declined inner scope's files wait for the remaining groups",
       [](CommitBox& repo) {
         repo.box.write("src/api/a.go", "a\n");
         repo.box.write("src/core.go", "c\n");
         repo.box.commitAll("initial");
         repo.box.addOrigin();
         repo.seed({{"api", {"src/api/"}}, {"core", {"src/"}}});
         repo.box.write("src/api/a.go", "a2\n");
         repo.box.write("src/core.go", "c2\n");
       },
       {{"Commit api?", 2, kNo},
        {"Commit core?", 3},
        {"Commit tracked unstaged files?", 3},
        {"Commit these changes?", 3},
        {"Push commits to origin?", 3, kNo}},
       // core never holds api's files, so each next group is guessed right.
       0},
      {"a hook that rewrites a file of the next group",
       [](CommitBox& repo) {
         threeScopes(repo);
         writeHook(repo, "[ -e .git/hooked ] || { echo hooked >> b/two.txt; touch .git/hooked; }\n");
       },
       {{"Commit a?", 2},
        {"Commit b?", 4},
        {"Commit c?", 5},
        {"Commit untracked files?", 5},
        {"Commit these changes?", 5},
        {"Push commits to origin?", 5, kNo}},
       1,
       0ms,
       false},
      {"a file of the next group edited while the question waits",
       threeScopes,
       {{"Commit a?", 2, kYes, [](CommitBox& repo) { repo.box.write("b/two.txt", "two, edited while asked\n"); }},
        {"Commit b?", 4},
        {"Commit c?", 5},
        {"Commit untracked files?", 5},
        {"Commit these changes?", 5},
        {"Push commits to origin?", 5, kNo}},
       1,
       // Slow enough that every prefetched message is still being written when its group comes:
       // b's is found stale and cancelled (the server sees the client go), the others are waited for.
       1500ms,
       false,
       1},
  };
}

TEST(CommitRunPrefetch, SameCommitsAsAskingGroupByGroup) {
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    const Outcome plain = play(scenario, false);
    const Outcome ahead = play(scenario, true);
    EXPECT_FALSE(plain.subjects.empty());
    EXPECT_EQ(ahead.subjects, plain.subjects);
    EXPECT_EQ(ahead.files, plain.files);
    // A stale message costs exactly one request more; a used one costs none.
    EXPECT_EQ(ahead.requests, plain.requests + static_cast<std::size_t>(scenario.discarded));
    EXPECT_EQ(ahead.overlaps, 0u);
    EXPECT_EQ(plain.overlaps, 0u);
    EXPECT_TRUE(ahead.leftovers.empty()) << ahead.leftovers.front();
    EXPECT_EQ(ahead.abandoned, scenario.cancelled) << "a stale request still being written is cancelled, no other";
  }
}

TEST(CommitRunPrefetch, AutoModeWritesWhileGitCommitsAndKeepsOneRequestAtATime) {
  auto run = [](bool prefetch) {
    CommitBox repo;
    repo.ollama.onGenerate(
        [](const GenerateRequest& request) { return GenerateReply::text(hashedMessage(request.prompt)).after(100ms); });
    if (!prefetch) repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
    for (const char* scope : {"a", "b", "c", "d"}) repo.box.write(std::string(scope) + "/f.txt", "x\n");
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.seed({{"a", {"a/"}}, {"b", {"b/"}}, {"c", {"c/"}}, {"d", {"d/"}}});
    for (const char* scope : {"a", "b", "c", "d"}) repo.box.write(std::string(scope) + "/f.txt", "y\n");
    repo.box.write("loose.txt", "z\n");
    // Slow hooks: the model works while they run.
    writeHook(repo, "sleep 0.2\n");
    Snapshot before(repo);
    const ProcResult r = repo.box.run({"--auto"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    before.verify();
    Outcome outcome;
    for (const std::string& commit : repo.commitsSince(before.head()))
      outcome.subjects.push_back(repo.subjectOf(commit));
    outcome.requests = repo.ollama.requests("/api/generate").size();
    outcome.overlaps = repo.ollama.overlaps();
    outcome.leftovers = leftoversIn(repo.box.repo() + "/.git");
    // Every message panel is preceded by the generating line, prefetched or not.
    std::size_t generating = 0;
    for (const std::string& line : ownLines(r.out)) generating += line == "Generating commit message..." ? 1 : 0;
    EXPECT_EQ(generating, outcome.subjects.size());
    return outcome;
  };
  const Outcome plain = run(false);
  const Outcome ahead = run(true);
  ASSERT_EQ(plain.subjects.size(), 5u);
  EXPECT_EQ(ahead.subjects, plain.subjects);
  EXPECT_EQ(ahead.requests, plain.requests);
  EXPECT_EQ(ahead.overlaps, 0u);
  EXPECT_TRUE(ahead.leftovers.empty()) << ahead.leftovers.front();
}

TEST(CommitRunPrefetch, NothingLeftWhenTheRunEndsWhileTheNextMessageIsWritten) {
  struct Case {
    std::string name;
    std::string hook;  ///< pre-commit hook body, empty for none
    bool signal;       ///< SIGTERM at the first question instead of an answer
    int status;
  };
  const std::vector<Case> cases = {
      {"a signal", "", true, 128 + SIGTERM},
      // On a terminal a refusal asks again; in auto mode it ends the run. The
      // hook holds the commit until b's request is on its way.
      {"a commit the hook refuses in auto mode", "while [ ! -e \"$GO\" ]; do sleep 0.05; done\nexit 1\n", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    // a's message comes at once; b's is still being written when the run ends, however late that is.
    repo.ollama.onGenerate([](const GenerateRequest& request) {
      const bool b = request.prompt.find("b/two.txt") != std::string::npos;
      return GenerateReply::text(hashedMessage(request.prompt)).after(b ? 10s : 0s);
    });
    repo.box.write("a/one.txt", "one\n");
    repo.box.write("b/two.txt", "two\n");
    repo.box.commitAll("initial");
    repo.seed({{"a", {"a/"}}, {"b", {"b/"}}});
    repo.box.write("a/one.txt", "one, changed\n");
    repo.box.write("b/two.txt", "two, changed\n");
    if (!c.hook.empty()) writeHook(repo, c.hook);
    Snapshot before(repo);

    PtyOptions options;
    options.cwd = repo.box.repo();
    options.env = repo.box.env();
    options.inheritEnv = false;
    const std::string go = repo.box.root() + "/go";
    options.env["GO"] = go;
    std::vector<std::string> argv{binaryPath()};
    if (!c.signal) argv.emplace_back("--auto");
    auto pty = Pty::spawn(argv, options);
    ASSERT_NE(pty, nullptr);
    if (c.signal) {
      ASSERT_TRUE(pty->waitFor("Commit a?", kWait)) << StripAnsi(pty->output());
    }
    ASSERT_TRUE(repo.ollama.awaitRequests("/api/generate", 2)) << "b's request is on its way";
    if (c.signal) {
      ASSERT_EQ(::kill(pty->pid(), SIGTERM), 0);
    } else {
      writeFile(go, "");
    }
    EXPECT_EQ(pty->waitExit(kWait), c.status) << StripAnsi(pty->output());
    before.verify();
    EXPECT_TRUE(repo.commitsSince(before.head()).empty());
    const std::vector<std::string> left = leftoversIn(repo.box.repo() + "/.git");
    EXPECT_TRUE(left.empty()) << left.front();
    // The server saw b's client go before its reply was written.
    ASSERT_TRUE(repo.ollama.awaitAbandoned(1));
    EXPECT_EQ(repo.ollama.requests("/api/generate").size(), 2u);
    EXPECT_EQ(repo.ollama.abandoned(), 1u);
    EXPECT_EQ(repo.ollama.overlaps(), 0u);
  }
}

}  // namespace
}  // namespace korvel::testing::commitrun
