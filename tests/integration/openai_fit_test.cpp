// Prompts fitted to an OpenAI-style server's window, end to end: a large
// change in each dialect stays inside the fake's window with few counting
// requests per prompt, and a refusal as too long is retried once, shorter.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace korvel::testing::commitrun {
namespace {

constexpr int kWindow = 4096;

/// A change far over the window: `files` new files of `lines` lines each, in one scope.
void writeLargeChange(CommitBox& repo, int files, int lines) {
  repo.box.write("src/api/keep.go", "package api\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}});
  for (int f = 0; f < files; ++f) {
    std::string text;
    for (int l = 0; l < lines; ++l) {
      text += "func handler" + std::to_string(f) + "_" + std::to_string(l) +
              "(w http.ResponseWriter, r *http.Request) " + "{ if r.Method != \"GET\" && len(r.URL.Path) > " +
              std::to_string(l) + " { return } }\n";
    }
    repo.box.write("src/api/h" + std::to_string(f) + ".go", text);
  }
}

void useOpenAI(CommitBox& repo, const FakeOpenAI& server) {
  repo.box.extra()["GH_KORVEL_API"] = "openai";
  repo.box.extra()["GH_KORVEL_OPENAI_URL"] = server.url();
}

/// How many /tokenize requests came before each chat request (after the previous one).
std::vector<int> countsPerPrompt(const FakeOpenAI& server) {
  std::vector<int> counts;
  int since = 0;
  bool ready = false;
  for (const auto& request : server.requests()) {
    if (request.path == "/v1/models") ready = true;
    // Readiness asks once about nothing, to learn the form (and the template's size).
    const bool probe = request.body.find(R"("content":"")") != std::string::npos;
    if (request.path == "/tokenize" && ready && !probe) ++since;
    if (request.path == "/v1/chat/completions") {
      counts.push_back(since);
      since = 0;
    }
  }
  return counts;
}

TEST(OpenAIFit, LargeChangeStaysInsideTheWindowWithFewCountsPerPrompt) {
  for (const Dialect dialect : {Dialect::kLlamaCpp, Dialect::kVllm, Dialect::kPlain}) {
    SCOPED_TRACE(dialect == Dialect::kLlamaCpp ? "llama.cpp" : dialect == Dialect::kVllm ? "vLLM" : "plain");
    CommitBox repo;
    FakeOpenAI server(dialect);
    server.setWindow(kWindow);
    server.onChat([](const ChatRequest& request) { return ChatReply::text(messageFor(request.prompt)); });
    useOpenAI(repo, server);
    if (dialect == Dialect::kPlain) repo.box.extra()["GH_KORVEL_CONTEXT"] = std::to_string(kWindow);
    writeLargeChange(repo, 60, 120);

    const ProcResult r = repo.box.run({"--auto"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(repo.subjectOf("HEAD"), "feat(api): update api");
    EXPECT_LE(server.largestPrompt() + 96, static_cast<std::size_t>(kWindow));
    const auto counts = countsPerPrompt(server);
    ASSERT_FALSE(counts.empty());
    // Without /tokenize the estimate may be refused once, then learns.
    EXPECT_LE(server.refusedAsTooLong(), dialect == Dialect::kPlain ? 1 : 0);
    for (const int n : counts) EXPECT_LE(n, 8);
    std::cout << "[ counts ] "
              << (dialect == Dialect::kLlamaCpp ? "llama.cpp"
                  : dialect == Dialect::kVllm   ? "vLLM"
                                                : "plain")
              << ": tokenize requests per prompt:";
    for (const int n : counts) std::cout << " " << n;
    std::cout << "; refused as too long: " << server.refusedAsTooLong()
              << "; largest prompt: " << server.largestPrompt() << " tokens\n";
  }
}

TEST(OpenAIFit, RefusedAsTooLongOnceThenSucceeds) {
  // The server's counts run under what generation sees, so the first fitted
  // prompt is refused; the retry takes the ratio from the refusal, so even a
  // count half the truth fits at the second try.
  for (const double share : {0.8, 0.5}) {
    for (const Dialect dialect : {Dialect::kLlamaCpp, Dialect::kVllm}) {
      SCOPED_TRACE(std::string(dialect == Dialect::kLlamaCpp ? "llama.cpp" : "vLLM") + " at " + std::to_string(share));
      CommitBox repo;
      FakeOpenAI server(dialect);
      server.setWindow(kWindow);
      server.setTokenizeShare(share);
      server.onChat([](const ChatRequest& request) { return ChatReply::text(messageFor(request.prompt)); });
      useOpenAI(repo, server);
      writeLargeChange(repo, 60, 120);

      const ProcResult r = repo.box.run({"--auto"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(server.refusedAsTooLong(), 1);
      EXPECT_EQ(server.requests("/v1/chat/completions").size(), 2u);
      EXPECT_EQ(repo.subjectOf("HEAD"), "feat(api): update api");
    }
  }
}

}  // namespace
}  // namespace korvel::testing::commitrun
