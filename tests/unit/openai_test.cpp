// The OpenAI-style model against the fake server in each dialect: the exact
// requests, readiness (model choice, loading wait), the window and the
// server-side counts, and what every kind of failure says.

#include "internal/ai/openai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/messages.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "tests/support/fake_openai.hpp"

namespace korvel::ai {
namespace {

using namespace std::chrono_literals;
using testing::ChatReply;
using testing::Dialect;
using testing::FakeOpenAI;
using Clock = std::chrono::steady_clock;

// Records what readiness tells the user, one prefixed line per hook call in call order, so a test
// can compare the whole conversation at once; an empty list then proves that nothing was asked or
// said. The hooks capture this, so a Notes must stay where it is for as long as its hooks are in
// use.
struct Notes {
  std::vector<std::string> lines;
  [[nodiscard]] ReadyHooks hooks() {
    return ReadyHooks{
        .confirm =
            [this](const std::string& q) {
              lines.push_back("confirm: " + q);
              // Every question is answered yes, so a test is never stopped by a refusal; the
              // question itself still shows up in lines.
              return true;
            },
        .warn = [this](const std::string& t) { lines.push_back("warn: " + t); },
        .note = [this](const std::string& t) { lines.push_back("note: " + t); },
        .success = [this](const std::string& t) { lines.push_back("success: " + t); },
    };
  }
};

// Builds a model pointed at the fake server. An empty model name or key means none is set, and a
// missing context means no window was configured. The URL goes in without /v1, which is why the
// expected messages below add it.
OpenAIModel modelFor(const FakeOpenAI& server, std::string model = "", std::string key = "",
                     std::chrono::seconds timeout = 120s, std::optional<int> context = std::nullopt) {
  return OpenAIModel(OpenAISettings{server.url(), std::move(model), timeout, std::move(key), context});
}

// Turns a result into a string, so that one EXPECT_EQ covers both outcomes and a surprise failure
// prints its message. For a generation the success text follows "ok: ", so a reply can't be
// mistaken for an expected error.
std::string errorOf(const core::Result<>& r) { return r ? "ok" : r.error().message(); }
std::string errorOf(const core::Result<Generation>& r) { return r ? "ok: " + r->text : r.error().message(); }

// A text well past the length the counter asks the server about.
std::string bigText(int seed) {
  std::string text;
  // The size is the only stop condition, checked before each whole line is added, so the text
  // always ends in a newline and runs slightly past 2000 bytes: seed 0 gives 125 lines and 2015
  // bytes. Different seeds give different texts, which keeps a cached count from answering for a
  // new one.
  for (int i = 0; text.size() < 2000; ++i)
    text += "+line_" + std::to_string(seed) + "_" + std::to_string(i) + " (x);\n";
  return text;
}

TEST(OpenAIBase, V1IsAppendedUnlessThePathEndsInIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://gpu-box:8000", "http://gpu-box:8000/v1"},
      {"http://gpu-box:8000/", "http://gpu-box:8000/v1"},
      {"http://gpu-box:8000/v1", "http://gpu-box:8000/v1"},
      {"http://gpu-box:8000/v1//", "http://gpu-box:8000/v1"},
      {"http://proxy/llm", "http://proxy/llm/v1"},
      {"http://proxy/llm/v1", "http://proxy/llm/v1"},
      {"http://proxy/v10", "http://proxy/v10/v1"},
      {"http://v1", "http://v1/v1"},  // a host named v1 has no path
      {"gpu-box:8000", "http://gpu-box:8000/v1"},
      {"https://llm.example.com/v1/", "https://llm.example.com/v1"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(OpenAIBase(given), expected) << given;
}

TEST(OpenAIModel, ChatRequestIsOneUserMessageWithTheSamePromptAndNoWindow) {
  FakeOpenAI server(Dialect::kLlamaCpp);
  server.setApiKey("sekrit-123");
  // The second argument is the reasoning text, sent beside the content, to show that it stays out
  // of the commit message.
  server.queueChat(ChatReply::text("feat(api): add the handler", "The user wants a commit message..."));
  OpenAIModel model = modelFor(server, "qwen3-1.7b", "sekrit-123");
  Notes notes;
  // The streamed part runs only when the assertion fails, so a passing test calls EnsureReady
  // once; a failing one calls it again just to get the message.
  ASSERT_TRUE(model.EnsureReady(notes.hooks())) << errorOf(model.EnsureReady(notes.hooks()));

  // The quotes-free code line holds <, && and >, characters that some JSON writers escape. The
  // exact body comparison below would catch such a change to the prompt.
  const std::string diff =
      "diff --git a/src/api/h.go b/src/api/h.go\n--- a/src/api/h.go\n+++ b/src/api/h.go\n"
      "@@ -1 +1,2 @@\n package api\n+func H() { if a < b && c > d {} }\n";
  Fitting fitting(model);
  const auto message = CommitMessage(model, fitting, diff, "api");
  ASSERT_TRUE(message) << message.error().message();
  // reasoning_content is not the message.
  EXPECT_EQ(message->text, "feat(api): add the handler");

  const auto chats = server.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  const auto& r = chats[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  // dump() of a plain string gives it quoted and escaped, ready to be pasted into the expected
  // body as the content value.
  const std::string prompt = nlohmann::json(buildCommitPrompt(diff::Filter(diff), "api")).dump();
  // Compared as text, not as parsed JSON, so the order of the keys, the number formats and the
  // absence of any further field, such as a window size, are all part of the check.
  EXPECT_EQ(r.body, R"({"model":"qwen3-1.7b","messages":[{"role":"user","content":)" + prompt +
                        R"(}],"stream":false,"max_tokens":96,"temperature":0.2,"top_p":0.9})");
  // Every request carries the key, to this server.
  for (const auto& any : server.requests()) {
    EXPECT_EQ(any.header("Authorization").value_or("none"), "Bearer sekrit-123") << any.path;
  }
}

TEST(OpenAIModel, NoKeyMeansNoAuthorizationHeader) {
  FakeOpenAI server(Dialect::kVllm);
  OpenAIModel model = modelFor(server);
  Notes notes;
  ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
  ASSERT_TRUE(model.Generate("hello", 96, 8192));
  // Without this guard the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(server.requests().empty());
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("Authorization")) << r.path;
}

TEST(OpenAIModel, AKeyWithALineBreakIsNeverSent) {
  FakeOpenAI server(Dialect::kVllm);
  // Put into a header as it is, this key would end the Authorization line and start a second
  // header. The refusal has to come before the first request, which the empty request list
  // confirms, and the message names the variable without repeating the key.
  OpenAIModel model = modelFor(server, "", "sekrit\r\nX-Injected: 1");
  Notes notes;
  const std::string error = errorOf(model.EnsureReady(notes.hooks()));
  EXPECT_EQ(error, "GH_KORVEL_API_KEY holds a control character; it was not sent");
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAIModel, ModelChoice) {
  std::vector<std::string> twelve;
  // Twelve names, so that the message lists m1 to m10 and counts the other 2.
  for (int i = 1; i <= 12; ++i) twelve.push_back("m" + std::to_string(i));
  // Each fake server has its own address, so the expected texts carry PORT and the real address is
  // swapped for it before comparing.
  const std::string url = "http://127.0.0.1:PORT/v1";
  struct Case {
    const char* name;
    std::vector<std::string> served;
    std::string configured;
    std::string error;   // "ok" when ready
    std::string chosen;  // the model in use when ready
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"configured and served", {"a", "qwen3-1.7b"}, "qwen3-1.7b", "ok", "qwen3-1.7b", {}},
      {"one served, none set",
       {"Qwen/Qwen3-1.7B"},
       "",
       "ok",
       "Qwen/Qwen3-1.7B",
       {"note: Using Qwen/Qwen3-1.7B, the one model the server serves"}},
      {"missing: first ten, then the rest counted",
       twelve,
       "qwen3",
       "model qwen3 is not served by the model server at " + url +
           "; it serves m1, m2, m3, m4, m5, m6, m7, m8, m9, m10 and 2 more",
       "",
       {}},
      {"several, none set",
       {"a", "b"},
       "",
       "no model is set and the model server at " + url +
           " serves several: a, b — choose one with --model or GH_KORVEL_MODEL",
       "",
       {}},
      {"case matters",
       {"Qwen3"},
       "qwen3",
       "model qwen3 is not served by the model server at " + url + "; it serves Qwen3",
       "",
       {}},
      {"none served", {}, "", "the model server at " + url + " serves no model", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI server(Dialect::kVllm);
    server.setModels(c.served);
    OpenAIModel model = modelFor(server, c.configured);
    Notes notes;
    std::string error = errorOf(model.EnsureReady(notes.hooks()));
    // server.url() ends before /v1, so the replacement leaves that suffix in place. Only the first
    // occurrence is replaced, which is enough because each message names the address once.
    if (const auto at = error.find(server.url()); at != std::string::npos) {
      error.replace(at, server.url().size(), "http://127.0.0.1:PORT");
    }
    EXPECT_EQ(error, c.error);
    if (c.error == "ok") {
      EXPECT_EQ(model.model(), c.chosen);
    }
    // The full list is compared, so a confirm line, or a note where the model was configured by
    // name, would fail the case.
    EXPECT_EQ(notes.lines, c.notes);
    // No pull, no question: these servers serve what they were started with.
    EXPECT_EQ(server.requests("/v1/models").size(), 1u);
  }
}

TEST(OpenAIModel, LoadingModelIsWaitedForAboutOnceASecond) {
  FakeOpenAI server(Dialect::kLlamaCpp);
  // With a check about once a second, the ones near 0 s and 1 s still find the model loading and
  // the one near 2 s finds it ready. That makes about three list requests; the bounds of 2 to 4
  // allow for timing on a busy machine while still catching a tight polling loop.
  server.setLoading(1500ms);
  OpenAIModel model = modelFor(server);
  Notes notes;
  const auto start = Clock::now();
  ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  const auto lists = server.requests("/v1/models").size();
  EXPECT_GE(lists, 2u);
  EXPECT_LE(lists, 4u);
  // Only the first line is compared, because no model is configured here and picking the single
  // served one adds a note of its own.
  ASSERT_FALSE(notes.lines.empty());
  EXPECT_EQ(notes.lines.front(),
            "note: The model server at " + server.url() + "/v1 is loading the model — waiting up to 120 s");
  EXPECT_EQ(model.model(), "qwen3-1.7b");
}

TEST(OpenAIModel, LoadingGivesUpWhenTheTimeoutHasPassedInAll) {
  FakeOpenAI server(Dialect::kLlamaCpp);
  // Far longer than the 2 s timeout, so only the timeout can end the wait.
  server.setLoading(60s);
  OpenAIModel model = modelFor(server, "", "", 2s);
  Notes notes;
  const auto start = Clock::now();
  EXPECT_EQ(errorOf(model.EnsureReady(notes.hooks())),
            "the model server at " + server.url() + "/v1 was still loading the model after 2 s");
  const auto took = Clock::now() - start;
  // The lower bound shows that the model really was waited for, the upper one that the 2 s cover
  // the whole wait and don't start afresh with each request.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3500ms);
}

// Each case gives the window a different possible source. The server's 6000, the setting's 2048
// and the default 4096 all differ, so the result tells which source won; in the first two cases
// the server's figure beats a setting that is also present.
TEST(OpenAIModel, WindowComesFromTheServerElseTheSettingElse4096) {
  struct Case {
    const char* name;
    Dialect dialect;
    bool extras;
    std::optional<int> context;
    int window;
    TokenizeForm form;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"vLLM's max_model_len", Dialect::kVllm, true, 2048, 6000, TokenizeForm::kMessages, {}},
      {"llama.cpp's /props", Dialect::kLlamaCpp, true, 2048, 6000, TokenizeForm::kContent, {}},
      {"neither: the setting",
       Dialect::kPlain,
       true,
       2048,
       2048,
       TokenizeForm::kNone,
       {"note: The model server does not say its window: using 2048 tokens from GH_KORVEL_CONTEXT"}},
      {"neither: the default",
       Dialect::kPlain,
       true,
       std::nullopt,
       4096,
       TokenizeForm::kNone,
       {"note: The model server does not say its window: using 4096 tokens (set GH_KORVEL_CONTEXT to change it)"}},
      {"llama.cpp without /props or /tokenize",
       Dialect::kLlamaCpp,
       false,
       std::nullopt,
       4096,
       TokenizeForm::kNone,
       {"note: The model server does not say its window: using 4096 tokens (set GH_KORVEL_CONTEXT to change it)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI server(c.dialect);
    // Set for every dialect, including those that have no way to report it; there the 6000 must
    // not turn up.
    server.setWindow(6000);
    server.setTokenizeAndProps(c.extras);
    // The model is named so that no note about choosing one gets mixed into the window notes.
    OpenAIModel model = modelFor(server, "qwen3-1.7b", "", 120s, c.context);
    Notes notes;
    ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
    EXPECT_EQ(model.Window(), c.window);
    EXPECT_EQ(model.tokenizeForm(), c.form);
    // A counter exists exactly when a tokenize form was found. Callers must therefore expect a
    // null counter from servers that can't count.
    EXPECT_EQ(model.Counter() != nullptr, c.form != TokenizeForm::kNone);
    EXPECT_EQ(notes.lines, c.notes);
  }
}

TEST(OpenAIModel, CountsAreTheServersOwnTextAloneAndFewPerPrompt) {
  for (const Dialect dialect : {Dialect::kLlamaCpp, Dialect::kVllm}) {
    SCOPED_TRACE(dialect == Dialect::kVllm ? "vLLM" : "llama.cpp");
    FakeOpenAI server(dialect);
    OpenAIModel model = modelFor(server);
    Notes notes;
    ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
    const TokenCounter* counter = model.Counter();
    ASSERT_NE(counter, nullptr);
    // Readiness may itself call /tokenize while finding out the form, so later request counts are
    // taken relative to this number.
    const std::size_t probes = server.requests("/tokenize").size();

    // The template's tokens are not the text's, whichever form counted it.
    const std::string text = bigText(0);
    EXPECT_EQ(counter->Count(text), FakeOpenAI::tokens(text));
    EXPECT_EQ(counter->Count(text), FakeOpenAI::tokens(text));  // asked once
    // Two counts of the same text cost one request: the second is answered from memory.
    EXPECT_EQ(server.requests("/tokenize").size(), probes + 1);

    // Short pieces and anything past the allowance come from the measured ratio, near the truth.
    for (int i = 1; i < 30; ++i) {
      const std::string other = bigText(i);
      const double counted = static_cast<double>(counter->Count(other));
      EXPECT_NEAR(counted, static_cast<double>(FakeOpenAI::tokens(other)), 0.1 * counted) << i;
    }
    const std::string line = "+int x = a < b;\n";
    EXPECT_GT(counter->Count(line), 0u);
    // An exact match: the large texts used up the whole allowance, and neither the estimates nor
    // the short line went beyond it.
    EXPECT_EQ(server.requests("/tokenize").size(), probes + kCountRequestsPerPrompt);

    // A generation starts the next prompt's allowance.
    ASSERT_TRUE(model.Generate("hello", 96, 8192));
    (void)counter->Count(bigText(100));
    EXPECT_EQ(server.requests("/tokenize").size(), probes + kCountRequestsPerPrompt + 1);
  }
}

TEST(OpenAIModel, FittingAPromptAsksOnlyForPromptSizedTexts) {
  FakeOpenAI server(Dialect::kLlamaCpp);
  OpenAIModel model = modelFor(server);
  Notes notes;
  ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
  const TokenCounter& counter = *model.Counter();
  const std::size_t probes = server.requests("/tokenize").size();

  // As a fitting stage counts: the whole prompt, every section and line, then shorter candidates.
  std::vector<std::string> sections;
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    // Each section is a little over 2000 bytes, so the whole comes to about 80 KB. That size gap
    // is what separates prompt-sized texts from their parts.
    sections.push_back("diff --git a/f" + std::to_string(i) + " b/f" + std::to_string(i) + "\n" + bigText(i));
    whole += sections.back();
  }
  // The whole prompt goes first and must be the server's exact count.
  EXPECT_EQ(counter.Count(whole), FakeOpenAI::tokens(whole));
  std::size_t summed = 0;
  for (const auto& section : sections) {
    std::size_t start = 0;
    // Walks the section line by line. The piece passed to Count leaves out the newline, and the
    // added 1 accounts for it; since every section ends in a newline, no last line is missed.
    for (std::size_t end; (end = section.find('\n', start)) != std::string::npos; start = end + 1) {
      summed += counter.Count(std::string_view(section).substr(start, end - start)) + 1;
    }
    (void)counter.Count(section);
  }
  // Many small estimates add up, rounding included, so the sum is allowed 15 percent, more than a
  // single large text is.
  EXPECT_NEAR(static_cast<double>(summed), static_cast<double>(FakeOpenAI::tokens(whole)),
              0.15 * static_cast<double>(summed));
  std::string candidate = whole;
  for (int round = 0; round < 12; ++round) {
    // Each round cuts the candidate to nine tenths, so after 12 rounds about 28 percent of the
    // prompt is left, much as repeated fitting attempts would shrink it.
    candidate.resize(candidate.size() * 9 / 10);
    (void)counter.Count(candidate);
  }
  EXPECT_LE(server.requests("/tokenize").size() - probes, static_cast<std::size_t>(kCountRequestsPerPrompt));
  // The first shorter candidates were the server's own counts.
  const std::string first = whole.substr(0, whole.size() * 9 / 10);
  // These are the same bytes as the candidate of the first round, so the count made then is
  // reused. Its exact match shows that the hundreds of lines and the 40 sections counted before it
  // had not used up the allowance.
  EXPECT_EQ(counter.Count(first), FakeOpenAI::tokens(first));
}

TEST(OpenAIModel, PromptTokensComeFromUsage) {
  // This dialect offers no counter, so the number can only come from the reply's usage.
  FakeOpenAI server(Dialect::kPlain);
  OpenAIModel model = modelFor(server);
  Notes notes;
  ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
  const auto reply = model.Generate("count me please", 96, 8192);
  ASSERT_TRUE(reply) << reply.error().message();
  // Usage covers the prompt as the server saw it, chat template included, whereas Counter()
  // reports the text alone.
  EXPECT_EQ(reply->promptTokens, static_cast<int>(FakeOpenAI::tokens("count me please") + FakeOpenAI::kTemplateTokens));
}

TEST(OpenAIModel, OverLongPromptsAreRecognisedInBothDialects) {
  for (const Dialect dialect : {Dialect::kLlamaCpp, Dialect::kVllm}) {
    SCOPED_TRACE(dialect == Dialect::kVllm ? "vLLM" : "llama.cpp");
    FakeOpenAI server(dialect);
    // The text of about 2000 bytes goes well past 200 tokens. The 8192 handed to Generate is the
    // caller's idea of the window and doesn't keep the server from refusing.
    server.setWindow(200);
    OpenAIModel model = modelFor(server);
    Notes notes;
    ASSERT_EQ(errorOf(model.EnsureReady(notes.hooks())), "ok");
    const auto reply = model.Generate(bigText(0), 96, 8192);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(ErrContextOverflow)) << reply.error().message();
    // Exactly one refusal: Generate reports the overflow and leaves any retry to its caller.
    EXPECT_EQ(server.refusedAsTooLong(), 1);
    const std::string expected = dialect == Dialect::kVllm ? "This model's maximum context length is 200 tokens"
                                                           : "exceeds the available context size (200 tokens)";
    EXPECT_NE(reply.error().message().find(expected), std::string::npos) << reply.error().message();
    // The server's own count of the refused prompt, for the retry's ratio.
    EXPECT_EQ(model.RefusedPromptTokens(reply.error()),
              static_cast<int>(FakeOpenAI::tokens(bigText(0)) + FakeOpenAI::kTemplateTokens));
  }
}

TEST(OpenAIModel, FailedGenerationsSayWhat) {
  // Holds an escape, a carriage return, a line feed and a bell. Each becomes one space in the
  // message, so the line break shows as two spaces and the bell as a trailing one, and a server's
  // text can't steer the terminal.
  const std::string controls = "bad\x1b[31m red\r\nline\x07";
  const std::string longText(2000, 'x');
  struct Case {
    const char* name;
    Dialect dialect;
    std::string key;
    std::string serverKey;
    std::string model;
    // Without a queued reply the fake server answers by its own rules, from the key and the model
    // name it was sent.
    std::optional<ChatReply> reply;
    std::string error;  // with URL for the server's base URL
  };
  // The same 401 reads differently depending on whether a key was sent, while a 403 always counts
  // as a refused key. The oversized reply has 1100 KiB of content, just above the 1 MiB cap, and
  // the long message is cut to 300 characters plus an ellipsis.
  const Case cases[] = {
      {"401 without a key", Dialect::kVllm, "", "team", "qwen3-1.7b", std::nullopt,
       "the model server at URL wants a key (HTTP 401): GH_KORVEL_API_KEY is not set"},
      {"401 with a wrong key", Dialect::kVllm, "wrong", "team", "qwen3-1.7b", std::nullopt,
       "the model server at URL refused the key (HTTP 401): GH_KORVEL_API_KEY is wrong"},
      {"403", Dialect::kLlamaCpp, "k", "", "qwen3-1.7b", ChatReply::error(403, "forbidden", "permission_error"),
       "the model server at URL refused the key (HTTP 403): GH_KORVEL_API_KEY is wrong"},
      {"404 names the model", Dialect::kVllm, "", "", "gone", std::nullopt,
       "the model server at URL does not serve the model gone: The model `gone` does not exist."},
      {"500 in the OpenAI shape, shown inert", Dialect::kLlamaCpp, "", "", "qwen3-1.7b",
       ChatReply::error(500, controls, "server_error"),
       "the model server at URL answered HTTP 500: bad [31m red  line "},
      {"a long message is cut", Dialect::kLlamaCpp, "", "", "qwen3-1.7b",
       ChatReply::error(500, longText, "server_error"),
       "the model server at URL answered HTTP 500: " + std::string(300, 'x') + "…"},
      {"a body that is not JSON", Dialect::kPlain, "", "", "qwen3-1.7b",
       ChatReply::raw(502, "<html>Bad Gateway</html>", "text/html"),
       "the model server at URL returned unexpected payload (HTTP 502)"},
      {"a reply past the cap", Dialect::kPlain, "", "", "qwen3-1.7b", ChatReply::text(std::string(1100 * 1024, 'x')),
       "the model server at URL sent a reply too large (over 1 MiB)"},
      {"200 without choices", Dialect::kPlain, "", "", "qwen3-1.7b", ChatReply::raw(200, R"({"object":"chat"})"),
       "the model server at URL sent a reply that is not a chat completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI server(c.dialect);
    // Queued before readiness runs, yet still there for Generate, since readiness asks for the
    // model list and not for a chat.
    if (c.reply) server.queueChat(*c.reply);
    server.setApiKey(c.serverKey);
    // Readiness with the right key (or none), so that only the generation fails.
    OpenAIModel ready = modelFor(server, "qwen3-1.7b", c.serverKey);
    Notes notes;
    ASSERT_EQ(errorOf(ready.EnsureReady(notes.hooks())), "ok");
    // A second model with the case's own key and name, used without EnsureReady: a wrong key or
    // the unknown model "gone" would already have failed there, and the generation's message would
    // never be seen.
    OpenAIModel model = modelFor(server, c.model, c.key);
    std::string error = errorOf(model.Generate("hello", 96, 8192));
    const std::string base = server.url() + "/v1";
    // Swaps the base URL, /v1 included, for the word the table uses, as the port isn't known in
    // advance.
    if (const auto at = error.find(base); at != std::string::npos) error.replace(at, base.size(), "URL");
    EXPECT_EQ(error, c.error);
  }
}

TEST(OpenAIModel, ReadinessFailuresSayWhat) {
  struct Case {
    const char* name;
    std::optional<ChatReply> models;
    std::string serverKey;
    std::string error;
  };
  // A page that isn't JSON gets a different message by status: with 200 the model list is called
  // unexpected, with 404 the HTTP status is given.
  const Case cases[] = {
      {"401", std::nullopt, "team", "the model server at URL wants a key (HTTP 401): GH_KORVEL_API_KEY is not set"},
      {"500", ChatReply::error(500, "out of memory", "server_error"), "",
       "the model server at URL answered HTTP 500: out of memory"},
      {"not JSON", ChatReply::raw(200, "<html>hi</html>", "text/html"), "",
       "the model server at URL gave an unexpected response to the model list"},
      {"a 404 page", ChatReply::raw(404, "Not Found"), "",
       "the model server at URL returned unexpected payload (HTTP 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI server(Dialect::kLlamaCpp);
    // An empty optional leaves the normal list in place, so in the 401 case it is the server's key
    // alone that causes the failure.
    server.setModelsReply(c.models);
    server.setApiKey(c.serverKey);
    OpenAIModel model = modelFor(server);
    Notes notes;
    std::string error = errorOf(model.EnsureReady(notes.hooks()));
    const std::string base = server.url() + "/v1";
    if (const auto at = error.find(base); at != std::string::npos) error.replace(at, base.size(), "URL");
    EXPECT_EQ(error, c.error);
  }
}

TEST(OpenAIModel, UnreachableServerNamesTheUrlAndSaysToStartIt) {
  std::string url;
  {
    // The server lives only inside this block. Once it is destroyed the URL is well formed but
    // nobody listens there, which gives a refused connection without guessing at a free port.
    FakeOpenAI gone(Dialect::kPlain);
    url = gone.url();
  }
  // The extra slash checks that the message shows the normalised address, with a single /v1.
  OpenAIModel model(OpenAISettings{url + "/", "m", 120s, "sekrit-123", std::nullopt});
  Notes notes;
  const std::string error = errorOf(model.EnsureReady(notes.hooks()));
  EXPECT_EQ(error, "the model server is not reachable at " + url +
                       "/v1 — start it, or set GH_KORVEL_OPENAI_URL to its address");
  EXPECT_EQ(error.find("sekrit"), std::string::npos);
  // Generate was not preceded by a successful readiness check, and still reports the failure as an
  // error of the same kind.
  EXPECT_TRUE(model.Generate("x", 96, 8192).error().Is(ErrModelRequest));
}

// The failures Ollama words for itself read the same here, with this server's name.
TEST(OpenAIModel, TlsAndSchemeFailuresSayWhatWentWrong) {
  FakeOpenAI server(Dialect::kPlain);
  // Host and port without the scheme, so that each case can put its own in front. The server
  // behind it is running, which rules out an unreachable address as the cause.
  const std::string live = server.url().substr(std::string("http://").size());
  const struct {
    const char* name;
    std::string url;
    std::string error;  // the whole message, or its start when it ends in libcurl's reason
    bool prefix;
  } cases[] = {
      {"TLS to a plain server", "https://" + live,
       "the TLS connection to the model server at https://" + live + "/v1 failed: ", true},
      {"unsupported scheme", "ftp://" + live,
       "the model server URL ftp://" + live + "/v1 has an unsupported scheme — use http:// or https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIModel model(OpenAISettings{c.url, "m", 120s, "", std::nullopt});
    Notes notes;
    const auto ready = model.EnsureReady(notes.hooks());
    ASSERT_FALSE(ready);
    EXPECT_TRUE(ready.error().Is(ErrModelRequest));
    const std::string got = ready.error().message();
    if (c.prefix) {
      // rfind with position 0 can match only at the start, so this is a "starts with" check. The
      // rest of the message is libcurl's wording, which differs between builds, so it is only
      // required to be there.
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
      EXPECT_GT(got.size(), c.error.size()) << "libcurl's reason is missing: " << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
    // The same start is expected from Generate; a success would begin with "ok" and fail the
    // check.
    EXPECT_EQ(errorOf(model.Generate("x", 96, 8192)).rfind(c.error, 0), 0u);
  }
  EXPECT_TRUE(server.requests().empty()) << "neither TLS nor ftp reaches the plain server as a request";
}

// Fed by a plain function, so the allowance and the failure path need no server.
TEST(ServerCounter, AsksLittleTakesTheTemplateOffAndStopsAskingAfterAFailure) {
  // Holds the size of each text the counter really asked about. It and fail are captured by
  // reference, so the test can read and switch them while the counter is in use, and both must
  // outlive it.
  std::vector<std::size_t> asked;
  bool fail = false;
  const ServerCounter counter(
      [&](std::string_view text) -> std::optional<std::size_t> {
        asked.push_back(text.size());
        if (fail) return std::nullopt;
        // For 1000 bytes this answers 507; the counter takes off the 7 it was given and reports
        // 500, which also sets the ratio of 2 bytes per token used for later estimates.
        return text.size() / 2 + 7;  // 7: the template around every text
      },
      7);
  const std::string big(1000, 'x');
  EXPECT_EQ(counter.Count(big), 500u);
  EXPECT_EQ(counter.Count(big), 500u);    // from the cache
  EXPECT_EQ(counter.Count("short"), 3u);  // 5 bytes at the measured 2 bytes per token, rounded up
  // Three counts, one request: the repeat came from the cache and the short text from the ratio.
  EXPECT_EQ(asked, std::vector<std::size_t>{1000});

  fail = true;
  const std::string other(2000, 'y');
  EXPECT_EQ(counter.Count(other), 1000u);  // the failed request falls back to the ratio
  // Renews the allowance, as a generation does, so that only the remembered failure can explain
  // why the next text isn't asked about.
  counter.nextPrompt();
  // 3000 bytes at 2 bytes per token; its size must be absent from asked, whereas the 2000 is there
  // because that request was made and failed.
  EXPECT_EQ(counter.Count(std::string(3000, 'z')), 1500u);
  EXPECT_EQ(asked, (std::vector<std::size_t>{1000, 2000})) << "a server that failed once is not asked again";
}

TEST(OpenAIModel, RedirectsAreNotFollowedWithTheKey) {
  FakeOpenAI elsewhere(Dialect::kVllm);
  FakeOpenAI server(Dialect::kVllm);
  // Another host name for the same machine: a different host to libcurl.
  std::string other = elsewhere.url();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  server.setRedirect(other);
  OpenAIModel model = modelFor(server, "", "sekrit-123");
  Notes notes;
  EXPECT_EQ(errorOf(model.EnsureReady(notes.hooks())),
            "the model server at " + server.url() +
                "/v1 answered with a redirect (HTTP 307), which is not followed: set the server's own address");
  // Generation makes its own request and must refuse the redirect by itself, whatever readiness
  // found.
  EXPECT_EQ(errorOf(model.Generate("x", 96, 8192)),
            "the model server at " + server.url() +
                "/v1 answered with a redirect (HTTP 307), which is not followed: set the server's own address");
  EXPECT_TRUE(elsewhere.requests().empty());
  // One request for each of the two calls, so a redirect isn't retried either.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace korvel::ai
