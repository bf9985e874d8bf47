// The built binary against an OpenAI-style server: a commit run and `init` in
// each dialect make what they make against the Ollama fake; the key reaches
// the server and no output; the server kind is chosen by --api or the
// environment.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/integration/scopes_kit.hpp"
#include "tests/support/fake_openai.hpp"

namespace korvel::testing::commitrun {
namespace {

using Lines = std::vector<std::string>;

// The tests hand this one string to the fake server as the key it expects and to the binary
// through GH_KORVEL_API_KEY, then search the output for it. It must stay a text the output would
// not hold by chance, or those searches lose their meaning.
constexpr const char* kKey = "team-key-5f2c9e";

// Labels for SCOPED_TRACE. The switch has no default, so compilers can warn when a Dialect is
// added without a label; the return after it serves values outside the enum.
const char* nameOf(Dialect dialect) {
  switch (dialect) {
    case Dialect::kLlamaCpp: return "llama.cpp";
    case Dialect::kVllm: return "vLLM";
    case Dialect::kPlain: return "plain";
  }
  return "?";
}

/// Points the box at `server` in OpenAI mode; the Ollama fake stays configured
/// in the environment, so a request reaching it would show.
void useOpenAI(CommitBox& repo, const FakeOpenAI& server) {
  repo.box.extra()["GH_KORVEL_API"] = "openai";
  // The URL goes in without a path. The messages expected further down show it with /v1 added, so
  // the binary completes it.
  repo.box.extra()["GH_KORVEL_OPENAI_URL"] = server.url();
  repo.box.extra()["OLLAMA_HOST"] = repo.ollama.url();
}

/// A repository with two scopes, an unscoped file and changes in all three.
void prepare(CommitBox& repo) {
  repo.box.write("src/api/handler.go", "package api\n");
  repo.box.write("docs/guide.md", "# Guide\n");
  repo.box.write("README.md", "readme\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});
  // From here three paths differ from the commit: handler.go is modified under api, docs/new.md is
  // new under docs, and notes.txt is new under neither path. README.md stays as committed. One
  // commit for each place gives the three subjects the first test counts on.
  repo.box.write("src/api/handler.go", "package api\n\nfunc Handle() { if a < b && c > d {} }\n");
  repo.box.write("docs/new.md", "# New\n");
  repo.box.write("notes.txt", "a note\n");
}

// subjects[i] and files[i] belong to the same commit. Hashes are left out, since they differ
// between two boxes even when the commits match.
struct Made {
  std::vector<std::string> subjects;
  std::vector<std::vector<std::string>> files;
};

// `since` has to be a head taken after prepare(), or the initial commit would be counted too.
Made madeSince(CommitBox& repo, const std::string& since) {
  Made made;
  for (const auto& commit : repo.commitsSince(since)) {
    made.subjects.push_back(repo.subjectOf(commit));
    made.files.push_back(repo.filesOf(commit));
  }
  return made;
}

// Substring search in raw text. From inside the unnamed namespace this hides the function of the
// same name in commitrun, which takes a list of lines, so the tests write commitrun::contains when
// they mean that one.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(OpenAIRun, CommitRunMakesTheSameCommitsAsAgainstOllamaInEveryDialect) {
  CommitBox reference;
  prepare(reference);
  const std::string referenceBase = reference.head();
  const ProcResult expected = reference.box.run({"--auto"});
  ASSERT_EQ(expected.status, 0) << expected.out;
  const Made fromOllama = madeSince(reference, referenceBase);
  // Without this check a reference run that made no commits would equal an equally empty run in
  // the loop below.
  ASSERT_EQ(fromOllama.subjects.size(), 3u);

  for (const Dialect dialect : {Dialect::kLlamaCpp, Dialect::kVllm, Dialect::kPlain}) {
    SCOPED_TRACE(nameOf(dialect));
    CommitBox repo;
    FakeOpenAI server(dialect);
    server.setApiKey(kKey);
    // The reply is computed from the prompt, so a prompt that lost what messageFor reads would
    // show up as a different subject.
    server.onChat([](const ChatRequest& request) { return ChatReply::text(messageFor(request.prompt)); });
    useOpenAI(repo, server);
    repo.box.extra()["GH_KORVEL_API_KEY"] = kKey;
    // Debug mode prints more, which gives the search for the key below more output to cover.
    repo.box.extra()["GH_KORVEL_DEBUG"] = "1";
    prepare(repo);
    const std::string base = repo.head();

    const ProcResult r = repo.box.run({"--auto"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Made made = madeSince(repo, base);
    EXPECT_EQ(made.subjects, fromOllama.subjects);
    EXPECT_EQ(made.files, fromOllama.files);

    // The server, not Ollama, wrote them, with the key on every request and nowhere in the output.
    EXPECT_TRUE(repo.ollama.requests().empty());
    // The model list is read once for the run, and each of the three commits takes one chat
    // request, so a retry would break the second count.
    EXPECT_EQ(server.requests("/v1/models").size(), 1u);
    EXPECT_EQ(server.requests("/v1/chat/completions").size(), 3u);
    for (const auto& request : server.requests()) {
      // A missing header becomes an empty string and fails the comparison, with the request's path
      // in the message.
      EXPECT_EQ(request.header("Authorization").value_or(""), std::string("Bearer ") + kKey) << request.path;
    }
    EXPECT_FALSE(contains(r.out + r.err, kKey));
    const Lines out = plainLines(r.out);
    // GH_KORVEL_MODEL is not set in this test, so the name comes from the server's own model list.
    EXPECT_TRUE(commitrun::contains(out, "Using qwen3-1.7b, the one model the server serves")) << r.out;
    EXPECT_EQ(server.refusedAsTooLong(), 0);
  }
}

TEST(OpenAIRun, InitInEveryDialect) {
  for (const Dialect dialect : {Dialect::kLlamaCpp, Dialect::kVllm}) {
    SCOPED_TRACE(nameOf(dialect));
    CommitBox repo;
    FakeOpenAI server(dialect);
    useOpenAI(repo, server);
    repo.box.extra()["GH_KORVEL_MODEL"] = "qwen3-1.7b";
    repo.box.write("src/api/server.go", "package api\n");
    repo.box.write("docs/guide.md", "# Guide\n");
    repo.box.commitAll("initial");
    // The JSON sits in a Markdown fence and a second text comes along with it. The exact output
    // and the stored scopes below show that the object is taken out of the fence and the other
    // text is not printed.
    server.queueChat(ChatReply::text("```json\n{\"api\": [\"src/api\"], \"docs\": [\"docs\"]}\n```",
                                     "Let me think about the folders."));

    const ProcResult r = repo.box.run({"init"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The whole output is compared, so one added warning or blank line fails the test.
    EXPECT_EQ(plainLines(r.out), (Lines{
                                     "Generating scopes for repo...",
                                     "",
                                     "Analyzing repository with the model server at " + server.url() + "/v1...",
                                     "✓ Saved scopes to database",
                                     "",
                                     "Generated scopes:",
                                     "  • api: src/api",
                                     "  • docs: docs",
                                     "",
                                     "Run 'gh korvel' to use these scopes",
                                 }));
    const auto chats = server.requests("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    const auto body = nlohmann::json::parse(chats[0].body);
    EXPECT_EQ(body["max_tokens"], 1024);
    // num_ctx is an Ollama option and has no place in this request; the check looks at the top
    // level of the body.
    EXPECT_FALSE(body.contains("num_ctx"));
    EXPECT_EQ(readStoredRepo(repo.box, repo.root()).scopes,
              (std::map<std::string, std::vector<std::string>>{{"api", {"src/api"}}, {"docs", {"docs"}}}));
    EXPECT_TRUE(repo.ollama.requests().empty());
  }
}

TEST(OpenAIRun, TheKeyIsInNoOutputWhateverFails) {
  CommitBox repo;
  FakeOpenAI server(Dialect::kVllm);
  server.setApiKey(kKey);
  useOpenAI(repo, server);
  repo.box.extra()["GH_KORVEL_DEBUG"] = "1";
  repo.box.write("src/a.go", "package a\n");
  repo.box.commitAll("initial");

  // A reply that does not parse, printed raw in debug mode; then a wrong key; then no key.
  repo.box.extra()["GH_KORVEL_API_KEY"] = kKey;
  // Only the first run needs a reply. The two after it end with HTTP 401 and use none.
  server.queueChat(ChatReply::text("no scopes here"));
  const ProcResult unparsable = repo.box.run({"init"});
  EXPECT_EQ(unparsable.status, 1);
  EXPECT_TRUE(contains(unparsable.out,
                       "Could not parse scopes from the response of the model server at " + server.url() + "/v1"))
      << unparsable.out;
  // Seeing the raw reply proves that debug output was on, so the missing key below is not due to a
  // quiet run.
  EXPECT_TRUE(contains(unparsable.out, "no scopes here")) << unparsable.out;

  // Now the server expects another key while the binary still sends kKey, which must read as a
  // wrong key and not as an unset one.
  server.setApiKey("another-key");
  const ProcResult refused = repo.box.run({"init"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.out, "refused the key (HTTP 401): GH_KORVEL_API_KEY is wrong")) << refused.out;

  for (const ProcResult* r : {&unparsable, &refused}) {
    EXPECT_FALSE(contains(r->out + r->err, kKey)) << r->out << r->err;
  }
  repo.box.extra().erase("GH_KORVEL_API_KEY");
  // This variable holds the very key the server now accepts. Were the binary to read it, the run
  // would get past the 401 and the checks below would fail.
  repo.box.extra()["OPENAI_API_KEY"] = "another-key";
  const ProcResult missing = repo.box.run({"init"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.out, "wants a key (HTTP 401): GH_KORVEL_API_KEY is not set")) << missing.out;
  EXPECT_FALSE(server.requests().back().header("Authorization")) << "OPENAI_API_KEY must not be sent";
}

TEST(OpenAIRun, GenerationFailureNamesTheModelServer) {
  CommitBox repo;
  FakeOpenAI server(Dialect::kLlamaCpp);
  useOpenAI(repo, server);
  repo.box.write("src/api/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.seed({{"api", {"src/api/"}}});
  repo.box.write("src/api/a.go", "b\n");
  // The seeded scope means the run asks for a commit message first, so the queued error meets that
  // request and not a scope request.
  server.queueChat(ChatReply::error(500, "slot unavailable", "server_error"));

  const ProcResult r = repo.box.run({"--auto"});
  const std::string url = server.url() + "/v1";
  EXPECT_TRUE(commitrun::contains(plainLines(r.out), "The model server at " + url +
                                                         " failed to generate a commit message: the model server at " +
                                                         url + " answered HTTP 500: slot unavailable"))
      << r.out;
}

TEST(OpenAIRun, ServerKindFromFlagOrEnvironment) {
  CommitBox repo;
  FakeOpenAI server(Dialect::kPlain);
  repo.box.extra()["GH_KORVEL_OPENAI_URL"] = server.url();
  repo.box.write("a.txt", "a\n");
  repo.box.commitAll("initial");

  // vLLM is a dialect of the server, not a kind the flag takes.
  const ProcResult bad = repo.box.run({"--api", "vLLM", "init"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(plainLines(bad.out), (Lines{"unknown model server kind 'vLLM' in --api: use ollama or openai"}));

  // The value is checked for `list` too, and the message names where it came from: GH_KORVEL_API
  // here, --api above.
  repo.box.extra()["GH_KORVEL_API"] = "llama";
  const ProcResult badEnv = repo.box.run({"list"});
  EXPECT_EQ(badEnv.status, 1);
  EXPECT_EQ(plainLines(badEnv.out),
            (Lines{"unknown model server kind 'llama' in GH_KORVEL_API: use ollama or openai"}));

  // The flag beats the environment, both ways.
  repo.box.extra()["GH_KORVEL_API"] = "ollama";
  server.queueChat(ChatReply::text("{\"a\": [\"a.txt\"]}"));
  ASSERT_EQ(repo.box.run({"init", "--api=OpenAI"}).status, 0) << "the kind is taken in any case";
  EXPECT_EQ(server.requests("/v1/chat/completions").size(), 1u);
  EXPECT_TRUE(repo.ollama.requests().empty());

  repo.box.extra()["GH_KORVEL_API"] = "openai";
  repo.ollama.queueGenerate(GenerateReply::text("{\"a\": [\"a.txt\"]}"));
  const ProcResult viaOllama = repo.box.run({"--auto", "--api", "ollama", "init"});
  ASSERT_EQ(viaOllama.status, 0) << viaOllama.out;
  EXPECT_EQ(repo.ollama.requests("/api/generate").size(), 1u);
  // Counts add up over the test: the one chat is from the previous run, so this run sent none here
  // although GH_KORVEL_API says openai.
  EXPECT_EQ(server.requests("/v1/chat/completions").size(), 1u);
}

TEST(OpenAIRun, HelpListsTheNewSettings) {
  Sandbox box;
  const ProcResult r = box.run({"--help"});
  ASSERT_EQ(r.status, 0);
  // Entries that end in a newline pin the text up to the end of the line; the last two may be
  // followed by more.
  for (const char* line : {
           "  GH_KORVEL_API              Server kind: ollama or openai (default ollama; --api)\n",
           "  GH_KORVEL_OPENAI_URL       Server URL (default http://127.0.0.1:8080/v1; --host)\n",
           "  GH_KORVEL_API_KEY          Key sent to that server as a bearer token\n",
           "  GH_KORVEL_CONTEXT          Window in tokens when the server does not say (default 4096)",
           "--api TEXT",
       }) {
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  }
}

}  // namespace
}  // namespace korvel::testing::commitrun
