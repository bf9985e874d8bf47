// How a failed generation reads, for both server kinds: no answer in time, a
// reply that trickles past the timeout, a connection cut mid-reply, a reply
// without text; and which of them mean the server is gone (ErrModelRequest).
// Also the key: never in a shown server text, and the warning when it would
// travel in the clear.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/ai/fitting.hpp"
#include "internal/ai/http.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/ollama.hpp"
#include "internal/ai/openai.hpp"
#include "internal/ai/server_counter.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_openai.hpp"

namespace korvel::ai {
namespace {

using namespace std::chrono_literals;
using testing::ChatReply;
using testing::Dialect;
using testing::FakeOllama;
using testing::FakeOpenAI;
using testing::GenerateReply;
using testing::ReplyShape;

// The ways in which a fake server can spoil its reply. kNull makes a difference only in viaOpenAI,
// which sends a null content for it.
enum class Wire { kLate, kTrickle, kCut, kEmpty, kNull };

struct Outcome {
  std::string message;
  bool gone = false;  // ErrModelRequest
};

// A success gets the prefix "ok: ", so a generation that should have failed shows up in the
// comparison with the text it returned.
Outcome outcomeOf(const core::Result<Generation>& r) {
  if (r) return {"ok: " + r->text, false};
  return {r.error().message(), r.error().Is(ErrModelRequest)};
}

// Covers only the faults in how the bytes are sent. Late, empty and null replies keep the default
// shape, as the callers set those up themselves.
ReplyShape shapeOf(Wire wire) {
  ReplyShape shape;
  // 40 ms is far below the callers' timeout of 1 s, so a limit on silence alone would not end such
  // a reply.
  if (wire == Wire::kTrickle) shape.trickle = 40ms;
  if (wire == Wire::kCut) shape.cutAfter = 20;
  return shape;
}

Outcome viaOllama(Wire wire) {
  FakeOllama server;
  GenerateReply reply = GenerateReply::text(wire == Wire::kEmpty ? "" : "feat: x");
  // 2.5 s is well past the model's timeout of 1 s, so the client gives up first.
  if (wire == Wire::kLate) reply = std::move(reply).after(2500ms);
  // Set after the delay, because the line above may replace the whole reply.
  reply.shape = shapeOf(wire);
  server.queueGenerate(reply);
  const OllamaModel model(server.url(), "qwen3.5:2b", 1s);
  Outcome out = outcomeOf(model.Generate("p", 96, 8192));
  // The fake's address is known only at run time, so it becomes "URL" and the table can hold fixed
  // texts.
  const std::string url = server.url();
  if (const auto at = out.message.find(url); at != std::string::npos) out.message.replace(at, url.size(), "URL");
  return out;
}

Outcome viaOpenAI(Wire wire) {
  FakeOpenAI server(Dialect::kPlain);
  ChatReply reply = ChatReply::text(wire == Wire::kEmpty ? "" : "feat: x");
  // A null content is a different reply from an empty string, yet both must end in the same
  // message.
  reply.nullContent = wire == Wire::kNull;
  if (wire == Wire::kLate) reply.delay = 2500ms;
  reply.shape = shapeOf(wire);
  server.queueChat(reply);
  OpenAIModel model(OpenAISettings{server.url(), "qwen3-1.7b", 1s, "", std::nullopt});
  Outcome out = outcomeOf(model.Generate("p", 96, 8192));
  // The settings get the address without "/v1" but the messages show it with it, so the part is
  // added before the search.
  const std::string url = server.url() + "/v1";
  if (const auto at = out.message.find(url); at != std::string::npos) out.message.replace(at, url.size(), "URL");
  return out;
}

// Runs the same faults against both kinds of server. Late, trickling and cut replies count as the
// server being gone. A reply without text does not, because the server did answer.
TEST(ModelFailure, EachWayAGenerationFailsIsSaidInItsOwnWords) {
  const std::string late = "the model did not answer within 1 s — raise GH_KORVEL_TIMEOUT";
  const std::string trickle = "the model's reply was still coming in after 1 s — raise GH_KORVEL_TIMEOUT";
  const struct {
    const char* name;
    Wire wire;
    bool openai;
    Outcome expected;
  } cases[] = {
      {"ollama late", Wire::kLate, false, {late, true}},
      {"openai late", Wire::kLate, true, {late, true}},
      {"ollama trickle", Wire::kTrickle, false, {trickle, true}},
      {"openai trickle", Wire::kTrickle, true, {trickle, true}},
      {"ollama cut",
       Wire::kCut,
       false,
       {"the connection to the Ollama server at URL was cut in the middle of the reply", true}},
      {"openai cut",
       Wire::kCut,
       true,
       {"the connection to the model server at URL was cut in the middle of the reply", true}},
      {"ollama empty", Wire::kEmpty, false, {"the Ollama server sent a reply without text", false}},
      {"openai empty", Wire::kEmpty, true, {"the model server at URL sent a reply without text", false}},
      {"openai null", Wire::kNull, true, {"the model server at URL sent a reply without text", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time includes starting and stopping the fake server, so the bound of 4 s leaves room
    // above the timeout of 1 s.
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = c.openai ? viaOpenAI(c.wire) : viaOllama(c.wire);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.gone, c.expected.gone);
    // The timeout holds for a trickling reply as for a silent one.
    if (c.wire == Wire::kTrickle) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
  }
}

// A server may repeat the request's key in its error text. The rows put it after "Bearer", twice
// in one text, and at the end of a long one.
TEST(ModelFailure, TheKeyIsMaskedInEveryServerTextShown) {
  const std::string key = "sk-team-7f3a9c2e4b";
  // In the last row the key begins after 290 characters. It has to be masked before any
  // shortening, since a key cut in two would no longer match and its start would be shown.
  const struct {
    const char* name;
    ChatReply reply;
    std::string expected;
  } cases[] = {
      {"400", ChatReply::error(400, "bad header Bearer " + key, "invalid_request_error"),
       "the model server at URL answered HTTP 400: bad header Bearer ***"},
      {"404", ChatReply::error(404, "no route for " + key + " / " + key, "NotFound"),
       "the model server at URL does not serve the model qwen3-1.7b: no route for *** / ***"},
      {"500", ChatReply::error(500, std::string(290, 'x') + key, "server_error"),
       "the model server at URL answered HTTP 500: " + std::string(290, 'x') + "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI server(Dialect::kPlain);
    server.setApiKey(key);
    server.queueChat(c.reply);
    OpenAIModel model(OpenAISettings{server.url(), "qwen3-1.7b", 10s, key, std::nullopt});
    std::string message = outcomeOf(model.Generate("p", 96, 8192)).message;
    // Looks for the first 8 characters rather than the whole key, so a partly shown key fails too.
    EXPECT_EQ(message.find(key.substr(0, 8)), std::string::npos) << message;
    const std::string url = server.url() + "/v1";
    if (const auto at = message.find(url); at != std::string::npos) message.replace(at, url.size(), "URL");
    EXPECT_EQ(message, c.expected);
  }
}

// A loopback host keeps the key private even with a proxy set, and so does https. Plain http to
// another host does not, and the result then tells whether a proxy is on the way.
TEST(ModelFailure, AKeyTravelsInTheClearOnlyOverHttpToAnotherHost) {
  using http::KeyPath;
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> proxied{{"http_proxy", "http://proxy.lan:3128"}};
  const std::map<std::string, std::string> all{{"ALL_PROXY", "http://proxy.lan:3128"}};
  // libcurl ignores the upper-case HTTP_PROXY, and an https URL is tunnelled.
  const std::map<std::string, std::string> ignored{{"HTTP_PROXY", "http://proxy.lan:3128"},
                                                   {"HTTPS_PROXY", "http://proxy.lan:3128"}};
  const struct {
    std::string url;
    const std::map<std::string, std::string>* env;
    KeyPath expected;
  } cases[] = {
      {"http://127.0.0.1:8000/v1", &none, KeyPath::kPrivate},
      {"http://localhost:8000/v1", &proxied, KeyPath::kPrivate},
      {"http://[::1]:8000/v1", &all, KeyPath::kPrivate},
      {"https://gpu-box:8000/v1", &proxied, KeyPath::kPrivate},
      {"HTTPS://gpu-box/v1", &none, KeyPath::kPrivate},
      {"http://gpu-box:8000/v1", &none, KeyPath::kPlainUrl},
      {"http://10.0.0.7:8000/v1", &ignored, KeyPath::kPlainUrl},
      {"HTTP://gpu-box/v1", &none, KeyPath::kPlainUrl},
      {"http://gpu-box:8000/v1", &proxied, KeyPath::kPlainProxy},
      {"http://gpu-box:8000/v1", &all, KeyPath::kPlainProxy},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so no real variable is read or changed. A name that
    // is not set gives an empty string.
    const auto env = [&c](const char* name) {
      const auto it = c.env->find(name);
      return it == c.env->end() ? std::string() : it->second;
    };
    EXPECT_EQ(http::KeyPathOf(c.url, env), c.expected) << c.url;
  }
}

// A bad count must not stop the commit message: both requests succeed, and the note goes with the
// first alone.
TEST(ModelFailure, ATokenizeReplyOfTheWrongShapeFallsBackToTheEstimateSayingSoOnce) {
  constexpr std::string_view kNote =
      "The server's tokenizer gave no usable count: token counts are estimated from here on";
  const struct {
    Dialect dialect;
    std::string body;
  } cases[] = {
      {Dialect::kLlamaCpp, R"({"tokens":"1 2 3"})"},
      {Dialect::kLlamaCpp, R"({"tokens":null})"},
      {Dialect::kLlamaCpp, R"([1,2,3])"},
      {Dialect::kVllm, R"({"count":"12"})"},
      {Dialect::kVllm, R"({"count":null})"},
      {Dialect::kVllm, R"({"count":-4})"},
  };
  const std::string diff = "diff --git a/x.go b/x.go\n@@ -1 +1 @@\n-a\n+" + std::string(2000, 'b') + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeOpenAI server(c.dialect);
    OpenAIModel model(OpenAISettings{server.url(), "qwen3-1.7b", 10s, "", std::nullopt});
    // Must come before the bad body is set: the model settles on a tokenize form while the server
    // still answers properly. Without a form the fallback would not be reached.
    ASSERT_TRUE(model.EnsureReady({}));
    ASSERT_NE(model.tokenizeForm(), TokenizeForm::kNone);
    server.setTokenizeBody(c.body);
    // Shared by both requests, as is the model, so the second one can show that the note is not
    // repeated.
    Fitting fitting(model);
    const auto first = CommitMessage(model, fitting, diff, "");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::count(first->before.begin(), first->before.end(), kNote), 1);
    // The added line makes this a new text, so a count kept from the first request would not fit
    // it.
    const auto second = CommitMessage(model, fitting, diff + "+c\n", "");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(std::count(second->before.begin(), second->before.end(), kNote), 0);
  }
}

// Checks the counter without a server: the function passed in plays the server and fails from its
// second call on.
TEST(ModelFailure, ACounterWhoseServerStopsCountingSaysSoOnce) {
  int calls = 0;
  // The first reply has a count, later ones the wrong shape (read as no count).
  const ServerCounter counter(
      [&calls](std::string_view text) -> std::optional<std::size_t> {
        // One token for 4 bytes, which is the ratio the later estimates rest on.
        if (calls++ == 0) return text.size() / 4;
        return std::nullopt;
      },
      0);
  EXPECT_EQ(counter.TakeNote(), std::nullopt);
  // 4000 / 4 = 1000, counted by the server, so there is nothing to note yet.
  EXPECT_EQ(counter.Count(std::string(4000, 'a')), 1000u);
  EXPECT_EQ(counter.TakeNote(), std::nullopt);
  // Estimated from the measured ratio once the server fails.
  EXPECT_EQ(counter.Count(std::string(8000, 'b')), 2000u);
  // Taking the note also clears it.
  EXPECT_EQ(counter.TakeNote(), "The server's tokenizer gave no usable count: token counts are estimated from here on");
  counter.nextPrompt();
  // After nextPrompt the learned ratio still holds, 6000 / 4 = 1500, and the note does not come
  // back.
  EXPECT_EQ(counter.Count(std::string(6000, 'c')), 1500u);
  EXPECT_EQ(counter.TakeNote(), std::nullopt);
}

}  // namespace
}  // namespace korvel::ai
