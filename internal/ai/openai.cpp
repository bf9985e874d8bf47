/*
 * Reaches a model server over its OpenAI-style HTTP interface, gets it ready and asks it for chat
 * completions. EnsureReady runs waitForList, chooseModel, learnWindow and probeTokenizer in that
 * order, and they leave the model name, window and token counter in the object for Generate and
 * Counter to use. Requests go through exchange, which reduces a reply to an Answer, and Wording
 * turns a failed Answer into the error the user reads. With no model configured, EnsureReady has
 * to succeed before Generate, because chooseModel is what fills in the name. A refused prompt's
 * token count travels inside the error text: Generate writes it there and RefusedPromptTokens
 * reads it back.
 */
#include "internal/ai/openai.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/http.hpp"
#include "internal/ai/reply.hpp"
#include "internal/ai/request.hpp"

namespace korvel::ai {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Limits a single model-list or /props request, not the whole wait: waitForList repeats such
// requests until the configured timeout has passed.
constexpr long kReadyLimitMs = 5000;
constexpr std::string_view kServer = "model server";
constexpr ServerWords kWords{"the model server", "start it, or set GH_KORVEL_OPENAI_URL to its address",
                             "check --host or GH_KORVEL_OPENAI_URL"};
// The list of served models in an error names this many, then "and N more".
constexpr std::size_t kListedModels = 10;
// The pause between two looks at a loading server, cut shorter when the deadline is nearer.
constexpr auto kLoadingPoll = std::chrono::seconds(1);
// Reply caps: a server's answer is read whole, so none may be unbounded.
constexpr std::size_t kMaxChatReply = 1 << 20;
constexpr std::size_t kMaxModelsReply = 16 << 20;
constexpr std::size_t kMaxPropsReply = 4 << 20;
// Token ids of a prompt-sized text: a few bytes per id.
constexpr std::size_t kMaxTokenizeReply = 64 << 20;

// How the two server families word a prompt longer than their window.
constexpr std::string_view kOverflowType = "exceed_context_size_error";
constexpr std::string_view kOverflowTexts[] = {"maximum context length", "exceeds the available context size"};

// Finds `word` in `text` without regard to case. The comparison takes unsigned char because
// std::tolower is undefined for the negative values that a plain char can hold in non-ASCII text.
bool containsFold(std::string_view text, std::string_view word) {
  const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                              [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
  return it != text.end();
}

std::optional<int> positiveInt(const json& object, std::string_view name) { return IntMember(object, name, 1); }

/// The message of an error body: {"error":{"message":...}} as most servers
/// write it, {"error":"..."}, or a top-level "message" as older vLLM does.
std::optional<std::string> errorMessage(const json& body) {
  if (const json* error = Member(body, "error")) {
    if (error->is_string()) return error->get<std::string>();
    // An "error" object without a string message does not end the search: the top-level "message"
    // is still tried.
    if (auto message = StringMember(*error, "message")) return message;
  }
  return StringMember(body, "message");
}

std::optional<std::string> errorType(const json& body) {
  if (const json* error = Member(body, "error")) {
    if (auto type = StringMember(*error, "type")) return type;
  }
  return StringMember(body, "type");
}

// Either sign is enough: the exact error type, or one of the known phrases in the message.
bool isOverflow(const json& body) {
  return errorType(body).value_or("") == kOverflowType || OverContext(errorMessage(body).value_or(""), kOverflowTexts);
}

// Written into an overflow's message with the server's count, and read back from it.
constexpr std::string_view kRefusedAt = "refused the prompt as too long (";

// Reads the digits at the start of `text` and ignores what follows: "8193 tokens): too long" gives
// 8193. It takes nine digits at most, so the value stays below 1,000,000,000 and cannot overflow a
// 32-bit int. Text that does not start with a digit gives no value, which is different from 0.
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
  // A count in a member of its own comes first; the message wording is searched only without one.
  if (const json* error = Member(body, "error")) {
    if (auto n = positiveInt(*error, "n_prompt_tokens")) return n;
  }
  const std::string message = errorMessage(body).value_or("");
  if (const auto at = message.find(" in the messages"); at != std::string::npos) {
    // Searches backwards from the phrase, so earlier parentheses in the message do not matter:
    // "(4096 in the messages" gives 4096.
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
  // Filled only when `result` is not CURLE_OK.
  std::string failure;
  bool tooLarge = false;  // stopped at the cap
  bool answered = false;  // a status line came, even if the reply was then cut

  /// The body as JSON; discarded when it is not JSON.
  [[nodiscard]] json decoded() const { return json::parse(body, nullptr, false); }
};

/// GET (no body) or a JSON POST to `url`, with the key when there is one.
core::Result<Answer> exchange(const std::string& url, const std::string* body, const std::string& key, long limitMs,
                              std::size_t maxBytes) {
  // `url` already includes the endpoint, so no path is added here.
  TRY_ASSIGN(const auto where, http::MakeTarget(url, "", kServer));
  TRY_ASSIGN(const auto request, http::OpenRequest(where, limitMs));
  if (!key.empty()) http::Bearer(*request, key);
  if (body != nullptr) http::PostJson(*request, *body);
  Answer answer;
  answer.result = http::Perform(*request, answer.body, maxBytes);
  answer.status = request->head.status;
  // waitForList and Generate look at this flag first, so a reply past the cap is reported by its
  // size and not as a failed connection.
  answer.tooLarge = request->tooLarge;
  // Taken before `status` may be reset to 0 below, so Generate can still tell a reply that broke
  // off from one that never began.
  answer.answered = request->head.status != 0;
  if (answer.result != CURLE_OK) {
    answer.failure = request->failure(answer.result);
    // A reply cut off is no reply we can read.
    if (answer.status != 0 && !request->head.complete) answer.status = 0;
  }
  return answer;
}

// The time left, but never less than 1 ms: a limit of 0 would mean no limit at all to
// http::OpenRequest. A deadline that passed 20 ms ago gives 1, not -20.
long remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left));
}

// Joins the ids for an error text. With 13 ids it names the first ten and adds " and 3 more"; with
// exactly ten nothing is added.
std::string listed(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size() && i < kListedModels; ++i) {
    if (i > 0) text += ", ";
    text += ShownText(ids[i]);
  }
  if (ids.size() > kListedModels) text += fmt::format(" and {} more", ids.size() - kListedModels);
  return text;
}

// The texts every request shares, so that each names the server the same way.
struct Wording {
  std::string url;
  bool keySent;
  // A view into the model's settings, so a Wording must not outlive them; waitForList and Generate
  // each make one for the length of a single call.
  std::string_view apiKey;  // never shown: server texts may echo it

  /// A server text as shown, the key masked first so no part of it survives the cut.
  [[nodiscard]] std::string shown(std::string_view text) const { return ShownText(Masked(std::string(text), apiKey)); }

  /// No reply within `limitMs`, or none at all.
  [[nodiscard]] core::Error unreachable(const Answer& answer, long limitMs) const {
    // Of the errors built in Wording only this one is marked, with ErrModelRequest, so a caller
    // can tell a server that gave no readable reply from one that answered with a refusal.
    return core::Error(ConnectionFailure(kWords, answer.result, ShownText(answer.failure), url, limitMs),
                       &ErrModelRequest);
  }

  [[nodiscard]] core::Error key(long status) const {
    // The same status calls for different advice: with a key sent the key is wrong, without one it
    // is missing.
    return core::Error(keySent ? fmt::format("the model server at {} refused the key (HTTP {}): "
                                             "GH_KORVEL_API_KEY is wrong",
                                             url, status)
                               : fmt::format("the model server at {} wants a key (HTTP {}): "
                                             "GH_KORVEL_API_KEY is not set",
                                             url, status));
  }

  [[nodiscard]] core::Error tooLarge(std::size_t maxBytes) const {
    return core::Error(fmt::format("the model server at {} sent a {}", url, http::TooLargeText(maxBytes)));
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
    // A body that is not JSON, such as a proxy's HTML page, is not quoted; only the status is
    // named.
    if (decoded.is_discarded()) {
      return core::Error(
          fmt::format("the model server at {} returned unexpected payload (HTTP {})", url, answer.status));
    }
    if (auto message = errorMessage(decoded); message && !message->empty()) {
      return core::Error(
          fmt::format("the model server at {} answered HTTP {}: {}", url, answer.status, shown(*message)));
    }
    return core::Error(fmt::format("the model server at {} answered HTTP {}", url, answer.status));
  }

  /// Redirects, key refusals and other statuses; nothing for 200.
  [[nodiscard]] std::optional<core::Error> common(const Answer& answer) const {
    // Only 200 counts as success, so another 2xx status such as 204 ends in the general error
    // below.
    if (answer.status == 200) return std::nullopt;
    if (answer.status >= 300 && answer.status < 400) return redirect(answer.status);
    if (answer.status == 401 || answer.status == 403) return key(answer.status);
    return status(answer);
  }
};

// Both signs are needed: a 503 with any other message is an ordinary failure and is not waited
// out.
bool isLoading(const Answer& answer) {
  return answer.status == 503 && containsFold(errorMessage(answer.decoded()).value_or(""), "loading model");
}

}  // namespace

std::string OpenAIBase(std::string_view url) {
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

OpenAIModel::OpenAIModel(OpenAISettings settings) : settings_(std::move(settings)) {
  base_ = OpenAIBase(settings_.url);
  // Drops the three characters of "/v1", which OpenAIBase guarantees are there: /props and
  // /tokenize are asked for beside /v1, not under it.
  root_ = base_.substr(0, base_.size() - 3);
}

OpenAIModel::~OpenAIModel() = default;

std::string OpenAIModel::shownUrl() const { return http::WithoutCredentials(base_); }

// Null until a probe has found a /tokenize form that answers. The model owns the counter and a
// later EnsureReady may replace it, so the pointer should not be kept across one.
const TokenCounter* OpenAIModel::Counter() const { return counter_.get(); }

core::Result<> OpenAIModel::EnsureReady(const ReadyHooks& hooks) {
  // A line break in the key would end the header early and start another.
  if (std::any_of(settings_.apiKey.begin(), settings_.apiKey.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return core::Fail("GH_KORVEL_API_KEY holds a control character; it was not sent");
  }
  // Has to come before waitForList, whose first request already carries the key.
  warnPlainKey(hooks);
  TRY_ASSIGN(const json list, waitForList(hooks));
  TRY_ASSIGN(const std::optional<int> window, chooseModel(list, hooks));
  // Runs after chooseModel because the tokenizer copies the model name it settles. Neither step
  // can fail readiness: an unknown window falls back to a setting, and a missing tokenizer leaves
  // the server without a new counter.
  probeTokenizer(learnWindow(window, hooks));
  return {};
}

// Warns at most once per model object. keyWarned_ is set only when a warning is really given, so a
// call without a warn hook does not use it up.
void OpenAIModel::warnPlainKey(const ReadyHooks& hooks) {
  if (settings_.apiKey.empty() || keyWarned_ || !hooks.warn) return;
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    // An unset variable reads as empty, since a std::string must not be built from null.
    return std::string(value != nullptr ? value : "");
  };
  const http::KeyPath path = http::KeyPathOf(base_, env);
  if (path == http::KeyPath::kPrivate) return;
  keyWarned_ = true;
  hooks.warn(path == http::KeyPath::kPlainProxy
                 ? fmt::format("⚠ GH_KORVEL_API_KEY travels unencrypted: {} is plain http://, reached through the "
                               "proxy {} — use https://",
                               shownUrl(), http::WithoutCredentials(http::PlainProxy(env)))
                 : fmt::format("⚠ GH_KORVEL_API_KEY travels unencrypted: {} is plain http:// to another machine — "
                               "use https://",
                               shownUrl()));
}

// Asks for the model list until the server stops saying that it is loading or the timeout runs
// out. A server that gives no reply to the first request fails at once; only one that has reported
// loading is waited for.
core::Result<json> OpenAIModel::waitForList(const ReadyHooks& hooks) const {
  const Wording say{shownUrl(), !settings_.apiKey.empty(), settings_.apiKey};
  const auto deadline = Clock::now() + settings_.timeout;
  bool waited = false;
  Answer answer;
  for (;;) {
    // Each request gets the shorter of 5 s and the time left: with 12 s to go it may take 5 s,
    // with 2 s to go only 2.
    const long limit = std::min(kReadyLimitMs, remainingMs(deadline));
    TRY_ASSIGN(answer, exchange(base_ + "/models", nullptr, settings_.apiKey, limit, kMaxModelsReply));
    if (answer.tooLarge) return core::Fail(say.tooLarge(kMaxModelsReply));
    if (answer.status == 0) {
      if (waited) break;  // the deadline ended the wait mid-request
      return core::Fail(say.unreachable(answer, limit));
    }
    if (!isLoading(answer)) break;
    if (!waited && hooks.note) {
      hooks.note(fmt::format("The model server at {} is loading the model — waiting up to {} s", say.url,
                             settings_.timeout.count()));
    }
    waited = true;
    // Needed because remainingMs never reaches 0: without this check a server that keeps loading
    // would be polled forever.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kLoadingPoll, std::chrono::milliseconds(remainingMs(deadline))));
  }
  if (waited && (answer.status == 0 || isLoading(answer))) {
    return core::Fail("the model server at {} was still loading the model after {} s", say.url,
                      settings_.timeout.count());
  }
  if (auto failed = say.common(answer)) return core::Fail(std::move(*failed));
  // A 200 body that is not JSON is passed on as a discarded value; chooseModel then refuses it for
  // having no "data" array.
  return answer.decoded();
}

// Settles which model to use and returns the window the list gives for it, if any. A configured
// name must match a served id exactly, and a missing one is filled in only when there is a single
// candidate.
core::Result<std::optional<int>> OpenAIModel::chooseModel(const json& list, const ReadyHooks& hooks) {
  const std::string url = shownUrl();
  // {"object":"list","data":[{"id":...,"max_model_len":...}, ...]}
  const json* data = Member(list, "data");
  if (data == nullptr || !data->is_array()) {
    return core::Fail("the model server at {} gave an unexpected response to the model list", url);
  }
  std::vector<std::string> ids;
  std::vector<std::optional<int>> windows;
  for (const json& entry : *data) {
    auto id = StringMember(entry, "id");
    // Skipped before either vector grows: ids and windows must stay the same length, since the
    // index found in one is used in the other. A missing window is stored as an empty entry for
    // the same reason.
    if (!id) continue;
    ids.push_back(std::move(*id));
    windows.push_back(positiveInt(entry, "max_model_len"));
  }
  if (ids.empty()) return core::Fail("the model server at {} serves no model", url);

  if (settings_.model.empty()) {
    if (ids.size() > 1) {
      return core::Fail(
          "no model is set and the model server at {} serves several: {} — choose one with --model "
          "or GH_KORVEL_MODEL",
          url, listed(ids));
    }
    // Kept in the settings because Generate and the tokenizer read the name from there. A later
    // EnsureReady then treats it as configured and looks it up in the list.
    settings_.model = ids.front();
    if (hooks.note) hooks.note(fmt::format("Using {}, the one model the server serves", ShownText(ids.front())));
    return windows.front();
  }
  const auto it = std::find(ids.begin(), ids.end(), settings_.model);
  if (it == ids.end()) {
    return core::Fail("model {} is not served by the model server at {}; it serves {}", ShownText(settings_.model), url,
                      listed(ids));
  }
  return windows[static_cast<std::size_t>(it - ids.begin())];
}

// Tries the model list, then /props, then the configured or default size. The returned source also
// hints at the server family, which probeTokenizer uses to order its attempts.
OpenAIModel::WindowFrom OpenAIModel::learnWindow(const std::optional<int>& listed, const ReadyHooks& hooks) {
  window_ = listed;
  if (window_) return WindowFrom::kList;
  // llama.cpp: the window of one slot.
  auto props = exchange(root_ + "/props", nullptr, settings_.apiKey, kReadyLimitMs, kMaxPropsReply);
  // A failed request or another status becomes a null value with no members, so it leads to the
  // fallback below and not to an error.
  const json decoded = props && props->status == 200 ? props->decoded() : json();
  if (const json* defaults = Member(decoded, "default_generation_settings")) {
    window_ = positiveInt(*defaults, "n_ctx");
    if (window_) return WindowFrom::kProps;
  }
  window_ = settings_.context.value_or(kDefaultOpenAIWindow);
  if (hooks.note) {
    hooks.note(
        settings_.context
            ? fmt::format("The model server does not say its window: using {} tokens from GH_KORVEL_CONTEXT", *window_)
            : fmt::format("The model server does not say its window: using {} tokens (set "
                          "GH_KORVEL_CONTEXT to change it)",
                          *window_));
  }
  // Stands for the built-in default as well as GH_KORVEL_CONTEXT; probeTokenizer treats it like
  // kProps and tries the content form first.
  return WindowFrom::kSettings;
}

ServerCounter::Tokenize OpenAIModel::tokenizer(TokenizeForm form) const {
  // Captures copies, so the function does not depend on this object staying alive, but it also
  // misses later changes to the settings.
  return [form, url = root_ + "/tokenize", model = settings_.model, key = settings_.apiKey,
          limit = TimeoutMs(settings_.timeout)](std::string_view text) -> std::optional<std::size_t> {
    const bool messages = form == TokenizeForm::kMessages;
    const std::string body = messages ? TokenizeMessagesBody(model, text) : TokenizeContentBody(text);
    auto answer = exchange(url, &body, key, limit, kMaxTokenizeReply);
    // No value means the count is unknown, which callers must not confuse with a count of 0.
    if (!answer || answer->tooLarge || answer->status != 200) return std::nullopt;
    const json reply = answer->decoded();
    if (messages) {
      const auto count = IntMember(reply, "count", 0);
      if (!count) return std::nullopt;
      return static_cast<std::size_t>(*count);
    }
    const json* tokens = Member(reply, "tokens");
    if (tokens == nullptr || !tokens->is_array()) return std::nullopt;
    // The content form returns the ids themselves, so the count is the array's length:
    // {"tokens":[5,9,2]} gives 3.
    return tokens->size();
  };
}

void OpenAIModel::probeTokenizer(WindowFrom from) {
  // The form the server family suggests first; a server without /tokenize answers neither.
  const TokenizeForm order[2] = {
      from == WindowFrom::kList ? TokenizeForm::kMessages : TokenizeForm::kContent,
      from == WindowFrom::kList ? TokenizeForm::kContent : TokenizeForm::kMessages,
  };
  for (const TokenizeForm form : order) {
    // Probing with an empty text tests the endpoint and measures the template in one request. What
    // counts is that an answer came, so a count of 0 is a success too.
    ServerCounter::Tokenize tokenize = tokenizer(form);
    // An empty message is the template alone; empty content is no tokens.
    if (auto empty = tokenize(""); empty) {
      form_ = form;
      // The second argument is the template's own share: if the messages form answers 11 for an
      // empty message, 11 is passed on, while the content form passes 0.
      counter_ = std::make_unique<ServerCounter>(std::move(tokenize), form == TokenizeForm::kMessages ? *empty : 0);
      return;
    }
  }
  form_ = TokenizeForm::kNone;
}

// Recovers the count from the text of an overflow error: "refused the prompt as too long (8193
// tokens)" gives 8193. When the server gave no count, Generate writes the sentence without the
// parenthesis and there is nothing to read. Changing that wording means changing kRefusedAt, which
// both sides share.
std::optional<int> OpenAIModel::RefusedPromptTokens(const core::Error& refusal) const {
  if (!refusal.Is(ErrContextOverflow)) return std::nullopt;
  const std::string& text = refusal.message();
  const auto at = text.find(kRefusedAt);
  if (at == std::string::npos) return std::nullopt;
  return leadingNumber(std::string_view(text).substr(at + kRefusedAt.size()));
}

// The context size is not used: the request body is built from the model, the prompt and the token
// limit alone.
core::Result<Generation> OpenAIModel::Generate(std::string_view prompt, int tokenLimit, int /*contextSize*/) const {
  const Wording say{shownUrl(), !settings_.apiKey.empty(), settings_.apiKey};
  if (counter_) counter_->nextPrompt();
  const std::string body = ChatBody(settings_.model, prompt, tokenLimit);
  const long limit = TimeoutMs(settings_.timeout);
  TRY_ASSIGN(const Answer answer, exchange(base_ + "/chat/completions", &body, settings_.apiKey, limit, kMaxChatReply));
  if (answer.tooLarge) return core::Fail(say.tooLarge(kMaxChatReply));
  // Checked before the status, which exchange sets to 0 for an incomplete reply and which would
  // then say nothing useful.
  if (answer.result != CURLE_OK) {
    return core::Fail(GenerationFailure(kWords, answer.result, answer.answered, answer.failure, say.url, limit));
  }

  const json decoded = answer.decoded();
  if (answer.status != 200) {
    // Comes before the 404 and general cases so that an overflow is marked ErrContextOverflow
    // whatever failed status the server chose for it.
    if (!decoded.is_discarded() && isOverflow(decoded)) {
      const std::string message = say.shown(errorMessage(decoded).value_or(""));
      // Reads the count from the decoded body, not from `message`, which has been masked and may
      // have been cut short.
      const auto told = refusedTokens(decoded);
      return core::Fail(
          core::Error(told ? fmt::format("the model server at {} {}{} tokens): {}", say.url, kRefusedAt, *told, message)
                           : fmt::format("the model server at {} refused the prompt as too long: {}", say.url, message),
                      &ErrContextOverflow));
    }
    if (answer.status == 404 && !decoded.is_discarded()) {
      return core::Fail("the model server at {} does not serve the model {}: {}", say.url, ShownText(settings_.model),
                        say.shown(errorMessage(decoded).value_or("not found")));
    }
    // common returns an error for every status but 200, and 200 is excluded here, so there is a
    // value to dereference.
    return core::Fail(*say.common(answer));
  }

  // {"choices":[{"message":{"content":...,"reasoning_content":...}}],"usage":{"prompt_tokens":...}}
  const json* choices = Member(decoded, "choices");
  // Each step down gives null when its part is missing, and an empty "choices" counts as missing,
  // so the one check on `content` covers a wrong shape at any level.
  const json* first = choices != nullptr && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
  const json* message = first != nullptr ? Member(*first, "message") : nullptr;
  const json* content = message != nullptr ? Member(*message, "content") : nullptr;
  if (content == nullptr || !(content->is_string() || content->is_null())) {
    return core::Fail("the model server at {} sent a reply that is not a chat completion", say.url);
  }
  // Fails even when the server filled "reasoning_content", which is not read here.
  if (content->is_null() || content->get_ref<const std::string&>().empty()) {
    return core::Fail("the model server at {} sent a reply without text", say.url);
  }
  Generation generation;
  generation.text = content->get<std::string>();
  // Usage is optional: without it the text is still returned, only with no prompt count set from
  // the reply.
  if (const json* usage = Member(decoded, "usage")) generation.promptTokens = positiveInt(*usage, "prompt_tokens");
  return generation;
}

}  // namespace korvel::ai
