#include "internal/ai/openai.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/http.hpp"
#include "internal/ai/request.hpp"

namespace korvel::ai {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr long kReadyLimitMs = 5000;
constexpr std::string_view kServer = "model server";
// Server texts in our messages are cut to this many bytes.
constexpr std::size_t kShownBytes = 300;
// The list of served models in an error names this many, then "and N more".
constexpr std::size_t kListedModels = 10;
constexpr auto kLoadingPoll = std::chrono::seconds(1);
// Reply caps: a server's answer is read whole, so none may be unbounded.
constexpr std::size_t kMaxChatReply = 1 << 20;
constexpr std::size_t kMaxModelsReply = 16 << 20;
constexpr std::size_t kMaxPropsReply = 4 << 20;
// Token ids of a prompt-sized text: a few bytes per id.
constexpr std::size_t kMaxTokenizeReply = 64 << 20;
// Pieces shorter than this are counted from the measured bytes per token:
// asking the server about every line would cost a request each.
constexpr std::size_t kAskFrom = 256;
// Before anything was measured; a common ratio for code and English.
constexpr double kGuessBytesPerToken = 4.0;

// How the two server families word a prompt longer than their window.
constexpr std::string_view kOverflowType = "exceed_context_size_error";
constexpr std::string_view kOverflowTexts[] = {"maximum context length", "exceeds the available context size"};

/// A server text as our messages show it: bounded, on one line, no control bytes.
std::string shownText(std::string_view text) {
  std::string out;
  const bool cut = text.size() > kShownBytes;
  if (cut) {
    std::size_t end = kShownBytes;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  if (cut) out += "…";
  return out;
}

bool containsFold(std::string_view text, std::string_view word) {
  const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                              [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
  return it != text.end();
}

std::optional<int> positiveInt(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  const auto n = it->get<std::int64_t>();
  if (n <= 0 || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

const json* objectMember(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json& object, std::string_view name) {
  const json* value = objectMember(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

/// The message of an error body: {"error":{"message":...}} as most servers
/// write it, {"error":"..."}, or a top-level "message" as older vLLM does.
std::optional<std::string> errorMessage(const json& body) {
  if (const json* error = objectMember(body, "error")) {
    if (error->is_string()) return error->get<std::string>();
    if (auto message = stringMember(*error, "message")) return message;
  }
  return stringMember(body, "message");
}

std::optional<std::string> errorType(const json& body) {
  if (const json* error = objectMember(body, "error")) {
    if (auto type = stringMember(*error, "type")) return type;
  }
  return stringMember(body, "type");
}

bool isOverflow(const json& body) {
  if (errorType(body).value_or("") == kOverflowType) return true;
  const std::string message = errorMessage(body).value_or("");
  return std::any_of(std::begin(kOverflowTexts), std::end(kOverflowTexts),
                     [&](std::string_view text) { return message.find(text) != std::string::npos; });
}

// Written into an overflow's message with the server's count, and read back from it.
constexpr std::string_view kRefusedAt = "refused the prompt as too long (";

std::optional<int> leadingNumber(std::string_view text) {
  int value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    value = value * 10 + (text[digits] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

/// The server's count of a refused prompt: llama.cpp's n_prompt_tokens, or
/// vLLM's "(N in the messages" / "your request has N input tokens".
std::optional<int> refusedTokens(const json& body) {
  if (const json* error = objectMember(body, "error")) {
    if (auto n = positiveInt(*error, "n_prompt_tokens")) return n;
  }
  const std::string message = errorMessage(body).value_or("");
  if (const auto at = message.find(" in the messages"); at != std::string::npos) {
    const auto open = message.rfind('(', at);
    if (open != std::string::npos) return leadingNumber(std::string_view(message).substr(open + 1));
  }
  constexpr std::string_view kHas = "your request has ";
  if (const auto at = message.find(kHas); at != std::string::npos) {
    return leadingNumber(std::string_view(message).substr(at + kHas.size()));
  }
  return std::nullopt;
}

/// One request's outcome; status 0 when no reply arrived.
struct Answer {
  long status = 0;
  std::string body;
  CURLcode result = CURLE_OK;
  std::string failure;
  bool tooLarge = false;  // stopped at the cap

  /// The body as JSON; discarded when it is not JSON.
  [[nodiscard]] json decoded() const { return json::parse(body, nullptr, false); }
};

/// GET (no body) or a JSON POST to `url`, with the key when there is one.
core::Result<Answer> exchange(const std::string& url, const std::string* body, const std::string& key, long limitMs,
                              std::size_t maxBytes) {
  TRY_ASSIGN(const auto where, http::target(url, "", kServer));
  TRY_ASSIGN(const auto request, http::open(where, limitMs));
  if (!key.empty()) http::bearer(*request, key);
  if (body != nullptr) http::postJson(*request, *body);
  Answer answer;
  answer.result = http::perform(*request, answer.body, maxBytes);
  answer.status = request->head.status;
  answer.tooLarge = request->tooLarge;
  if (answer.result != CURLE_OK) {
    answer.failure = request->failure(answer.result);
    // A reply cut off is no reply we can read.
    if (answer.status != 0 && !request->head.complete) answer.status = 0;
  }
  return answer;
}

long remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left));
}

std::string listed(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size() && i < kListedModels; ++i) {
    if (i > 0) text += ", ";
    text += shownText(ids[i]);
  }
  if (ids.size() > kListedModels) text += fmt::format(" and {} more", ids.size() - kListedModels);
  return text;
}

}  // namespace

std::string openAIBase(std::string_view url) {
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // "gpu-box:8000" as users write it: plain HTTP.
  if (base.find("://") == std::string::npos) base = "http://" + base;
  // Only the path counts: "http://v1" is a host, not a path ending in /v1.
  const auto scheme = base.find("://");
  const auto pathStart = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const bool hasV1 = pathStart != std::string::npos && base.ends_with("/v1");
  if (!hasV1) base += "/v1";
  return base;
}

// Counts with the server's /tokenize, a few requests per prompt; everything
// else from the bytes per token those requests measured.
class OpenAIModel::ServerCounter final : public TokenCounter {
 public:
  ServerCounter(const OpenAIModel& owner, std::size_t templateTokens)
      : owner_(owner), templateTokens_(templateTokens) {}

  [[nodiscard]] std::size_t Count(std::string_view text) const override {
    if (text.empty()) return 0;
    const std::size_t key = std::hash<std::string_view>{}(text);
    {
      std::lock_guard lock(mutex_);
      if (auto it = cache_.find(key); it != cache_.end()) return it->second;
      // Only prompt-sized texts are asked: pieces of a prompt being fitted are
      // estimated from the ratio the whole one measured.
      const std::size_t askFrom = std::max(kAskFrom, largestAsked_ / 4);
      if (text.size() < askFrom || asked_ >= kCountRequestsPerPrompt || broken_) return estimate(text.size());
      ++asked_;
      largestAsked_ = std::max(largestAsked_, text.size());
    }
    // Not under the lock: a count for the next prompt may run beside a generation.
    const std::optional<std::size_t> counted = ask(text);
    std::lock_guard lock(mutex_);
    if (!counted) {
      broken_ = true;
      return estimate(text.size());
    }
    cache_.emplace(key, *counted);
    measuredBytes_ += text.size();
    measuredTokens_ += *counted;
    return *counted;
  }

  // The server's own tokenizer; pieces too short to ask about take its measured ratio.
  [[nodiscard]] bool Exact() const override { return true; }
  /// Pieces are counted apart from the prompt they end up in, so the sum may
  /// differ from the whole: the fitting keeps its margin and learns.
  [[nodiscard]] bool Confirmed() const override { return false; }

  /// A generation went out: the next prompt may ask again.
  void nextPrompt() const {
    std::lock_guard lock(mutex_);
    asked_ = 0;
    largestAsked_ = 0;
  }

  /// One /tokenize request; nothing when it failed or the reply has no count.
  [[nodiscard]] std::optional<std::size_t> ask(std::string_view text) const {
    const bool messages = owner_.form_ == TokenizeForm::kMessages;
    const std::string body = messages ? tokenizeMessagesBody(owner_.settings_.model, text) : tokenizeContentBody(text);
    const long limit = static_cast<long>(owner_.settings_.timeout.count()) * 1000;
    auto answer = exchange(owner_.root_ + "/tokenize", &body, owner_.settings_.apiKey, limit, kMaxTokenizeReply);
    if (!answer || answer->tooLarge || answer->status != 200) return std::nullopt;
    const json reply = answer->decoded();
    if (messages) {
      auto count = positiveInt(reply, "count");
      if (!count && reply.is_object() && reply.value("count", -1) == 0) count = 0;
      if (!count) return std::nullopt;
      // The template's tokens are the fitting's to learn, not part of the text.
      const auto n = static_cast<std::size_t>(*count);
      return n > templateTokens_ ? n - templateTokens_ : 0;
    }
    const json* tokens = objectMember(reply, "tokens");
    if (tokens == nullptr || !tokens->is_array()) return std::nullopt;
    return tokens->size();
  }

 private:
  [[nodiscard]] std::size_t estimate(std::size_t bytes) const {
    const double perToken = measuredTokens_ > 0
                                ? static_cast<double>(measuredBytes_) / static_cast<double>(measuredTokens_)
                                : kGuessBytesPerToken;
    return static_cast<std::size_t>(static_cast<double>(bytes) / perToken + 0.999);
  }

  const OpenAIModel& owner_;
  std::size_t templateTokens_;
  mutable std::mutex mutex_;
  // By the text's hash: prompts are large and counted whole more than once.
  mutable std::unordered_map<std::size_t, std::size_t> cache_;
  mutable int asked_ = 0;
  mutable std::size_t largestAsked_ = 0;
  mutable bool broken_ = false;
  mutable std::size_t measuredBytes_ = 0;
  mutable std::size_t measuredTokens_ = 0;
};

OpenAIModel::OpenAIModel(OpenAISettings settings) : settings_(std::move(settings)) {
  base_ = openAIBase(settings_.url);
  root_ = base_.substr(0, base_.size() - 3);
}

OpenAIModel::~OpenAIModel() = default;

std::string OpenAIModel::shownUrl() const { return http::withoutCredentials(base_); }

const TokenCounter* OpenAIModel::Counter() const { return counter_.get(); }

namespace {

// The texts every request shares, so that each names the server the same way.
struct Wording {
  std::string url;
  bool keySent;

  [[nodiscard]] core::Error unreachable(const Answer& answer, std::chrono::seconds timeout) const {
    std::string text;
    switch (answer.result) {
      case CURLE_COULDNT_CONNECT:
        text = fmt::format(
            "the model server is not reachable at {} — start it, or set GH_KORVEL_OPENAI_URL to its "
            "address",
            url);
        break;
      case CURLE_OPERATION_TIMEDOUT:
        text = fmt::format("the model server at {} did not answer within {} s", url, timeout.count());
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        text = fmt::format(
            "the host name of the model server at {} does not resolve — check --host or "
            "GH_KORVEL_OPENAI_URL",
            url);
        break;
      default: text = fmt::format("the model server at {} could not be reached: {}", url, shownText(answer.failure));
    }
    return core::Error(std::move(text), &core::ErrOllamaRequest);
  }

  [[nodiscard]] core::Error key(long status) const {
    return core::Error(keySent ? fmt::format("the model server at {} refused the key (HTTP {}): "
                                             "GH_KORVEL_API_KEY is wrong",
                                             url, status)
                               : fmt::format("the model server at {} wants a key (HTTP {}): "
                                             "GH_KORVEL_API_KEY is not set",
                                             url, status));
  }

  [[nodiscard]] core::Error tooLarge(std::size_t maxBytes) const {
    return core::Error(fmt::format("the model server at {} sent a {}", url, http::tooLargeText(maxBytes)));
  }

  [[nodiscard]] core::Error redirect(long status) const {
    return core::Error(
        fmt::format("the model server at {} answered with a redirect (HTTP {}), which is not "
                    "followed: set the server's own address",
                    url, status));
  }

  /// Any other failed status: the server's own message when the body has one.
  [[nodiscard]] core::Error status(const Answer& answer) const {
    const json decoded = answer.decoded();
    if (decoded.is_discarded()) {
      return core::Error(
          fmt::format("the model server at {} returned unexpected payload (HTTP {})", url, answer.status));
    }
    if (auto message = errorMessage(decoded); message && !message->empty()) {
      return core::Error(
          fmt::format("the model server at {} answered HTTP {}: {}", url, answer.status, shownText(*message)));
    }
    return core::Error(fmt::format("the model server at {} answered HTTP {}", url, answer.status));
  }

  /// Redirects, key refusals and other statuses; nothing for 200.
  [[nodiscard]] std::optional<core::Error> common(const Answer& answer) const {
    if (answer.status == 200) return std::nullopt;
    if (answer.status >= 300 && answer.status < 400) return redirect(answer.status);
    if (answer.status == 401 || answer.status == 403) return key(answer.status);
    return status(answer);
  }
};

bool isLoading(const Answer& answer) {
  return answer.status == 503 && containsFold(errorMessage(answer.decoded()).value_or(""), "loading model");
}

}  // namespace

core::Result<> OpenAIModel::EnsureReady(const ReadyHooks& hooks) {
  const Wording say{shownUrl(), !settings_.apiKey.empty()};
  // A line break in the key would end the header early and start another.
  if (std::any_of(settings_.apiKey.begin(), settings_.apiKey.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return core::Fail("GH_KORVEL_API_KEY holds a control character; it was not sent");
  }
  const auto deadline = Clock::now() + settings_.timeout;
  bool waited = false;
  Answer answer;
  for (;;) {
    const long limit = std::min(kReadyLimitMs, remainingMs(deadline));
    TRY_ASSIGN(answer, exchange(base_ + "/models", nullptr, settings_.apiKey, limit, kMaxModelsReply));
    if (answer.tooLarge) return core::Fail(say.tooLarge(kMaxModelsReply));
    if (answer.status == 0) {
      if (waited) break;  // the deadline ended the wait mid-request
      return core::Fail(say.unreachable(answer, std::chrono::seconds(limit / 1000)));
    }
    if (!isLoading(answer)) break;
    if (!waited && hooks.note) {
      hooks.note(fmt::format("The model server at {} is loading the model — waiting up to {} s", say.url,
                             settings_.timeout.count()));
    }
    waited = true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kLoadingPoll, std::chrono::milliseconds(remainingMs(deadline))));
  }
  if (waited && (answer.status == 0 || isLoading(answer))) {
    return core::Fail("the model server at {} was still loading the model after {} s", say.url,
                      settings_.timeout.count());
  }
  if (auto failed = say.common(answer)) return core::Fail(std::move(*failed));

  // {"object":"list","data":[{"id":...,"max_model_len":...}, ...]}
  const json decoded = answer.decoded();
  const json* data = objectMember(decoded, "data");
  if (data == nullptr || !data->is_array()) {
    return core::Fail("the model server at {} gave an unexpected response to the model list", say.url);
  }
  std::vector<std::string> ids;
  std::vector<std::optional<int>> windows;
  for (const json& entry : *data) {
    auto id = stringMember(entry, "id");
    if (!id) continue;
    ids.push_back(std::move(*id));
    windows.push_back(positiveInt(entry, "max_model_len"));
  }
  if (ids.empty()) return core::Fail("the model server at {} serves no model", say.url);

  std::size_t chosen = 0;
  if (settings_.model.empty()) {
    if (ids.size() > 1) {
      return core::Fail(
          "no model is set and the model server at {} serves several: {} — choose one with --model "
          "or GH_KORVEL_MODEL",
          say.url, listed(ids));
    }
    settings_.model = ids.front();
    if (hooks.note) hooks.note(fmt::format("Using {}, the one model the server serves", shownText(ids.front())));
  } else {
    const auto it = std::find(ids.begin(), ids.end(), settings_.model);
    if (it == ids.end()) {
      return core::Fail("model {} is not served by the model server at {}; it serves {}", shownText(settings_.model),
                        say.url, listed(ids));
    }
    chosen = static_cast<std::size_t>(it - ids.begin());
  }

  TRY(learnWindow(windows[chosen], hooks));
  return {};
}

core::Result<> OpenAIModel::learnWindow(const std::optional<int>& listed, const ReadyHooks& hooks) {
  bool llamaLike = false;
  window_ = listed;
  if (!window_) {
    // llama.cpp: the window of one slot.
    auto props = exchange(root_ + "/props", nullptr, settings_.apiKey, kReadyLimitMs, kMaxPropsReply);
    const json decoded = props ? props->decoded() : json();
    if (props && props->status == 200) {
      if (const json* defaults = objectMember(decoded, "default_generation_settings")) {
        window_ = positiveInt(*defaults, "n_ctx");
        llamaLike = window_.has_value();
      }
    }
  }
  if (!window_) {
    window_ = settings_.context.value_or(kDefaultOpenAIWindow);
    if (hooks.note) {
      hooks.note(settings_.context
                     ? fmt::format("The model server does not say its window: using {} tokens from GH_KORVEL_CONTEXT",
                                   *window_)
                     : fmt::format("The model server does not say its window: using {} tokens (set "
                                   "GH_KORVEL_CONTEXT to change it)",
                                   *window_));
    }
  }
  probeTokenizer(listed.has_value(), llamaLike);
  return {};
}

void OpenAIModel::probeTokenizer(bool vllmLike, bool llamaLike) {
  // The form the server family suggests first; a server without /tokenize answers neither.
  std::vector<TokenizeForm> order;
  if (vllmLike)
    order = {TokenizeForm::kMessages, TokenizeForm::kContent};
  else if (llamaLike)
    order = {TokenizeForm::kContent, TokenizeForm::kMessages};
  else
    order = {TokenizeForm::kContent, TokenizeForm::kMessages};
  for (const TokenizeForm form : order) {
    form_ = form;
    ServerCounter probe(*this, 0);
    // An empty message is the template alone; empty content is no tokens.
    if (auto empty = probe.ask(""); empty) {
      counter_ = std::make_unique<ServerCounter>(*this, form == TokenizeForm::kMessages ? *empty : 0);
      return;
    }
  }
  form_ = TokenizeForm::kNone;
}

std::optional<int> OpenAIModel::RefusedPromptTokens(const core::Error& refusal) const {
  if (!refusal.Is(ErrContextOverflow)) return std::nullopt;
  const std::string& text = refusal.message();
  const auto at = text.find(kRefusedAt);
  if (at == std::string::npos) return std::nullopt;
  return leadingNumber(std::string_view(text).substr(at + kRefusedAt.size()));
}

core::Result<Generation> OpenAIModel::Generate(std::string_view prompt, int tokenLimit, int /*contextSize*/) const {
  const Wording say{shownUrl(), !settings_.apiKey.empty()};
  if (counter_) counter_->nextPrompt();
  const std::string body = chatBody(settings_.model, prompt, tokenLimit);
  const long limit = static_cast<long>(settings_.timeout.count()) * 1000;
  TRY_ASSIGN(const Answer answer, exchange(base_ + "/chat/completions", &body, settings_.apiKey, limit, kMaxChatReply));
  if (answer.tooLarge) return core::Fail(say.tooLarge(kMaxChatReply));
  if (answer.status == 0) return core::Fail(say.unreachable(answer, settings_.timeout));

  const json decoded = answer.decoded();
  if (answer.status != 200) {
    if (!decoded.is_discarded() && isOverflow(decoded)) {
      const std::string message = shownText(errorMessage(decoded).value_or(""));
      const auto told = refusedTokens(decoded);
      return core::Fail(
          core::Error(told ? fmt::format("the model server at {} {}{} tokens): {}", say.url, kRefusedAt, *told, message)
                           : fmt::format("the model server at {} refused the prompt as too long: {}", say.url, message),
                      &ErrContextOverflow));
    }
    if (answer.status == 404 && !decoded.is_discarded()) {
      return core::Fail("the model server at {} does not serve the model {}: {}", say.url, shownText(settings_.model),
                        shownText(errorMessage(decoded).value_or("not found")));
    }
    return core::Fail(*say.common(answer));
  }

  // {"choices":[{"message":{"content":...,"reasoning_content":...}}],"usage":{"prompt_tokens":...}}
  const json* choices = objectMember(decoded, "choices");
  const json* first = choices != nullptr && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
  const json* message = first != nullptr ? objectMember(*first, "message") : nullptr;
  const json* content = message != nullptr ? objectMember(*message, "content") : nullptr;
  if (content == nullptr || !(content->is_string() || content->is_null())) {
    return core::Fail("the model server at {} returned unexpected payload: no choices[0].message.content", say.url);
  }
  Generation generation;
  if (content->is_string()) generation.text = content->get<std::string>();
  if (const json* usage = objectMember(decoded, "usage"))
    generation.promptTokens = positiveInt(*usage, "prompt_tokens");
  return generation;
}

}  // namespace korvel::ai
