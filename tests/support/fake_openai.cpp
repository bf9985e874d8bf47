#include "tests/support/fake_openai.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace korvel::testing {

namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Invalid UTF-8 in a string is written as the replacement character. With the default error
// handler dump() would throw, and a test sending broken bytes would not get its scripted answer.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string errorBody(int status, const std::string& message, const std::string& type) {
  return compact({{"error", {{"code", status}, {"message", message}, {"type", type}}}});
}

// Headers are copied pair by pair, so a name sent twice is kept twice.
RecordedRequest capture(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.headers.assign(req.headers.begin(), req.headers.end());
  r.body = req.body;
  return r;
}

// Yields `count` made-up ids between 1000 and 150999, the same on each call: 1000, 8919, 16838 and
// so on. The step shares no factor with 150000, so ids repeat only after 150000 of them.
ordered_json tokenIds(std::size_t count) {
  ordered_json ids = ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) ids.push_back(1000 + (i * 7919) % 150000);
  return ids;
}

}  // namespace

ChatReply ChatReply::text(std::string content, std::string reasoning) {
  ChatReply reply;
  reply.content = std::move(content);
  reply.reasoning = std::move(reasoning);
  return reply;
}

// The body is built here and stored as a raw body, so chat() sends it as it stands, in the same
// error shape whatever the dialect.
ChatReply ChatReply::error(int status, std::string message, std::string type) {
  ChatReply reply;
  reply.status = status;
  reply.rawBody = errorBody(status, message, type);
  reply.contentType = kJsonType;
  return reply;
}

ChatReply ChatReply::raw(int status, std::string body, std::string contentType) {
  ChatReply reply;
  reply.status = status;
  reply.rawBody = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

// A deterministic estimate rather than a real tokenizer. "feat(api): add x" gives 10: two for
// "feat", one each for "api", "add" and "x", three for the punctuation and two for the blanks. In
// the default C locale each byte of a multi-byte UTF-8 character counts as one.
std::size_t FakeOpenAI::tokens(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The character tests are undefined for negative values, which a plain char above 127 may
    // have.
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t j = i + 1;
    if (std::isalnum(c)) {
      while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
      // Rounds up: three letters give 5 / 3 = 1, four give 6 / 3 = 2.
      count += (j - i + 2) / 3;  // words in pieces of three letters
    } else if (std::isspace(c)) {
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      count += 1;  // a run of blanks is one token
    } else {
      count += 1;  // every other byte on its own
    }
    // j is at least i + 1, so the loop moves forward on each pass.
    i = j;
  }
  return count;
}

// The handlers, each given the server it works for. They call gate() first and take the mutex only
// afterwards, because gate() locks it itself.
struct FakeOpenAI::Routes {
  /// The answer every route gives before its own work, if any.
  static bool gate(FakeOpenAI& self, const httplib::Request& req, httplib::Response& res) {
    std::string key;
    std::string redirect;
    bool loading;
    {
      // The request is recorded before any decision, so redirected and rejected ones show up in
      // requests() too. The settings are copied in the same locked block, and the lock ends with
      // it so that the calling route can lock again.
      std::lock_guard lock(self.mutex_);
      self.requests_.push_back(capture(req));
      key = self.key_;
      redirect = self.redirect_;
      loading = std::chrono::steady_clock::now() < self.loadingUntil_;
    }
    // The order matters when several settings are on: a redirect wins over a wrong key, and a
    // wrong key over loading. 307 makes the client repeat the same method and body at the new
    // place.
    if (!redirect.empty()) {
      res.status = 307;
      res.set_header("Location", redirect + req.path);
      return true;
    }
    // An empty key turns the check off. Otherwise the header must match exactly, including the
    // single blank after "Bearer".
    if (!key.empty() && req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      res.set_content(errorBody(401, "Invalid API Key", "authentication_error"), kJsonType);
      return true;
    }
    if (loading) {
      res.status = 503;
      res.set_content(errorBody(503, "Loading model", "unavailable_error"), kJsonType);
      return true;
    }
    return false;
  }

  // Takes no lock, since props(), tokenize() and unknown() call it while holding the mutex. It
  // reads only the dialect, which the constructor sets before serving starts.
  static void notFound(FakeOpenAI& self, httplib::Response& res) {
    res.status = 404;
    if (self.dialect_ == Dialect::kLlamaCpp) {
      res.set_content(errorBody(404, "File Not Found", "not_found_error"), kJsonType);
    } else if (self.dialect_ == Dialect::kVllm) {
      res.set_content(R"({"detail":"Not Found"})", kJsonType);
    } else {
      res.set_content("Unexpected endpoint or method.", "text/plain");
    }
  }

  static void models(FakeOpenAI& self, const httplib::Request& req, httplib::Response& res) {
    if (gate(self, req, res)) return;
    std::lock_guard lock(self.mutex_);
    // Only status, raw body and content type of the scripted reply are used here. One without a
    // raw body gives an empty body, and its delay and shape have no effect.
    if (self.modelsReply_) {
      res.status = self.modelsReply_->status;
      res.set_content(self.modelsReply_->rawBody.value_or(""), self.modelsReply_->contentType);
      return;
    }
    ordered_json data = ordered_json::array();
    for (const auto& id : self.models_) {
      ordered_json entry{{"id", id}, {"object", "model"}, {"created", 1735689600}};
      if (self.dialect_ == Dialect::kVllm) {
        entry["owned_by"] = "vllm";
        entry["root"] = id;
        entry["parent"] = nullptr;
        // Only this dialect tells the configured window in the model list. The llama.cpp entry
        // carries a fixed training size instead, and its window is found through /props.
        entry["max_model_len"] = self.window_;
      } else if (self.dialect_ == Dialect::kLlamaCpp) {
        entry["owned_by"] = "llamacpp";
        entry["meta"] = {{"n_ctx_train", 40960}, {"n_vocab", 151936}};
      } else {
        entry["owned_by"] = "organization_owner";
      }
      data.push_back(std::move(entry));
    }
    res.set_content(compact({{"object", "list"}, {"data", std::move(data)}}), kJsonType);
  }

  static void props(FakeOpenAI& self, const httplib::Request& req, httplib::Response& res) {
    if (gate(self, req, res)) return;
    std::lock_guard lock(self.mutex_);
    // Served in the llama.cpp dialect alone, and only while the extras are on. The model path
    // below uses the first model, so the list must not be empty.
    if (self.dialect_ != Dialect::kLlamaCpp || !self.extras_) return notFound(self, res);
    res.set_content(compact({{"default_generation_settings", {{"n_ctx", self.window_}, {"temperature", 0.8}}},
                             {"total_slots", 1},
                             {"model_path", "/models/" + self.models_.front() + ".gguf"}}),
                    kJsonType);
  }

  static void tokenize(FakeOpenAI& self, const httplib::Request& req, httplib::Response& res) {
    if (gate(self, req, res)) return;
    std::lock_guard lock(self.mutex_);
    if (self.dialect_ == Dialect::kPlain || !self.extras_) return notFound(self, res);
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so the
    // checks below answer it with 400.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The scripted body replaces the count without looking at the request's form. A request
    // containing exactly "content":"" with no blank after the colon is exempt and gets the normal
    // answer.
    if (!self.tokenizeBody_.empty() && req.body.find(R"("content":"")") == std::string::npos) {
      res.set_content(self.tokenizeBody_, kJsonType);
      return;
    }
    if (self.dialect_ == Dialect::kLlamaCpp) {
      if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) {
        res.status = 400;
        res.set_content(errorBody(400, "\"content\" must be provided", "invalid_request_error"), kJsonType);
        return;
      }
      // Plain text is counted without template tokens. The share scales the count and the cast
      // cuts the fraction: 9 tokens at a share of 0.5 give 4 ids.
      const auto counted = static_cast<double>(tokens(body["content"].get<std::string>())) * self.tokenizeShare_;
      res.set_content(compact({{"tokens", tokenIds(static_cast<std::size_t>(counted))}}), kJsonType);
      return;
    }
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      res.status = 400;
      res.set_content(compact({{"object", "error"},
                               {"message", "Field required: messages"},
                               {"type", "BadRequestError"},
                               {"param", nullptr},
                               {"code", 400}}),
                      kJsonType);
      return;
    }
    // Adds up the contents of all messages, whereas chat() measures only the first. The share
    // applies to the text and not to the template tokens added afterwards.
    std::size_t text = 0;
    for (const auto& message : body["messages"]) text += tokens(message.value("content", ""));
    const std::size_t count =
        kTemplateTokens + static_cast<std::size_t>(static_cast<double>(text) * self.tokenizeShare_);
    res.set_content(compact({{"count", count}, {"max_model_len", self.window_}, {"tokens", tokenIds(count)}}),
                    kJsonType);
  }

  static void chat(FakeOpenAI& self, const httplib::Request& req, httplib::Response& res) {
    if (gate(self, req, res)) return;
    ChatRequest request;
    request.body = nlohmann::json::parse(req.body, nullptr, false);
    if (!request.body.is_object()) {
      res.status = 400;
      res.set_content(errorBody(400, "Failed to parse the request body as JSON", "invalid_request_error"), kJsonType);
      return;
    }
    request.model = request.body.value("model", "");
    // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the function.
    const auto& messages = request.body.value("messages", nlohmann::json::array());
    if (messages.is_array() && !messages.empty() && messages[0].is_object()) {
      request.prompt = messages[0].value("content", "");
    }
    // A missing max_tokens counts as 0, so only the prompt is then held against the window.
    const int maxTokens = request.body.value("max_tokens", 0);
    const std::size_t promptTokens = tokens(request.prompt) + kTemplateTokens;

    std::optional<ChatReply> reply;
    std::function<ChatReply(const ChatRequest&)> handler;
    std::string model;
    {
      std::lock_guard lock(self.mutex_);
      // Noted before the model and window checks, so a prompt refused below still counts towards
      // largestPrompt().
      self.largest_ = std::max(self.largest_, promptTokens);
      const bool known = std::find(self.models_.begin(), self.models_.end(), request.model) != self.models_.end();
      // The other dialects accept any model name.
      if (self.dialect_ == Dialect::kVllm && !known) {
        res.status = 404;
        res.set_content(compact({{"object", "error"},
                                 {"message", "The model `" + request.model + "` does not exist."},
                                 {"type", "NotFoundError"},
                                 {"param", nullptr},
                                 {"code", 404}}),
                        kJsonType);
        return;
      }
      const auto window = static_cast<std::size_t>(self.window_);
      // Here max_tokens plays no part, but the prompt must leave room for at least one token: with
      // a window of 4096, 4095 passes and 4096 is refused.
      if (self.dialect_ == Dialect::kLlamaCpp && promptTokens >= window) {
        ++self.refused_;
        res.status = 400;
        res.set_content(compact({{"error",
                                  {{"code", 400},
                                   {"message", "request (" + std::to_string(promptTokens) +
                                                   " tokens) exceeds the available "
                                                   "context size (" +
                                                   std::to_string(window) + " tokens), try increasing it"},
                                   {"type", "exceed_context_size_error"},
                                   {"n_prompt_tokens", promptTokens},
                                   {"n_ctx", window}}}}),
                        kJsonType);
        return;
      }
      // Prompt and requested completion must fit together, and an exact fit passes: with a window
      // of 4096 and max_tokens 512, a prompt of 3584 is taken and 3585 refused.
      if (self.dialect_ != Dialect::kLlamaCpp && promptTokens + static_cast<std::size_t>(maxTokens) > window) {
        ++self.refused_;
        res.status = 400;
        const std::string message = "This model's maximum context length is " + std::to_string(window) +
                                    " tokens. However, you requested " + std::to_string(promptTokens + maxTokens) +
                                    " tokens (" + std::to_string(promptTokens) + " in the messages, " +
                                    std::to_string(maxTokens) +
                                    " in the completion). Please reduce the length of the messages or completion.";
        res.set_content(compact({{"object", "error"},
                                 {"message", message},
                                 {"type", "BadRequestError"},
                                 {"param", nullptr},
                                 {"code", 400}}),
                        kJsonType);
        return;
      }
      // Reached only after the checks above, so a refused request leaves the queue as it was and
      // the scripted reply goes to the next accepted one.
      if (!self.queue_.empty()) {
        reply = std::move(self.queue_.front());
        self.queue_.pop_front();
      }
      // Copied so that it can be called after the lock is gone. The callback may then use the
      // server's own locking methods, and onChat() may replace it meanwhile.
      handler = self.handler_;
      // The llama.cpp dialect reports its first model whatever name was asked for, so its model
      // list must not be empty. The others echo the request.
      model = self.dialect_ == Dialect::kLlamaCpp ? self.models_.front() : request.model;
    }
    // A queued reply comes first, then the callback, then a fixed commit header.
    if (!reply) reply = handler ? handler(request) : ChatReply::text("chore: update files");
    // Sleeps without the lock, so other requests and the test's own calls go on meanwhile. The
    // sleep cannot be cut short.
    std::this_thread::sleep_for(reply->delay);
    res.status = reply->status;
    // A raw reply leaves here, so its shape, reasoning and null-content settings are not applied.
    if (reply->rawBody) {
      res.set_content(*reply->rawBody, reply->contentType);
      return;
    }
    ordered_json message{{"role", "assistant"}, {"content", reply->content}};
    // Null replaces whatever content the reply holds, while the reasoning is still sent if there
    // is any.
    if (reply->nullContent) message["content"] = nullptr;
    if (!reply->reasoning.empty()) message["reasoning_content"] = reply->reasoning;
    ordered_json body{
        {"id", "chatcmpl-7Zb3"},
        {"object", "chat.completion"},
        {"created", 1735689600},
        {"model", model},
        {"choices", ordered_json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}})},
        {"usage", {{"prompt_tokens", promptTokens}, {"completion_tokens", 12}, {"total_tokens", promptTokens + 12}}}};
    // A false result means that no special shape took over the sending, so the body is set in the
    // ordinary way.
    if (!sendShaped(res, reply->status, compact(body), reply->contentType, reply->shape)) {
      res.set_content(compact(body), reply->contentType);
    }
  }

  static void unknown(FakeOpenAI& self, const httplib::Request& req, httplib::Response& res) {
    if (gate(self, req, res)) return;
    std::lock_guard lock(self.mutex_);
    notFound(self, res);
  }
};

// Routes are tried in the order they were added, so the catch-all patterns must come last or they
// would hide the specific ones. Throws when no port can be bound, which happens before the thread
// is started.
FakeOpenAI::FakeOpenAI(Dialect dialect) : dialect_(dialect), server_(std::make_unique<httplib::Server>()) {
  auto& svr = *server_;
  svr.Get("/v1/models", [this](const httplib::Request& q, httplib::Response& r) { Routes::models(*this, q, r); });
  svr.Get("/props", [this](const httplib::Request& q, httplib::Response& r) { Routes::props(*this, q, r); });
  svr.Post("/tokenize", [this](const httplib::Request& q, httplib::Response& r) { Routes::tokenize(*this, q, r); });
  svr.Post("/v1/chat/completions",
           [this](const httplib::Request& q, httplib::Response& r) { Routes::chat(*this, q, r); });
  const auto unknown = [this](const httplib::Request& q, httplib::Response& r) { Routes::unknown(*this, q, r); };
  svr.Get(".*", unknown);
  svr.Post(".*", unknown);

  // The system picks a free port, so several servers can run side by side. Binding before the
  // thread starts makes the port known to url() without any waiting.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake OpenAI-style server: cannot bind 127.0.0.1");
  // The loop below holds the constructor until the server is running, so a test can connect at
  // once and the destructor's stop() meets a running server.
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
}

// stop() must come first, because the thread returns only once listening ends. Joining before the
// members are destroyed matters, as the handlers use them through `this`.
FakeOpenAI::~FakeOpenAI() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOpenAI::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces the whole list. In the llama.cpp dialect it needs at least one id, since /props and
// chat replies name the first.
void FakeOpenAI::setModels(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  models_ = std::move(ids);
}

void FakeOpenAI::setWindow(int tokens) {
  std::lock_guard lock(mutex_);
  window_ = tokens;
}

void FakeOpenAI::setApiKey(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

// The period runs from this call and replaces an earlier one. Zero ends the loading state at once.
void FakeOpenAI::setLoading(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  loadingUntil_ = std::chrono::steady_clock::now() + period;
}

void FakeOpenAI::setModelsReply(std::optional<ChatReply> reply) {
  std::lock_guard lock(mutex_);
  modelsReply_ = std::move(reply);
}

// The request path, which starts with a slash, is appended directly, so the base should not end in
// one. An empty base turns redirecting off.
void FakeOpenAI::setRedirect(std::string base) {
  std::lock_guard lock(mutex_);
  redirect_ = std::move(base);
}

// Off, both endpoints answer with the dialect's own 404, after the request has been recorded.
void FakeOpenAI::setTokenizeAndProps(bool on) {
  std::lock_guard lock(mutex_);
  extras_ = on;
}

// Affects only what /tokenize reports. chat() keeps using the full count, so a share below 1 makes
// the two disagree.
void FakeOpenAI::setTokenizeShare(double share) {
  std::lock_guard lock(mutex_);
  tokenizeShare_ = share;
}

void FakeOpenAI::setTokenizeBody(std::string body) {
  std::lock_guard lock(mutex_);
  tokenizeBody_ = std::move(body);
}

void FakeOpenAI::queueChat(ChatReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeOpenAI::onChat(std::function<ChatReply(const ChatRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Counts only chat requests turned down for the window, not those stopped by the gate or by an
// unknown model.
int FakeOpenAI::refusedAsTooLong() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// Includes the template tokens, as the window checks do.
std::size_t FakeOpenAI::largestPrompt() const {
  std::lock_guard lock(mutex_);
  return largest_;
}

// Returns a copy made under the lock, so the caller can walk through it while more requests
// arrive.
std::vector<RecordedRequest> FakeOpenAI::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The path must match in full; a prefix finds nothing.
std::vector<RecordedRequest> FakeOpenAI::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace korvel::testing
