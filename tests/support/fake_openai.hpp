#pragma once
// A local stand-in for an OpenAI-style model server, in the dialect of one of
// the servers users run: llama.cpp's (/props, /tokenize with "content", the
// exceed_context_size_error refusal), vLLM's (max_model_len in the model list,
// /tokenize with "messages" and "count", the "maximum context length" refusal)
// or a plain one with neither (as LM Studio). Listens on 127.0.0.1.
//
//   FakeOpenAI server(Dialect::kVllm);
//   server.setApiKey("team-key");
//   sandbox.extra()["GH_KORVEL_API"] = "openai";
//   sandbox.extra()["GH_KORVEL_OPENAI_URL"] = server.url();
//   ... run the binary ...
//   EXPECT_EQ(server.requests("/v1/chat/completions").size(), 1u);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_ollama.hpp"

namespace httplib {
class Server;
}

namespace korvel::testing {

enum class Dialect {
  kLlamaCpp,  ///< one model, /props, /tokenize {"content"} → "tokens"
  kVllm,      ///< max_model_len, /tokenize {"model","messages"} → "count", unknown models refused
  kPlain,     ///< only /v1/models and /v1/chat/completions
};

/// One scripted reply to POST /v1/chat/completions.
struct ChatReply {
  std::string content;    ///< choices[0].message.content of a 200 reply
  std::string reasoning;  ///< choices[0].message.reasoning_content when not empty
  int status = 200;
  std::optional<std::string> rawBody;  ///< sent verbatim instead of any JSON
  std::string contentType = "application/json; charset=utf-8";
  /// content is null instead of a string.
  bool nullContent = false;
  /// Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  /// Cut off or trickling on the wire.
  ReplyShape shape;

  [[nodiscard]] static ChatReply text(std::string content, std::string reasoning = "");
  /// `status` with {"error":{"code":status,"message":message,"type":type}}.
  [[nodiscard]] static ChatReply error(int status, std::string message, std::string type);
  [[nodiscard]] static ChatReply raw(int status, std::string body, std::string contentType = "text/plain");
};

/// What the chat callback sees of a request.
struct ChatRequest {
  std::string model;
  std::string prompt;  ///< the first message's content
  nlohmann::json body;
};

class FakeOpenAI {
 public:
  explicit FakeOpenAI(Dialect dialect);
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  /// "http://127.0.0.1:PORT", without /v1.
  [[nodiscard]] std::string url() const;

  /// The ids /v1/models lists (default: one, "qwen3-1.7b").
  void setModels(std::vector<std::string> ids);
  /// The window: /props' n_ctx or max_model_len, and where prompts are refused (default 8192).
  void setWindow(int tokens);
  /// Every request must carry "Authorization: Bearer key" (empty: none needed).
  void setApiKey(std::string key);
  /// Every request answers 503 "Loading model" for this long from now.
  void setLoading(std::chrono::milliseconds period);
  /// Replaces the /v1/models reply verbatim (clears with std::nullopt).
  void setModelsReply(std::optional<ChatReply> reply);
  /// Every request answers 307 to `base` + its path (empty: off).
  void setRedirect(std::string base);
  /// Turns /tokenize and /props off, as a server without them.
  void setTokenizeAndProps(bool on);
  /// /tokenize answers this share of the true count, as a tokenizer that
  /// differs from the one generation uses (default 1).
  void setTokenizeShare(double share);
  /// /tokenize answers `body` verbatim (200) for any text but the empty one
  /// readiness probes with, as a server whose reply has another shape (empty: off).
  void setTokenizeBody(std::string body);

  /// Replies used in order, one per chat request, before the callback.
  void queueChat(ChatReply reply);
  /// Answers chat requests once the queue is empty (default: "chore: update files").
  void onChat(std::function<ChatReply(const ChatRequest&)> handler);

  /// The fake's own tokenizer: denser than four bytes a token on code.
  [[nodiscard]] static std::size_t tokens(std::string_view text);
  /// Tokens the chat template adds around one user message.
  static constexpr std::size_t kTemplateTokens = 9;

  /// Chat requests refused as longer than the window so far.
  [[nodiscard]] int refusedAsTooLong() const;
  /// The largest prompt a chat request carried, in the fake's tokens (template included).
  [[nodiscard]] std::size_t largestPrompt() const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view path) const;

 private:
  struct Routes;

  Dialect dialect_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<std::string> models_{"qwen3-1.7b"};
  int window_ = 8192;
  std::string key_;
  std::chrono::steady_clock::time_point loadingUntil_{};
  std::optional<ChatReply> modelsReply_;
  std::string redirect_;
  bool extras_ = true;
  double tokenizeShare_ = 1.0;
  std::string tokenizeBody_;
  std::deque<ChatReply> queue_;
  std::function<ChatReply(const ChatRequest&)> handler_;
  int refused_ = 0;
  std::size_t largest_ = 0;
  std::vector<RecordedRequest> requests_;
};

}  // namespace korvel::testing
