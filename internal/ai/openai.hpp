#pragma once
// A server that speaks the OpenAI-style API (/v1/models, /v1/chat/completions)
// behind the model interface: llama.cpp's server, vLLM, LM Studio. Such
// servers do not pull models; their window is fixed when they start, and some
// of them count tokens for us (/tokenize beside the API).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/ai/model.hpp"
#include "internal/ai/server_counter.hpp"
#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"

namespace korvel::ai {

/// The window used when neither the server nor the user gives one.
inline constexpr int kDefaultOpenAIWindow = 4096;

/// How the server's /tokenize is asked, once readiness has found it.
enum class TokenizeForm {
  kNone,      ///< no such endpoint: the fitting's estimate learns from usage.prompt_tokens
  kContent,   ///< {"content"} → "tokens": the text alone (llama.cpp)
  kMessages,  ///< {"model","messages"} → "count": the chat template included (vLLM)
};

/// The configured base URL as requests use it: trailing "/" removed, http://
/// when no scheme is given, and "/v1" appended unless the path already ends in it.
[[nodiscard]] std::string OpenAIBase(std::string_view url);

struct OpenAISettings {
  std::string url;    ///< as configured; see openAIBase
  std::string model;  ///< empty: the one model the server serves
  std::chrono::seconds timeout{120};
  std::string apiKey;          ///< empty: no Authorization header
  std::optional<int> context;  ///< the user's window, when the server says none
};

class OpenAIModel final : public Model, core::NonCopyable {
 public:
  /// No I/O.
  explicit OpenAIModel(OpenAISettings settings);
  ~OpenAIModel() override;

  /// Lists the served models (waiting while the server loads one), picks the
  /// model, and learns the window and how to count tokens.
  [[nodiscard]] core::Result<> EnsureReady(const ReadyHooks& hooks) override;
  /// `contextSize` is not sent: the server's window is its own.
  [[nodiscard]] core::Result<Generation> Generate(std::string_view prompt, int tokenLimit,
                                                  int contextSize) const override;
  [[nodiscard]] std::optional<int> RefusedPromptTokens(const core::Error& refusal) const override;
  [[nodiscard]] std::optional<int> Window() const override { return window_; }
  [[nodiscard]] const TokenCounter* Counter() const override;

  /// The base URL requests go to, credentials removed, for messages.
  [[nodiscard]] std::string shownUrl() const;
  /// The model in use (after EnsureReady when none was configured).
  [[nodiscard]] const std::string& model() const { return settings_.model; }
  [[nodiscard]] TokenizeForm tokenizeForm() const { return form_; }

 private:
  /// Where the window came from, which also tells the server family.
  enum class WindowFrom {
    kList,      ///< max_model_len in the model list (vLLM)
    kProps,     ///< /props (llama.cpp)
    kSettings,  ///< the user's setting or the default
  };

  /// Warns once when the key would travel in the clear.
  void warnPlainKey(const ReadyHooks& hooks);
  /// The model list, once the server has loaded its model or the timeout has passed.
  [[nodiscard]] core::Result<nlohmann::json> waitForList(const ReadyHooks& hooks) const;
  /// Picks the configured model from `list`, or the only one served; its listed window.
  [[nodiscard]] core::Result<std::optional<int>> chooseModel(const nlohmann::json& list, const ReadyHooks& hooks);
  WindowFrom learnWindow(const std::optional<int>& listed, const ReadyHooks& hooks);
  /// Finds the /tokenize form this server answers, trying the family's own first.
  void probeTokenizer(WindowFrom from);
  /// One /tokenize request in `form`; copies what it needs, so it may outlive a call and run on any thread.
  [[nodiscard]] ServerCounter::Tokenize tokenizer(TokenizeForm form) const;

  OpenAISettings settings_;
  std::string base_;  // ends in /v1
  std::string root_;  // base_ without /v1: /props and /tokenize live here
  std::optional<int> window_;
  TokenizeForm form_ = TokenizeForm::kNone;
  bool keyWarned_ = false;
  std::unique_ptr<ServerCounter> counter_;
};

}  // namespace korvel::ai
