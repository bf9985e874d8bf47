// What looks like a secret stays on the machine: no request to either server
// kind carries it (the prefetch's included), auto mode leaves untracked files
// named like secrets uncommitted, and the terminal names them at the question.
// Model replies are held to a Conventional Commit header.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/fake_openai.hpp"
#include "tests/support/pty.hpp"

namespace korvel::testing::commitrun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kContentWithheld = "[content withheld: the file looks like a secret]";
constexpr const char* kLineWithheld = "[line withheld: looks like a secret]";

std::string leftOutWarning(const std::string& path) {
  return "⚠ " + path +
         " is named like a secret and is left out of the commits: it stays in the work tree (list it in .gitignore to "
         "keep it out of git)";
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

/// A file of the repository: committed first when tracked, then given
/// `content`. No server may see any of `secrets`; `kept`, when given, must
/// reach it as it is.
struct SecretCase {
  const char* path;
  bool tracked;
  std::string content;
  std::vector<std::string> secrets;
  std::string kept;
};

std::vector<SecretCase> secretCases() {
  const std::string package = "package api\n";
  return {
      // Named like secrets: the content goes, the header stays.
      {"config/.env.production",
       true,
       "DB_HOST=db.internal\nDB_PASSWORD=hunter2prod7731\n",
       {"db.internal", "hunter2prod7731"},
       "diff --git a/config/.env.production b/config/.env.production"},
      {"certs/server.pem",
       true,
       "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n-----END PRIVATE KEY-----\n",
       {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
       "diff --git a/certs/server.pem b/certs/server.pem"},
      // Token shapes in tracked and untracked files, in scope groups and the remaining one.
      {"src/api/aws.go", true, package + "var awsKey = \"AKIAIOSFODNN7EXAMPLE\"\n", {"AKIAIOSFODNN7EXAMPLE"}, ""},
      {"src/api/gh.go",
       true,
       package + "var gh = \"ghp_aB3dEaB3dEaB3dEaB3dEaB3dEaB3dEaB3dE\"\n",
       {"ghp_aB3dEaB3dEaB3dEaB3dEaB3dEaB3dEaB3dE"},
       ""},
      {"src/api/keys.go",
       false,
       package + "const openai = \"sk-live0123456789abcdefXYZ\"\nconst google = "
                 "\"AIzaSyA-1_bSyA-1_bSyA-1_bSyA-1_bSyA-1_b\"\n",
       {"sk-live0123456789abcdefXYZ", "AIzaSyA-1_bSyA-1_b"},
       "+package api"},
      // Ordinary code that names a key stays as it is.
      {"src/web/app.ts",
       false,
       "const slack = \"xoxp-999999999999\";\nconst classes = \"sk-spinner-double-bounce\";\n",
       {"xoxp-999999999999"},
       "+const classes = \"sk-spinner-double-bounce\";"},
      {"notes/deploy.md",
       false,
       "token: github_pat_11ABCDEFG0123456789_abcdefghijklmnop\n"
       "session: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\n"
       "const secretName = \"AWS_SECRET_ACCESS_KEY\"\n",
       {"github_pat_11ABCDEFG0123456789", "dozjgNryP4J3jVmNHl0w5N"},
       "+const secretName = \"AWS_SECRET_ACCESS_KEY\""},
      {"src/api/handler.go",
       true,
       package + "\nfunc Load() {\n\ttoken := os.Getenv(\"API_TOKEN\")\n\tif password == \"\" { return "
                 "errMissingPassword }\n}\n",
       {},
       "+\ttoken := os.Getenv(\"API_TOKEN\")\n+\tif password == \"\" { return errMissingPassword }\n"},
      // Untracked and named like secrets: auto mode never commits them.
      {".env", false, "OPENAI_API_KEY=sk-live-4f9a8b7c6d5e4f3a2b1c\n", {"4f9a8b7c6d5e4f3a2b1c"}, ""},
      {"src/web/id_rsa", false, "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n", {"b3BlbnNzaC1rZXktdjEAAAAA"}, ""},
  };
}

void prepareSecrets(CommitBox& repo) {
  repo.box.write("README.md", "readme\n");
  for (const SecretCase& c : secretCases()) {
    if (c.tracked) repo.box.write(c.path, "package api\n");
  }
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"config", {"config/", "certs/"}}, {"web", {"src/web/"}}});
  for (const SecretCase& c : secretCases()) repo.box.write(c.path, c.content);
  // Staged by the user: their word, so committed, its content still withheld from the prompt.
  repo.box.write("ops/.env.staging", "API_URL=https://staging.example\n");
  repo.box.git({"add", "ops/.env.staging"});
}

/// The prompt of a generation request to either server kind; "" for other requests.
std::string promptOf(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.path == "/api/generate") return body.value("prompt", "");
  if (request.path == "/v1/chat/completions") return body.at("messages").at(0).value("content", "");
  return "";
}

TEST(CommitSecrets, NoSecretReachesEitherServerKindAndAutoModeLeavesSecretFilesUncommitted) {
  enum class Kind { kOllama, kLlamaCpp, kVllm };
  for (const Kind kind : {Kind::kOllama, Kind::kLlamaCpp, Kind::kVllm}) {
    SCOPED_TRACE(static_cast<int>(kind));
    CommitBox repo;
    std::unique_ptr<FakeOpenAI> server;
    if (kind != Kind::kOllama) {
      server = std::make_unique<FakeOpenAI>(kind == Kind::kLlamaCpp ? Dialect::kLlamaCpp : Dialect::kVllm);
      server->onChat([](const ChatRequest& request) { return ChatReply::text(messageFor(request.prompt)); });
      repo.box.extra()["GH_KORVEL_API"] = "openai";
      repo.box.extra()["GH_KORVEL_OPENAI_URL"] = server->url();
    }
    prepareSecrets(repo);
    Snapshot before(repo);

    const ProcResult r = repo.box.run({"--auto"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    before.verify();

    const std::vector<RecordedRequest> requests = server ? server->requests() : repo.ollama.requests();
    std::string prompts;
    std::size_t generations = 0;
    for (const auto& request : requests) {
      const std::string prompt = promptOf(request);
      generations += prompt.empty() ? 0 : 1;
      prompts += prompt;
    }
    // api, config, web and the untracked notes: one request each, prefetched or not.
    EXPECT_EQ(generations, 4u);
    for (const SecretCase& c : secretCases()) {
      for (const std::string& secret : c.secrets) {
        for (const auto& request : requests) {
          EXPECT_EQ(request.body.find(secret), std::string::npos) << c.path << " in " << request.path;
        }
      }
      if (!c.kept.empty()) {
        EXPECT_NE(prompts.find(c.kept), std::string::npos) << c.kept << "\n" << prompts;
      }
    }
    EXPECT_EQ(prompts.find("staging.example"), std::string::npos) << prompts;
    EXPECT_EQ(count(prompts, kContentWithheld), 3u) << prompts;
    EXPECT_EQ(count(prompts, kLineWithheld), 7u) << prompts;

    // Everything else is committed; the two untracked secret files stay, named once each.
    std::vector<std::string> committed;
    for (const auto& commit : repo.commitsSince(before.head())) {
      for (const auto& file : repo.filesOf(commit)) committed.push_back(file);
    }
    std::sort(committed.begin(), committed.end());
    EXPECT_EQ(committed, (std::vector<std::string>{"certs/server.pem", "config/.env.production", "notes/deploy.md",
                                                   "ops/.env.staging", "src/api/aws.go", "src/api/gh.go",
                                                   "src/api/handler.go", "src/api/keys.go", "src/web/app.ts"}));
    EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "?? .env\n?? src/web/id_rsa\n");
    for (const char* path : {".env", "src/web/id_rsa"}) {
      EXPECT_EQ(count(r.out, leftOutWarning(path)), 1u) << r.out;
    }
  }
}

// On a terminal the untracked group keeps a file named like a secret, and
// its question says so; its content never reaches the server, not even in
// the message prefetched while the first group's is read.
TEST(CommitSecrets, TheTerminalNamesTheSecretFileAtTheQuestionAndSendsNoneOfIt) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.git({"push", "-q", "origin", "main"});
  repo.seed({{"api", {"src/api/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write(".env", "OPENAI_API_KEY=sk-live-4f9a8b7c6d5e4f3a2b1c\n");
  repo.box.write("notes.txt", "a note\n");
  Snapshot before(repo);

  PtyOptions options;
  options.cwd = repo.box.repo();
  options.env = repo.box.env();
  options.env["NO_COLOR"] = "1";
  options.inheritEnv = false;
  auto pty = Pty::spawn({binaryPath()}, options);
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(pty->waitFor("Commit api?", 30s)) << StripAnsi(pty->output());
  // The untracked group's message is being written meanwhile.
  for (int i = 0; i < 300 && repo.ollama.requests("/api/generate").size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(repo.ollama.requests("/api/generate").size(), 2u);
  ASSERT_TRUE(pty->send("\r"));
  ASSERT_TRUE(pty->waitFor("Commit untracked files?", 30s)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("\r"));
  ASSERT_TRUE(
      pty->waitFor("⚠ This group holds .env, which is named like a secret; answer No to leave it uncommitted, "
                   "and list it in .gitignore\r\nCommit these changes? [Y/n/e/r] ",
                   30s))
      << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("n"));
  ASSERT_TRUE(pty->waitFor("Push commits to origin?", 30s)) << StripAnsi(pty->output());
  ASSERT_TRUE(pty->send("\x03"));
  ASSERT_EQ(pty->waitExit(30s), 0) << StripAnsi(pty->output());
  before.verify();

  EXPECT_EQ(repo.commitsSince(before.head()).size(), 1u);
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), "?? .env\n?? notes.txt\n");
  // The prefetched message was the one shown: no second request for the group.
  const auto requests = repo.ollama.requests("/api/generate");
  ASSERT_EQ(requests.size(), 2u);
  const std::string prompt = promptOf(requests[1]);
  EXPECT_NE(prompt.find("diff --git a/.env b/.env"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(kContentWithheld), std::string::npos) << prompt;
  for (const auto& request : repo.ollama.requests())
    EXPECT_EQ(request.body.find("4f9a8b7c6d5e4f3a2b1c"), std::string::npos);
}

TEST(CommitSecrets, TheDryRunCountsWithheldLinesAndShowsTheSecretFileLeftOutInAutoMode) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "package api\n");
  repo.box.commitAll("initial");
  repo.seed({{"api", {"src/api/"}}});
  repo.box.write("src/api/a.go", "package api\nvar a = \"AKIAIOSFODNN7EXAMPLE\"\nvar b = \"xoxp-999999999999\"\n");
  repo.box.write("src/api/b.go", "package api\nvar c = \"sk-live0123456789abcdefXYZ\"\n");
  repo.box.write(".env", "OPENAI_API_KEY=sk-live-4f9a8b7c6d5e4f3a2b1c\n");
  repo.box.write("notes.txt", "a note\n");

  const ProcResult automatic = repo.runDetached({"--dry-run", "--auto"});
  ASSERT_EQ(automatic.status, 0) << automatic.out << automatic.err;
  const auto out = ownLines(automatic.out);
  EXPECT_TRUE(contains(out, "  Withheld: 3 lines that look like secrets")) << automatic.out;
  EXPECT_EQ(count(automatic.out, leftOutWarning(".env")), 1u) << automatic.out;
  EXPECT_TRUE(contains(out, "  notes.txt")) << automatic.out;
  EXPECT_FALSE(contains(out, "  .env")) << automatic.out;

  // Asked on a terminal, the file would be offered: the plan lists it.
  const ProcResult asked = repo.runDetached({"--dry-run"});
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  EXPECT_TRUE(contains(ownLines(asked.out), "  .env")) << asked.out;
  EXPECT_EQ(asked.out.find("left out of the commits"), std::string::npos) << asked.out;
  EXPECT_TRUE(repo.ollama.requests().empty());
}

/// Scopes api and web, each with one changed file.
void twoScopes(CommitBox& repo) {
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("src/web/w.ts", "w\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}, {"web", {"src/web/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("src/web/w.ts", "w2\n");
}

TEST(CommitReplies, ChattyAndFencedRepliesAreCommittedWithTheirHeader) {
  CommitBox repo;
  twoScopes(repo);
  repo.box.write("notes.txt", "a note\n");
  const std::map<std::string, std::string> replies = {
      {"api", "Here is the commit message:\n```\nfeat(api): add the handler\n```\nLet me know if you need changes."},
      {"web", "<think>the user wants a header</think>\nSure! Here you go:\n- Fix(ui): Handle empty input\n"},
      {"", "```text\nDOCS(Readme)!: explain the set-up\n```\nThis documents the notes."},
  };
  repo.ollama.onGenerate(
      [&](const GenerateRequest& request) { return GenerateReply::text(replies.at(scopeOf(request.prompt))); });
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  std::vector<std::string> messages;
  for (const auto& commit : repo.commitsSince(before.head())) {
    messages.push_back(repo.gitQuiet({"log", "-1", "--format=%B", commit}));
  }
  // A scope group's header takes its scope; the remaining group's keeps the reply's, in lower case.
  EXPECT_EQ(messages, (std::vector<std::string>{"feat(api): add the handler\n\n", "fix(web): Handle empty input\n\n",
                                                "docs(readme)!: explain the set-up\n\n"}));
  EXPECT_EQ(repo.ollama.requests("/api/generate").size(), 3u);
}

TEST(CommitReplies, AReplyWithoutAHeaderIsAskedForOnceMoreThenTheGroupIsSkipped) {
  for (const bool prefetch : {true, false}) {
    SCOPED_TRACE(prefetch ? "prefetching" : "not prefetching");
    CommitBox repo;
    if (!prefetch) repo.box.extra()["GH_KORVEL_NO_PREFETCH"] = "1";
    twoScopes(repo);
    // web's message is the prefetched one when prefetching; skipped, web's
    // file goes to the tracked group, which gets the same reply.
    repo.ollama.onGenerate([](const GenerateRequest& request) {
      return GenerateReply::text(request.prompt.find("src/web/w.ts") != std::string::npos
                                     ? "Sure! I'd be happy to help."
                                     : messageFor(request.prompt));
    });
    Snapshot before(repo);

    const ProcResult r = repo.box.run({"--auto"});
    before.verify();
    const auto out = ownLines(r.out);
    EXPECT_EQ(count(r.out, "⚠ The model's reply holds no Conventional Commit header; asking once more\n"), 2u) << r.out;
    EXPECT_TRUE(contains(out, "Skipped web: neither of the model's two replies held a Conventional Commit header"))
        << r.out;
    EXPECT_TRUE(
        contains(out, "Skipped these changes: neither of the model's two replies held a Conventional Commit header"))
        << r.out;
    std::size_t asked = 0;
    for (const auto& request : repo.ollama.requests("/api/generate")) {
      asked += promptOf(request).find("src/web/w.ts") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(asked, 4u);
    const auto commits = repo.commitsSince(before.head());
    ASSERT_EQ(commits.size(), 1u) << r.out;
    EXPECT_EQ(repo.subjectOf(commits[0]), "feat(api): update api");
    EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), " M src/web/w.ts\n");
    // Both skips count as the model's failure: the run does not end as a success.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(out.back(), "2 groups skipped because the model failed: no reply held a Conventional Commit header");
  }
}

}  // namespace
}  // namespace korvel::testing::commitrun
