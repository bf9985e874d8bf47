// The Ollama model against the fake server: the exact requests it sends and
// what it makes of every kind of reply.

#include "internal/ai/ollama.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/messages.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeOllama;
using testing::Framing;
using testing::GenerateReply;
using testing::PullReply;
using testing::TagsReply;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "qwen3.5:2b";

// Readiness hooks that answer the pull question with `answer` and keep every
// line they are given, with the time it came.
class RecordingHooks {
 public:
  explicit RecordingHooks(bool answer) : answer_(answer) {}

  [[nodiscard]] ReadyHooks hooks() {
    return ReadyHooks{
        .confirm =
            [this](const std::string& q) {
              add("confirm: " + q);
              return answer_;
            },
        .warn = [this](const std::string& t) { add("warn: " + t); },
        .note = [this](const std::string& t) { add("note: " + t); },
        .success = [this](const std::string& t) { add("success: " + t); },
    };
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// When the first line equal to `line` came.
  [[nodiscard]] std::optional<Clock::time_point> when(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] == line) return times_[i];
    }
    return std::nullopt;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    times_.push_back(Clock::now());
  }

  bool answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
};

// Readiness with the pull declined.
core::Result<> readyDeclining(OllamaModel model) {
  RecordingHooks no(false);
  return model.EnsureReady(no.hooks());
}

// Readiness with the pull accepted.
core::Result<> readyAccepting(OllamaModel model) {
  RecordingHooks yes(true);
  return model.EnsureReady(yes.hooks());
}

std::string errorOf(const core::Result<>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string errorOf(const core::Result<T>& r) {
  return r ? "ok: " + *r : r.error().message();
}

// A port where nothing listens any more.
std::string deadUrl() {
  FakeOllama gone;
  return gone.url();
}

class ClientTest : public ::testing::Test {
 protected:
  [[nodiscard]] OllamaModel client(std::chrono::seconds timeout = 120s, std::string model = kModel) const {
    return OllamaModel(server_.url(), std::move(model), timeout);
  }

  FakeOllama server_;
};

// --- requests -----------------------------------------------------------

TEST_F(ClientTest, GenerationBodiesAreExactCompactJson) {
  // A diff with markup, quotes, control characters and a byte that is not UTF-8.
  std::string diff =
      "diff --git a/src/x.cpp b/src/x.cpp\n--- a/src/x.cpp\n+++ b/src/x.cpp\n@@ -1 +1,2 @@\n"
      "-if (a < b && c > d) {}\n+std::string s = \"tab\there\\\";\n+bad byte: \xff end\n";
  for (int i = 0; i < 60; ++i) diff += "+line " + std::to_string(i) + " <padding so the body passes 1 KiB>\n";
  const core::ScopeMap existing{{"api", {"src/api/"}}};
  // Over 1 MiB, where libcurl would otherwise send "Expect: 100-continue" and wait.
  std::string tree;
  for (int i = 0; tree.size() < 1200 * 1024; ++i) tree += "src/api/handler_" + std::to_string(i) + ".go\n";

  struct Case {
    const char* name;
    std::function<core::Result<std::string>(const Model&)> call;
    std::string prompt;  // what the server must decode
    std::string options;
  };
  const std::string filtered = diff::Filter(diff);
  std::string expectedCommit = buildCommitPrompt(filtered, "api");
  const auto bad = expectedCommit.find('\xff');
  ASSERT_NE(bad, std::string::npos);
  expectedCommit.replace(bad, 1, "\xEF\xBF\xBD");
  const std::vector<Case> cases = {
      {"commit", [&](const Model& c) { return testing::commitText(c, diff, "api"); }, expectedCommit,
       R"({"temperature":0.2,"top_p":0.9,"num_predict":96,"num_ctx":8192})"},
      // A prompt this large is shortened by the fitting; the writer is tested on it directly.
      {"scopes",
       [&](const Model& c) -> core::Result<std::string> {
         TRY_ASSIGN(Generation g, c.Generate(buildScopePrompt(tree, &existing), 1024, 16384));
         return std::move(g.text);
       },
       buildScopePrompt(tree, &existing), R"({"temperature":0.2,"top_p":0.9,"num_predict":1024,"num_ctx":16384})"},
  };
  server_.setWindowCheck(false);  // the scope prompt here is far over the window on purpose
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.queueGenerate(GenerateReply::text("feat(api): x"));
    const std::size_t before = server_.requests("/api/generate").size();
    const auto reply = c.call(client());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "feat(api): x");

    const auto requests = server_.requests("/api/generate");
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(r.header("Expect").has_value());

    const std::string head = R"({"model":"qwen3.5:2b","prompt":)";
    const std::string tail =
        R"(,"stream":false,"think":false,"keep_alive":"10m","truncate":false,"options":)" + c.options + "}";
    ASSERT_TRUE(r.body.starts_with(head)) << r.body.substr(0, 80);
    ASSERT_TRUE(r.body.ends_with(tail)) << r.body.substr(r.body.size() - std::min<std::size_t>(r.body.size(), 160));
    const std::string promptJson = r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
    EXPECT_EQ(promptJson.find('\n'), std::string::npos) << "not compact";
    const auto decoded = nlohmann::json::parse(promptJson, nullptr, false);
    ASSERT_TRUE(decoded.is_string()) << promptJson.substr(0, 80);
    EXPECT_EQ(decoded.get<std::string>(), c.prompt);
  }
}

// The prompt slice of the last generate body.
std::string promptJsonOf(const FakeOllama& server) {
  const auto requests = server.requests("/api/generate");
  if (requests.empty()) return "<no request>";
  const std::string& body = requests.back().body;
  const std::string head = R"({"model":"qwen3.5:2b","prompt":)";
  const auto tail = body.rfind(R"(,"stream":false,)");
  if (!body.starts_with(head) || tail == std::string::npos) return "<malformed body>";
  return body.substr(head.size(), tail - head.size());
}

TEST_F(ClientTest, PromptTextIsWrittenAsTheJsonLibraryWritesIt) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"escapes", "quote \" backslash \\ slash / tab\t cr\r lf\n bs\b ff\f"},
      {"control bytes", std::string("nul \0 one \x01 us \x1f del \x7f", 22)},
      {"valid multi-byte", "é € 𝄞 😀 ü"},
      {"stray continuation",
       "a\x80"
       "b\xbf"},
      {"invalid leads", "\xc0\xaf \xc1\xbf \xf5\x80 \xff"},
      {"overlong and surrogate", "\xe0\x80\xaf \xed\xa0\x80 \xf0\x80\x80\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80 ok"},
      {"cut sequences",
       "\xe2\x82x \xf0\x9f\x98"
       "A \xe2("},
      {"cut at the end", "end \xf0\x9f\x98"},
      {"megabytes of them",
       [] {
         // Long enough that the body is written in many pieces; every kind of sequence meets a seam somewhere.
         std::string text;
         while (text.size() < 2 * 1024 * 1024) text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82x\xff\x01\"";
         return text;
       }()},
  };
  server_.setWindowCheck(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client().Generate(buildScopePrompt(c.text, nullptr), 1024, 16384));
    const std::string expected = nlohmann::json(buildScopePrompt(c.text, nullptr))
                                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(promptJsonOf(server_), expected);
  }
}

TEST_F(ClientTest, BaseUrlTrailingSlashesAndPathPrefix) {
  const struct {
    std::string suffix;
    std::string path;
  } cases[] = {{"", "/api/tags"}, {"/", "/api/tags"}, {"///", "/api/tags"}, {"/ollama/", "/ollama/api/tags"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    OllamaModel ai(server_.url() + c.suffix, kModel, 120s);
    EXPECT_EQ(ai.host(), server_.url() + (c.path == "/api/tags" ? "" : "/ollama"));
    const std::size_t before = server_.requests().size();
    (void)readyAccepting(ai);
    const auto all = server_.requests();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before].method, "GET");
    EXPECT_EQ(all[before].path, c.path);
  }
}

// --- vocabulary -------------------------------------------------------------

TEST_F(ClientTest, TheVocabularyIsReadOncePerModelVersionAndKeptInItsFile) {
  testing::TempDir dir;
  const std::string cache = dir.path() + "/vocabulary.bin";
  auto ready = [&] {
    OllamaModel model = client();
    model.setVocabularyCache(cache);
    RecordingHooks no(false);
    EXPECT_EQ(errorOf(model.EnsureReady(no.hooks())), "ok");
    return model;
  };
  const OllamaModel first = ready();
  ASSERT_NE(first.Counter(), nullptr);
  EXPECT_TRUE(first.Counter()->Exact());
  EXPECT_EQ(server_.requests("/api/show").size(), 1u);
  EXPECT_NE(ready().Counter(), nullptr);
  EXPECT_EQ(server_.requests("/api/show").size(), 1u) << "the second run reads the file";

  // A damaged file is fetched again and rewritten.
  testing::writeFile(cache, "not a vocabulary");
  EXPECT_NE(ready().Counter(), nullptr);
  EXPECT_EQ(server_.requests("/api/show").size(), 2u);
  EXPECT_NE(ready().Counter(), nullptr);
  EXPECT_EQ(server_.requests("/api/show").size(), 2u);

  // A vocabulary this code cannot count with is remembered as such: no counter, no fetch next time.
  nlohmann::json llama = testing::smallShowReply();
  llama["model_info"]["tokenizer.ggml.model"] = "llama";
  server_.setShow(llama);
  server_.setDigest("5f3e0d1c2b3a49586776859403a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4");
  EXPECT_EQ(ready().Counter(), nullptr);
  EXPECT_EQ(ready().Counter(), nullptr);
  EXPECT_EQ(server_.requests("/api/show").size(), 3u);

  // A server without /api/show, or without a cache path: readiness holds, counts are estimated.
  server_.setShow(std::nullopt);
  OllamaModel bare = client();
  RecordingHooks no(false);
  EXPECT_EQ(errorOf(bare.EnsureReady(no.hooks())), "ok");
  EXPECT_EQ(bare.Counter(), nullptr);
}

// --- readiness --------------------------------------------------------------

TEST_F(ClientTest, ModelMatchingIsExactOrBareTagPlusLatest) {
  const struct {
    std::string model;
    std::vector<std::string> listed;
    bool found;
  } cases[] = {
      {"llama3", {"llama3:latest"}, true},
      {"llama3", {"llama3"}, true},
      {"llama3:8b", {"llama3:8b"}, true},
      {"llama3:8b", {"llama3:latest"}, false},
      {"llama3:8b", {"llama3:8b:latest"}, false},
      {"llama3", {"llama3:8b"}, false},
      {"llama3:latest", {"llama3"}, false},
      {"Llama3", {"llama3:latest"}, false},
      {"llama3:8B", {"llama3:8b"}, false},
      {"qwen3.5:2b", {"other:1", "qwen3.5:2b"}, true},
      {"qwen3.5:2b", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    server_.setModels(c.listed);
    const std::string got = errorOf(readyDeclining(client(120s, c.model)));
    EXPECT_EQ(got, c.found ? "ok" : "model " + c.model + " is not available — run 'ollama pull " + c.model + "'");
  }
  EXPECT_TRUE(server_.requests("/api/pull").empty()) << "a declined pull must not be sent";
}

TEST_F(ClientTest, TagsReplyShapes) {
  const std::string unexpected =
      "the Ollama server at " + server_.url() + " gave an unexpected response — start it with 'ollama serve'";
  const std::string missing = "model qwen3.5:2b is not available — run 'ollama pull qwen3.5:2b'";
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"error object, 404", 404, R"({"error":"not found"})", missing},
      {"null", 200, "null", missing},
      {"no models member", 200, "{}", missing},
      {"members in other case", 200, R"({"MODELS":[{"Name":"qwen3.5:2b"}]})", "ok"},
      {"one value, then more", 200, R"({"models":[{"name":"qwen3.5:2b"}]} trailing <html>)", "ok"},
      {"empty body", 200, "", unexpected},
      {"html page", 200, "<html><body>proxy</body></html>", unexpected},
      {"models not an array", 200, R"({"models":"qwen3.5:2b"})", unexpected},
      {"name not a text", 200, R"({"models":[{"name":7}]})", unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setTags(TagsReply{c.status, c.body});
    EXPECT_EQ(errorOf(readyDeclining(client())), c.error);
  }
}

TEST_F(ClientTest, UnreachableServerAndCredentialsKeptOutOfMessages) {
  const std::string dead = deadUrl();
  const std::string port = dead.substr(dead.rfind(':'));
  const auto plain = readyDeclining(OllamaModel(dead, kModel, 120s));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "the Ollama server is not reachable at " + dead + " — start it with 'ollama serve'");

  const auto withUser = readyDeclining(OllamaModel("http://alice:s3cret@127.0.0.1" + port + "/", kModel, 120s));
  ASSERT_FALSE(withUser);
  EXPECT_EQ(withUser.error().message(),
            "the Ollama server is not reachable at http://127.0.0.1" + port + " — start it with 'ollama serve'");

  server_.setTags(TagsReply{200, "<html>"});
  const std::string live = server_.url().substr(std::string("http://").size());
  const auto garbled = readyDeclining(OllamaModel("http://alice:s3cret@" + live, kModel, 120s));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(),
            "the Ollama server at http://" + live + " gave an unexpected response — start it with 'ollama serve'");
}

// Each way the readiness request can fail says what went wrong, over real transfers.
TEST_F(ClientTest, ReadinessFailuresNameWhatWentWrong) {
  const std::string dead = deadUrl();
  const std::string live = server_.url().substr(std::string("http://").size());
  const struct {
    const char* name;
    std::string host;
    std::string error;  // the whole message, or its start when it ends in libcurl's reason
    bool prefix;
  } cases[] = {
      {"refused", dead, "the Ollama server is not reachable at " + dead + " — start it with 'ollama serve'", false},
      {"TLS to a plain server", "https://" + live,
       "the TLS connection to the Ollama server at https://" + live + " failed: ", true},
      {"unsupported scheme", "ftp://" + live,
       "the Ollama server URL ftp://" + live + " has an unsupported scheme — use http:// or https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = errorOf(readyDeclining(OllamaModel(c.host, kModel, 120s)));
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
      EXPECT_GT(got.size(), c.error.size()) << "libcurl's reason is missing: " << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_TRUE(server_.requests().empty()) << "neither TLS nor ftp reaches the plain server as a request";
}

// The words for failures a test cannot cause on this machine alone.
TEST(ReadinessFailure, WordsPerTransferResult) {
  const std::string at = "http://h:11434";
  const struct {
    CURLcode code;
    long limitMs;
    std::string text;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 5000,
       "the host name of the Ollama server at http://h:11434 does not resolve — check --host, GH_KORVEL_OLLAMA_HOST "
       "or OLLAMA_HOST"},
      {CURLE_OPERATION_TIMEDOUT, 2000, "the Ollama server at http://h:11434 did not answer within 2 s"},
      {CURLE_PEER_FAILED_VERIFICATION, 5000,
       "the TLS connection to the Ollama server at http://h:11434 failed: SSL certificate problem: self-signed "
       "certificate"},
      {CURLE_SEND_ERROR, 5000,
       "the Ollama server at http://h:11434 could not be reached: SSL certificate problem: "
       "self-signed certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadinessFailure(c.code, "SSL certificate problem: self-signed certificate", at, c.limitMs), c.text);
  }
}

TEST_F(ClientTest, ReadinessCheckStopsAtTheShorterLimit) {
  const struct {
    std::chrono::seconds timeout;
    std::chrono::milliseconds delay;
    double expectSeconds;
  } cases[] = {{2s, 4000ms, 2.0}, {120s, 7000ms, 5.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectSeconds);
    server_.setTags(TagsReply{200, R"({"models":[]})", "application/json", c.delay});
    const auto start = Clock::now();
    const auto r = readyDeclining(client(c.timeout));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(errorOf(r), fmt::format("the Ollama server at {} did not answer within {} s", server_.url(),
                                      static_cast<int>(c.expectSeconds)));
    EXPECT_GE(took, c.expectSeconds - 0.05);
    EXPECT_LT(took, c.expectSeconds + 1.0);
  }
}

// --- pulling ----------------------------------------------------------------

TEST_F(ClientTest, PullPrintsEachPhaseOnce) {
  server_.setModels({});
  server_.setPull(PullReply::stream({{{"status", "A"}},
                                     {{"status", "A"}, {"completed", 5}},
                                     nlohmann::ordered_json::object(),
                                     {{"status", "A"}},
                                     {{"status", "B"}},
                                     {{"status", "B"}},
                                     {{"status", "A"}}}));
  RecordingHooks yes(true);
  auto model = client();
  const auto r = model.EnsureReady(yes.hooks());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(yes.lines(), (std::vector<std::string>{"warn: Model qwen3.5:2b is not available locally",
                                                   "confirm: Pull qwen3.5:2b now?", "note:   A", "note:   B",
                                                   "note:   A", "success: ✓ Pulled qwen3.5:2b"}));

  const auto pulls = server_.requests("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].body, R"({"name":"qwen3.5:2b"})");
  EXPECT_EQ(pulls[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(server_.requests("/api/tags").size(), 1u) << "the list is not fetched again after a pull";
}

TEST_F(ClientTest, PullProgressIsShownWhileTheStreamIsStillOpen) {
  server_.setModels({});
  PullReply reply = PullReply::stream({{{"status", "pulling manifest"}}, {{"status", "success"}}});
  reply.lines[1].delay = 1500ms;
  server_.setPull(reply);

  RecordingHooks yes(true);
  auto model = client();
  const auto r = model.EnsureReady(yes.hooks());
  const auto end = Clock::now();
  ASSERT_TRUE(r) << r.error().message();
  const auto firstLine = yes.when("note:   pulling manifest");
  ASSERT_TRUE(firstLine.has_value());
  EXPECT_GT(end - *firstLine, 1000ms);
}

TEST_F(ClientTest, FailedPullsFailReadiness) {
  PullReply truncated = PullReply::stream({{{"status", "pulling manifest"}}});
  truncated.truncate = true;
  PullReply garbage;
  garbage.rawBody = "{\"status\":\"pulling manifest\"}\n{\"status\": oops}\n";
  const struct {
    const char* name;
    PullReply reply;
    std::string prefix;  // of the error message
    bool isRequestError;
  } cases[] = {
      {"404", PullReply::failure(404, "not here"), "pulling qwen3.5:2b: ollama request failed: 404 Not Found", true},
      {"error object in a 200 stream",
       PullReply::stream({{{"status", "pulling manifest"}}, {{"error", "pull model manifest: file does not exist"}}}),
       "pulling qwen3.5:2b: pull model manifest: file does not exist", false},
      {"stream cut off", truncated, "pulling qwen3.5:2b: ", false},
      {"undecodable object", garbage, "pulling qwen3.5:2b: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setModels({});
    server_.setPull(c.reply);
    RecordingHooks yes(true);
    auto model = client();
    const auto r = model.EnsureReady(yes.hooks());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string("pulling qwen3.5:2b: ").size());
    EXPECT_EQ(r.error().Is(ErrModelRequest), c.isRequestError);
    for (const std::string& line : yes.lines()) EXPECT_FALSE(line.starts_with("success:")) << line;
  }
  EXPECT_EQ(server_.requests("/api/pull").size(), 4u);
}

TEST_F(ClientTest, AStalledPullEndsAfterTheTimeout) {
  const struct {
    const char* name;
    std::size_t silentBefore;  // the line the server waits 30 s before
  } cases[] = {{"silent from the start", 0}, {"silent after the first line", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullReply reply = PullReply::stream({{{"status", "pulling manifest"}}, {{"status", "success"}}});
    reply.lines[c.silentBefore].delay = 30s;
    server_.setModels({});
    server_.setPull(reply);
    RecordingHooks yes(true);
    auto model = client(1s);
    const auto start = Clock::now();
    const auto r = model.EnsureReady(yes.hooks());
    const auto took = Clock::now() - start;
    EXPECT_EQ(errorOf(r), "pulling qwen3.5:2b: no progress for 1 s");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 5s);
  }
}

// Each cap holds at its limit and fails one byte past it, without the rest
// of the reply ever being kept.
TEST_F(ClientTest, RepliesOverTheirCapAreTooLarge) {
  const auto generateOf = [](std::size_t bytes) {
    const std::string head = R"({"response":")";
    const std::string tail = R"("})";
    return GenerateReply::raw(200, head + std::string(bytes - head.size() - tail.size(), 'x') + tail,
                              "application/json");
  };
  for (const Framing framing : {Framing::kContentLength, Framing::kChunked}) {
    SCOPED_TRACE(framing == Framing::kChunked ? "chunked" : "content-length");
    server_.setFraming(framing);
    server_.queueGenerate(generateOf(1 << 20));
    const auto atCap = client().Generate("p", 96, 8192);
    ASSERT_TRUE(atCap) << atCap.error().message();
    EXPECT_EQ(atCap->text.size(), (1u << 20) - std::string(R"({"response":""})").size());
    server_.queueGenerate(generateOf((1 << 20) + 1));
    const auto over = client().Generate("p", 96, 8192);
    EXPECT_EQ(errorOf(over.transform([](const Generation& g) { return g.text; })),
              "ollama request failed: reply too large (over 1 MiB)");
    // The server answered: the next group may still get a message.
    EXPECT_TRUE(!over && !over.error().Is(ErrModelRequest));
  }

  const std::string list = R"({"models":[{"name":"qwen3.5:2b"}]})";
  server_.setTags(TagsReply{200, list + std::string((16 << 20) - list.size(), ' ')});
  EXPECT_EQ(errorOf(readyDeclining(client())), "ok");
  server_.setTags(TagsReply{200, list + std::string((16 << 20) - list.size() + 1, ' ')});
  EXPECT_EQ(errorOf(readyDeclining(client())),
            "the Ollama server at " + server_.url() + " sent a reply too large (over 16 MiB)");
  server_.setTags(std::nullopt);

  // Many short lines are fine; one line over 64 KiB is not.
  server_.setModels({});
  std::vector<nlohmann::ordered_json> many(2000, {{"status", std::string(100, 'a')}});
  server_.setPull(PullReply::stream(many));
  EXPECT_EQ(errorOf(readyAccepting(client())), "ok");
  server_.setModels({});
  server_.setPull(PullReply::stream({{{"status", "pulling manifest"}}, {{"status", std::string(70000, 'a')}}}));
  const auto longLine = readyAccepting(client());
  EXPECT_EQ(errorOf(longLine), "pulling qwen3.5:2b: ollama request failed: progress line too large (over 64 KiB)");
}

// --- generation replies -------------------------------------------------

TEST_F(ClientTest, GenerationFailures) {
  const struct {
    const char* name;
    GenerateReply reply;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"500 with error", GenerateReply::failure(500, "model requires more system memory (3.7 GiB)"),
       "ollama: model requires more system memory (3.7 GiB)"},
      // Read as Go reads it: the number 404, then text that is never looked at.
      {"404 plain text", GenerateReply::raw(404, "404 page not found"),
       "ollama returned unexpected payload: cannot decode a generate reply from a number"},
      {"502 html", GenerateReply::raw(502, "<html>Bad Gateway</html>", "text/html"),
       "ollama returned unexpected payload: not JSON (HTTP 502)"},
      {"200 cut JSON", GenerateReply::raw(200, R"({"response":"fix)", "application/json"),
       "ollama returned unexpected payload: not JSON (HTTP 200)"},
      {"503 empty object", GenerateReply::raw(503, "{}", "application/json"), "ollama returned HTTP 503"},
      {"502 empty error", GenerateReply::raw(502, R"({"error":""})", "application/json"), "ollama returned HTTP 502"},
      {"200 not an object", GenerateReply::raw(200, "[1,2]", "application/json"),
       "ollama returned unexpected payload: "},
      {"200 response not a text", GenerateReply::raw(200, R"({"response":5})", "application/json"),
       "ollama returned unexpected payload: "},
      // A crashed runner is reported inside a 200 reply; taking it as an empty message hid the failure.
      {"200 with an error member", GenerateReply::raw(200, R"({"response":"fix: y","error":"x"})", "application/json"),
       "ollama: x"},
      {"200 with an empty response and an error",
       GenerateReply::raw(200, R"({"response":"","error":"model runner has unexpectedly stopped"})",
                          "application/json"),
       "ollama: model runner has unexpectedly stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.queueGenerate(c.reply);
    const std::string got = errorOf(testing::scopesText(client(), "a\n", nullptr));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }

  // The model the server does not have: its own 404 error object.
  const auto unknownModel = testing::scopesText(client(120s, "nope:1"), "a\n", nullptr);
  EXPECT_EQ(errorOf(unknownModel), "ollama: model 'nope:1' not found");
  EXPECT_FALSE(unknownModel.error().Is(ErrModelRequest));

  const auto unreachable = testing::commitText(OllamaModel(deadUrl(), kModel, 120s), "diff", "");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message().find("the Ollama server is not reachable at "), 0u)
      << unreachable.error().message();
  EXPECT_TRUE(unreachable.error().Is(ErrModelRequest));
}

TEST_F(ClientTest, GenerationKeepsTheReplyRawAndReportsThePromptCount) {
  const struct {
    const char* name;
    std::string body;
    std::optional<int> tokens;
  } cases[] = {
      {"count", R"({"response":" <think>a</think> feat: x \n","prompt_eval_count":17})", 17},
      {"count in other case", R"({"response":" <think>a</think> feat: x \n","Prompt_Eval_Count":4096})", 4096},
      {"no count", R"({"response":" <think>a</think> feat: x \n"})", std::nullopt},
      {"count not a number", R"({"response":" <think>a</think> feat: x \n","prompt_eval_count":"17"})", std::nullopt},
      {"negative count", R"({"response":" <think>a</think> feat: x \n","prompt_eval_count":-3})", std::nullopt},
      {"count too large", R"({"response":" <think>a</think> feat: x \n","prompt_eval_count":99999999999})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.queueGenerate(GenerateReply::raw(200, c.body, "application/json"));
    const auto r = client().Generate("prompt", 96, 8192);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, " <think>a</think> feat: x \n") << "cleaning is the caller's";
    EXPECT_EQ(r->promptTokens, c.tokens);
  }
}

TEST_F(ClientTest, PromptsLongerThanTheContextFailAsOverflow) {
  const struct {
    std::string error;
    bool overflow;
  } cases[] = {
      {"the input length exceeds the context length", true},
      {"the prompt is longer than the context length currently available to the model; shorten the prompt, adjust "
       "the context length in settings, or use a model with a longer context length",
       true},
      {"invalid model name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.queueGenerate(GenerateReply::failure(400, c.error));
    const auto r = client().Generate("prompt", 96, 8192);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ollama: " + c.error);
    EXPECT_EQ(r.error().Is(ErrContextOverflow), c.overflow);
  }
}

TEST_F(ClientTest, SlowGenerationStopsAtTheTimeout) {
  server_.queueGenerate(GenerateReply::text("late").after(3000ms));
  const auto start = Clock::now();
  const auto r = testing::commitText(client(1s), "diff --git a/x b/x\n", "");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrModelRequest)) << r.error().message();
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2000ms);
}

TEST_F(ClientTest, RepliesAreDecodedAndReasoningRemovedInEitherFraming) {
  std::string longText = "feat(core): " + std::string(3000, 'x');
  const struct {
    const char* name;
    std::string response;
    std::string scopes;  // ScopesRaw: reasoning removed, trimmed
    std::string commit;  // CommitMessage: cleaned; empty when no header
  } cases[] = {
      {"full block", "<think>\nThe user wants a & b.\n</think>\n\nfeat(api): add login <b>", "feat(api): add login <b>",
       "feat(api): add login <b>"},
      {"empty block", "<think>\n\n</think>\n\n{\"core\":[\"src/\"]}\n", "{\"core\":[\"src/\"]}", ""},
      {"bare closing tag", "Reasoning first.\n</think>\n\nfix: y", "fix: y", "fix: y"},
      {"unclosed block", "fix: y\n<think>Reasoning cut off", "fix: y", "fix: y"},
      {"long reply", "  " + longText + "\n", longText, longText},
  };
  for (const Framing framing : {Framing::kContentLength, Framing::kChunked}) {
    server_.setFraming(framing);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (framing == Framing::kChunked ? " chunked" : " content-length"));
      server_.queueGenerate(GenerateReply::text(c.response));
      server_.queueGenerate(GenerateReply::text(c.response));
      EXPECT_EQ(errorOf(testing::scopesText(client(), "a\n", nullptr)), "ok: " + c.scopes);
      EXPECT_EQ(errorOf(testing::commitText(client(), "diff --git a/x b/x\n", "")), "ok: " + c.commit);
    }
  }
}

// --- proxies ----------------------------------------------------------------

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ClientTest, LoopbackNeverGoesThroughAProxyOtherHostsDo) {
  FakeOllama proxy;  // answers every proxied request with 404 text, and records it
  const std::string port = server_.url().substr(server_.url().rfind(':'));
  {
    const std::string dead = deadUrl();
    ScopedEnv http("http_proxy", dead);
    ScopedEnv all("ALL_PROXY", dead);
    for (const std::string host : {"http://127.0.0.1", "http://localhost"}) {
      SCOPED_TRACE(host);
      const OllamaModel ai(host + port, kModel, 120s);
      EXPECT_EQ(errorOf(readyDeclining(ai)), "ok");
      EXPECT_EQ(errorOf(testing::scopesText(ai, "a\n", nullptr)), "ok: chore: update files");
    }
  }
  {
    ScopedEnv http("http_proxy", proxy.url());
    const auto r = readyDeclining(OllamaModel("http://ollama.example.invalid:11434", kModel, 120s));
    EXPECT_EQ(errorOf(r),
              "the Ollama server at http://ollama.example.invalid:11434 gave an unexpected response — start it "
              "with 'ollama serve'");
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Host").value_or(""), "ollama.example.invalid:11434");
  }
}

}  // namespace
}  // namespace korvel::ai
