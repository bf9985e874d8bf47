/*
 * Runs an HTTP server on a loopback port that answers the Ollama API with scripted replies and
 * records what it was asked. Requests arrive on the library's threads and go to the handlers in
 * Routes, which copy the script out under mutex_ and then work without the lock. Tests change the
 * script through the setters and wait on happened_, while stopping_ cuts delayed replies short
 * when the server is destroyed. Generate requests also pass through a token count, a window check
 * and bookkeeping of which clients are still being answered. FakeOllamaProcess runs the same
 * server in a forked child that lives until its parent closes a pipe.
 */
#include "tests/support/fake_ollama.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/budget/vocabulary.hpp"

// The benchmarks include this file without linking the test framework.
#ifndef KORVEL_FAKE_OLLAMA_NO_GTEST
#include <gtest/gtest.h>
// ADD_FAILURE records the failure without returning, so the macro also works in functions that
// return a value, and the server still answers afterwards.
#define KORVEL_FAKE_FAILURE(text) ADD_FAILURE() << (text)
#else
#define KORVEL_FAKE_FAILURE(text) std::fprintf(stderr, "fake Ollama: %s\n", std::string(text).c_str())
#endif

namespace korvel::testing {

namespace {

/// The accepted socket serving the client at `remotePort` (the library does
/// not hand it to handlers), or -1.
int socketOf(int serverPort, int remotePort) {
  // Descriptors 0 to 2 are the standard streams. A client in the same process owns a socket with
  // the two ports the other way round, so comparing local with the server's port and peer with the
  // client's picks the accepted end.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    // getsockname overwrote size with the length it stored, so it is reset before the next call.
    size = sizeof peer;
    // The listening socket has the same local port but no peer, so it drops out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == remotePort) return fd;
  }
  return -1;
}

/// Whether the client on `fd` is still there: its request was read whole, so
/// anything readable now is the end of the connection.
bool clientConnected(int fd) {
  // A socket that could not be found counts as connected, so a failed lookup never makes a request
  // look abandoned.
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  char byte = 0;
  // Zero bytes means the client closed its side. MSG_PEEK leaves any data in place for the
  // library, and MSG_DONTWAIT keeps the check from blocking.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Go's net/http buffers this much before it switches a reply to chunked.
constexpr std::size_t kChunkThreshold = 2048;
constexpr const char* kJsonType = "application/json; charset=utf-8";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The server's own comparison: case-insensitive, with ":latest" when no tag is given.
std::string canonicalModel(const std::string& name) {
  // A colon before the last slash belongs to a host and port, not to a tag: "host:5000/m" becomes
  // "host:5000/m:latest", while "host:5000/m:7b" stays as it is.
  const auto slash = name.rfind('/');
  const auto colon = name.rfind(':');
  const bool hasTag = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  return lower(hasTag ? name : name + ":latest");
}

std::string errorBody(const std::string& message) { return ollamaJson(ordered_json{{"error", message}}); }

// A fixed time keeps reply bodies identical from run to run.
std::string timestamp() { return "2025-10-22T13:48:38.125994535Z"; }

// A reply the size of a real one: the server echoes the prompt's tokens in "context".
std::string GenerateBody(const std::string& model, const std::string& response, std::size_t promptBytes,
                         std::optional<std::size_t> promptTokens) {
  ordered_json context = ordered_json::array();
  // Without a count the size is estimated from the bytes received: 400 bytes give 400 / 4 + 8 =
  // 108 tokens, with 4096 as the ceiling. A count passed in is reported unchanged, but the context
  // array still stops at 4096 entries.
  const std::size_t tokens = promptTokens.value_or(std::min<std::size_t>(promptBytes / 4 + 8, 4096));
  for (std::size_t i = 0; i < std::min<std::size_t>(tokens, 4096); ++i) context.push_back(100 + (i * 7919) % 150000);
  ordered_json body;
  body["model"] = model;
  body["created_at"] = timestamp();
  body["response"] = response;
  body["done"] = true;
  body["done_reason"] = "stop";
  body["context"] = std::move(context);
  body["total_duration"] = 1162761250;
  body["load_duration"] = 6683708;
  body["prompt_eval_count"] = tokens;
  body["prompt_eval_duration"] = 201222000;
  body["eval_count"] = 12;
  body["eval_duration"] = 953997000;
  return ollamaJson(body);
}

void send(httplib::Response& res, Framing framing, int status, std::string body, const std::string& type) {
  res.status = status;
  // In kAuto a body of 2048 bytes still goes out whole with its length, and one of 2049 is
  // chunked.
  const bool chunked = framing == Framing::kChunked || (framing == Framing::kAuto && body.size() > kChunkThreshold);
  if (!chunked) {
    res.set_content(body, type);
    return;
  }
  // The library calls the provider after this function has returned, so the body has to live in a
  // shared pointer that the lambda holds.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_chunked_content_provider(type, [shared](std::size_t, httplib::DataSink& sink) {
    // Several chunks, so a client that only handles one is caught.
    constexpr std::size_t kPiece = 1024;
    // A body of 2500 bytes goes out as 1024, 1024 and 452. A failed write means the connection is
    // gone, and returning false ends the reply there.
    for (std::size_t at = 0; at < shared->size(); at += kPiece) {
      if (!sink.write(shared->data() + at, std::min(kPiece, shared->size() - at))) return false;
    }
    sink.done();
    return true;
  });
}

// The printable character byte-level BPE writes for byte `b`, as UTF-8.
std::string byteChar(int b) {
  int cp = b;
  // Printable bytes keep their own code point. The others are numbered upwards from 256 in byte
  // order, so a space (0x20), with 32 such bytes below it, becomes 256 + 32 = U+0120.
  if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF))) {
    int next = 256;
    for (int i = 0; i < b; ++i) {
      if (!((i >= 0x21 && i <= 0x7E) || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF))) ++next;
    }
    cp = next;
  }
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else {
    // The highest code point produced is 323, so two UTF-8 bytes are enough. U+0120 is written as
    // C4 A0.
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

// Returns null when there is no reply, when its vocabulary cannot be read or is not supported, or
// when no counter can be built from it. Callers take null to mean that this reply brings no
// counting of its own.
std::shared_ptr<const ai::TokenCounter> counterOf(const std::optional<nlohmann::json>& show) {
  if (!show) return nullptr;
  auto vocabulary = ai::budget::Vocabulary::FromShowReply(*show);
  if (!vocabulary || !vocabulary->Supported()) return nullptr;
  auto counter = ai::budget::BpeCounter::Create(*vocabulary);
  if (!counter) return nullptr;
  return std::make_shared<const ai::budget::BpeCounter>(std::move(*counter));
}

// The reply without verbose: every array longer than five elements empty.
nlohmann::json terse(nlohmann::json show) {
  if (auto info = show.find("model_info"); info != show.end() && info->is_object()) {
    for (auto& [key, value] : info->items()) {
      if (value.is_array() && value.size() > 5) value = nlohmann::json::array();
    }
  }
  return show;
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found", "text/plain");
}

}  // namespace

std::string ollamaJson(const ordered_json& value) {
  // Compact output with non-ASCII text left as UTF-8. The replace handler substitutes invalid
  // UTF-8, where the default one would throw inside a request handler.
  const std::string plain = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size() + plain.size() / 16);
  for (const char c : plain) {
    // These bytes occur only inside strings in compact JSON, so escaping them here is safe.
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

GenerateReply GenerateReply::text(std::string response) {
  GenerateReply reply;
  reply.response = std::move(response);
  return reply;
}

GenerateReply GenerateReply::failure(int status, std::string error) {
  GenerateReply reply;
  reply.status = status;
  reply.error = std::move(error);
  return reply;
}

// generate() takes its message for prompts beyond the window from here, so scripted and detected
// overflows read the same.
GenerateReply GenerateReply::overflow() { return failure(400, "the input length exceeds the context length"); }

GenerateReply GenerateReply::raw(int status, std::string body, std::string contentType) {
  GenerateReply reply;
  reply.status = status;
  reply.rawBody = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

// Callable only on a temporary, so it chains onto a factory, as in
// GenerateReply::text("x").after(50ms), and moves the reply out instead of copying it.
GenerateReply GenerateReply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

PullReply PullReply::success() {
  const std::string digest = "sha256:2bada8a7450677000f678be90653b85d364de7db25eb5ea54136ada5f3933730";
  constexpr long long kTotal = 1'600'000'000;
  std::vector<ordered_json> objects;
  objects.push_back({{"status", "pulling manifest"}});
  objects.push_back({{"status", "pulling 2bada8a74506"}, {"digest", digest}, {"total", kTotal}});
  // The layer is first announced without a completed count, then reported at 400, 800 and 1600
  // million bytes.
  for (long long done : {kTotal / 4, kTotal / 2, kTotal}) {
    objects.push_back({{"status", "pulling 2bada8a74506"}, {"digest", digest}, {"total", kTotal}, {"completed", done}});
  }
  objects.push_back({{"status", "verifying sha256 digest"}});
  objects.push_back({{"status", "writing manifest"}});
  // pull() looks for this status before it adds the model to the list, so a stream without it
  // leaves the models unchanged.
  objects.push_back({{"status", "success"}});
  return stream(std::move(objects));
}

PullReply PullReply::stream(std::vector<ordered_json> objects, std::chrono::milliseconds gap) {
  PullReply reply;
  // The gap applies between lines: the first is sent at once, and each later one waits gap after
  // the line before it.
  for (auto& object : objects) reply.lines.push_back({std::move(object), reply.lines.empty() ? 0ms : gap});
  return reply;
}

PullReply PullReply::failure(int status, std::string error) {
  PullReply reply;
  reply.status = status;
  reply.rawBody = errorBody(error);
  reply.contentType = kJsonType;
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(std::string(name));
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Being nested in FakeOllama gives these handlers access to its private state. record, pause,
// hasModel and the answer bookkeeping each take mutex_ themselves, so a handler must not hold the
// lock when it calls them.
struct FakeOllama::Routes {
  static RecordedRequest capture(const httplib::Request& req) { return capture(req, req.body); }
  // generate() passes the body in separately because it reads the content itself, which leaves
  // req.body unfilled.
  static RecordedRequest capture(const httplib::Request& req, const std::string& body) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.headers.assign(req.headers.begin(), req.headers.end());
    r.body = body;
    return r;
  }

  static void tags(FakeOllama& self, const httplib::Request& req, httplib::Response& res) {
    self.record(capture(req));
    std::optional<TagsReply> scripted;
    std::vector<std::string> models;
    Framing framing;
    std::string digest;
    {
      std::lock_guard lock(self.mutex_);
      scripted = self.tags_;
      models = self.models_;
      digest = self.digest_;
      framing = self.framing_;
    }
    if (scripted) {
      // False means the server is being destroyed, so the wait ended early and no scripted reply
      // is set.
      if (!self.pause(scripted->delay)) return;
      send(res, framing, scripted->status, scripted->body, scripted->contentType);
      return;
    }
    ordered_json list = ordered_json::array();
    for (const auto& name : models) {
      list.push_back({{"name", name},
                      {"model", name},
                      {"modified_at", "2025-05-10T08:06:48.639712648-07:00"},
                      {"size", 4683075271LL},
                      {"digest", digest},
                      {"details",
                       {{"parent_model", ""},
                        {"format", "gguf"},
                        {"family", "qwen2"},
                        {"families", nullptr},
                        {"parameter_size", "7.6B"},
                        {"quantization_level", "Q4_K_M"}}}});
    }
    send(res, framing, 200, ollamaJson(ordered_json{{"models", std::move(list)}}), kJsonType);
  }

  static void generate(FakeOllama& self, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& content) {
    bool instant;
    {
      std::lock_guard lock(self.mutex_);
      instant = self.instant_;
    }
    // The body is read here, not by the library: an instant server drops it
    // unread, and a recording one reserves its full size up front.
    std::string raw;
    std::size_t received = 0;
    if (instant) {
      // The comma expression adds up the bytes and then yields true, which tells the library to
      // keep reading.
      content([&](const char*, std::size_t n) { return received += n, true; });
    } else {
      // A missing Content-Length parses as 0 and reserves nothing; append then grows the string as
      // needed.
      raw.reserve(static_cast<std::size_t>(std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)));
      content([&](const char* data, std::size_t n) { return raw.append(data, n), true; });
      received = raw.size();
    }
    GenerateRequest request;
    if (!instant) {
      // Recorded before parsing, so a malformed body or an unknown model still shows up in
      // requests(). Both return before the queue is touched and leave the scripted replies for
      // later requests.
      self.record(capture(req, raw));
      request.body = nlohmann::json::parse(raw, nullptr, false);
      if (request.body.is_discarded()) {
        send(res, Framing::kContentLength, 400, errorBody("unexpected EOF"), kJsonType);
        return;
      }
      if (request.body.is_object()) {
        request.model = request.body.value("model", "");
        request.prompt = request.body.value("prompt", "");
      }
    }

    if (!instant && !self.hasModel(request.model)) {
      send(res, Framing::kContentLength, 404, errorBody("model '" + request.model + "' not found"), kJsonType);
      return;
    }
    // The server's own count, and what it does with a prompt too long for the window.
    std::optional<std::size_t> counted;
    std::shared_ptr<const ai::TokenCounter> counter;
    std::size_t templateTokens = 0;
    bool windowCheck = false;
    if (!instant) {
      std::lock_guard lock(self.mutex_);
      counter = self.counter_;
      templateTokens = self.templateTokens_;
      windowCheck = self.windowCheck_;
    }
    if (counter) {
      // Counting runs without the lock. The shared pointer keeps this counter alive even if
      // setShow replaces it meanwhile.
      counted = counter->Count(request.prompt) + templateTokens;
      {
        std::lock_guard lock(self.mutex_);
        // This is the full count, taken before any truncation below lowers the reported one.
        self.promptCounts_.push_back(*counted);
      }
      const nlohmann::json options = request.body.value("options", nlohmann::json::object());
      const int context = options.is_object() ? options.value("num_ctx", 0) : 0;
      const int predict = options.is_object() ? options.value("num_predict", 0) : 0;
      // With num_ctx 4096 and num_predict 96 a prompt may use 4000 tokens. From 4001 on the test
      // is told of a failure, but the request is still answered normally up to 4096. A missing or
      // zero num_ctx skips the check.
      if (windowCheck && context > 0 && *counted > static_cast<std::size_t>(std::max(context - predict, 0))) {
        {
          KORVEL_FAKE_FAILURE("a prompt of " + std::to_string(*counted) + " tokens was sent for a window of " +
                              std::to_string(context) + " less " + std::to_string(predict) + " for the reply");
        }
        if (*counted > static_cast<std::size_t>(context)) {
          // A request that turns truncation off gets the overflow error; without the option
          // truncation is on.
          if (request.body.value("truncate", true) == false) {
            send(res, Framing::kContentLength, 400, errorBody(GenerateReply::overflow().error), kJsonType);
            return;
          }
          // Older servers keep the first four tokens and the last half of the window.
          counted = static_cast<std::size_t>(context - std::max((context - 4) / 2, 1));
        }
      }
    }

    std::optional<GenerateReply> reply;
    std::function<GenerateReply(const GenerateRequest&)> handler;
    Framing framing;
    {
      std::lock_guard lock(self.mutex_);
      // A queued reply is used once and comes before the handler, and the handler before the
      // default text. The handler is copied here and called after the lock is released, so it may
      // use the server's own methods.
      if (!self.queue_.empty()) {
        reply = std::move(self.queue_.front());
        self.queue_.pop_front();
      }
      handler = self.handler_;
      framing = self.framing_;
    }
    if (!reply) reply = handler ? handler(request) : GenerateReply::text("chore: update files");
    // Answering starts: the model is busy until the reply is sent or the client has gone.
    const int client = instant ? -1 : self.beginAnswer(req.remote_port);
    const bool answered = self.pauseForClient(reply->delay, client);
    if (!answered) {
      self.endAnswer(client);
      return;
    }

    if (reply->rawBody) {
      send(res, framing, reply->status, *reply->rawBody, reply->contentType);
    } else if (!reply->error.empty()) {
      send(res, framing, reply->status, errorBody(reply->error), reply->contentType);
    } else {
      // An instant server never parsed the request, so it has no model name to echo.
      const std::string model = instant ? std::string("qwen3.5:2b") : request.model;
      std::optional<std::size_t> reported = counted;
      // A scripted token count takes precedence over the counted one. With neither, GenerateBody
      // estimates from the size of the whole request body.
      if (reply->promptTokens) reported = static_cast<std::size_t>(*reply->promptTokens);
      std::string body = GenerateBody(model, reply->response, received, reported);
      // The body must still be intact if sendShaped returns false, so it is moved only in the
      // fallback.
      if (!sendShaped(res, reply->status, body, reply->contentType, reply->shape)) {
        send(res, framing, reply->status, std::move(body), reply->contentType);
      }
    }
    self.endAnswer(client);
  }

  static void pull(FakeOllama& self, const httplib::Request& req, httplib::Response& res) {
    self.record(capture(req));
    PullReply reply;
    {
      std::lock_guard lock(self.mutex_);
      reply = self.pull_;
    }
    if (reply.rawBody) {
      res.status = reply.status;
      res.set_content(*reply.rawBody, reply.contentType);
      return;
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string name;
    if (body.is_object()) name = body.value("model", body.value("name", ""));

    res.status = reply.status;
    // The stream is written after this handler returns, so the provider shares ownership of the
    // reply and holds its own copy of the name. The server pointer stays valid because the
    // destructor joins the listening thread.
    auto shared = std::make_shared<PullReply>(std::move(reply));
    FakeOllama* server = &self;
    res.set_chunked_content_provider(shared->contentType, [shared, server, name](std::size_t, httplib::DataSink& sink) {
      bool succeeded = false;
      for (const auto& line : shared->lines) {
        if (!server->pause(line.delay)) return false;
        const std::string text = ollamaJson(line.object) + "\n";
        if (!sink.write(text.data(), text.size())) return false;
        if (line.object.value("status", "") == "success") succeeded = true;
      }
      // The model appears only after all lines were written and one of them reported success. This
      // comes before the truncate check, so a stream cut off after success still adds it.
      if (succeeded && !name.empty()) {
        std::lock_guard lock(server->mutex_);
        if (server->pullAddsModel_) server->models_.push_back(name);
      }
      // Returning false drops the connection before the last chunk.
      if (shared->truncate) return false;
      sink.done();
      return true;
    });
  }

  static void show(FakeOllama& self, const httplib::Request& req, httplib::Response& res) {
    self.record(capture(req));
    std::shared_ptr<const std::string> verbose;
    std::optional<nlohmann::json> reply;
    {
      // Both are read under one lock so that they belong to the same setShow call. showBody_ is
      // set whenever show_ is, so verbose can be dereferenced once reply is known to exist.
      std::lock_guard lock(self.mutex_);
      reply = self.show_;
      verbose = self.showBody_;
    }
    if (!reply) return notFound(res);
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string name;
    if (body.is_object()) name = body.value("model", body.value("name", ""));
    if (!self.hasModel(name)) {
      send(res, Framing::kContentLength, 404, errorBody("model '" + name + "' not found"), kJsonType);
      return;
    }
    const bool wantsVerbose = body.is_object() && body.value("verbose", false);
    // ollamaJson takes ordered_json, so the reply is converted by dumping and parsing it. The
    // verbose body was serialized in advance because its token arrays are large.
    send(res, Framing::kAuto, 200, wantsVerbose ? *verbose : ollamaJson(ordered_json::parse(terse(*reply).dump())),
         kJsonType);
  }

  static void unknown(FakeOllama& self, const httplib::Request& req, httplib::Response& res) {
    self.record(capture(req));
    notFound(res);
  }
};

FakeOllama::FakeOllama() : server_(std::make_unique<httplib::Server>()), pull_(PullReply::success()) {
  // Built once per process: every server starts with the same small vocabulary.
  static const auto kSmallCounter = counterOf(smallShowReply());
  static const auto kSmallBody =
      std::make_shared<const std::string>(ollamaJson(ordered_json::parse(smallShowReply().dump())));
  show_ = smallShowReply();
  counter_ = kSmallCounter;
  showBody_ = kSmallBody;
  // The handlers below capture this, so the object must stay at one address while the server runs.
  auto& svr = *server_;
  svr.Get("/api/tags", [this](const httplib::Request& q, httplib::Response& r) { Routes::tags(*this, q, r); });
  svr.Post("/api/tags", [this](const httplib::Request& q, httplib::Response& r) {
    record(Routes::capture(q));
    r.status = 405;
    r.set_header("Allow", "HEAD, GET");
    r.set_content("405 method not allowed", "text/plain");
  });
  svr.Post("/api/generate", [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    Routes::generate(*this, q, r, c);
  });
  svr.Post("/api/pull", [this](const httplib::Request& q, httplib::Response& r) { Routes::pull(*this, q, r); });
  svr.Post("/api/show", [this](const httplib::Request& q, httplib::Response& r) { Routes::show(*this, q, r); });
  svr.Get("/", [this](const httplib::Request& q, httplib::Response& r) {
    record(Routes::capture(q));
    r.set_content("Ollama is running", "text/plain; charset=utf-8");
  });
  // The library tries handlers in the order they were registered, so these catch-all patterns must
  // come last or they would hide the routes above.
  const auto unknown = [this](const httplib::Request& q, httplib::Response& r) { Routes::unknown(*this, q, r); };
  svr.Get(".*", unknown);
  svr.Post(".*", unknown);
  svr.Put(".*", unknown);
  svr.Delete(".*", unknown);
  svr.Patch(".*", unknown);

  // Binding before the thread starts makes the port known here and lets a failure be thrown to the
  // caller. The loop at the end waits until the server runs, so that stop() takes effect even on
  // an object destroyed at once.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Ollama server: cannot bind 127.0.0.1");
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
}

FakeOllama::~FakeOllama() {
  {
    // Handlers may be asleep in pause or pauseForClient. Setting stop_ under the lock and waking
    // them first lets them return; otherwise the join below would last as long as the longest
    // scripted delay.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOllama::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllama::setModels(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  models_ = std::move(names);
}

void FakeOllama::setTags(std::optional<TagsReply> reply) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(reply);
}

void FakeOllama::queueGenerate(GenerateReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeOllama::onGenerate(std::function<GenerateReply(const GenerateRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeOllama::setPull(PullReply reply) {
  std::lock_guard lock(mutex_);
  pull_ = std::move(reply);
}

void FakeOllama::setPullAddsModel(bool on) {
  std::lock_guard lock(mutex_);
  pullAddsModel_ = on;
}

void FakeOllama::setFraming(Framing framing) {
  std::lock_guard lock(mutex_);
  framing_ = framing;
}

void FakeOllama::setShow(std::optional<nlohmann::json> reply) {
  // Parsing and serializing a vocabulary is slow, so both happen before the lock is taken. The
  // body must also be made before reply is moved from.
  auto counter = counterOf(reply);
  auto body = reply ? std::make_shared<const std::string>(ollamaJson(ordered_json::parse(reply->dump())))
                    : std::shared_ptr<const std::string>();
  std::lock_guard lock(mutex_);
  show_ = std::move(reply);
  if (counter) counter_ = std::move(counter);  // the server's own counting never stops
  showBody_ = std::move(body);
}

void FakeOllama::setDigest(std::string digest) {
  std::lock_guard lock(mutex_);
  digest_ = std::move(digest);
}

void FakeOllama::setTemplateTokens(std::size_t tokens) {
  std::lock_guard lock(mutex_);
  templateTokens_ = tokens;
}

void FakeOllama::setWindowCheck(bool on) {
  std::lock_guard lock(mutex_);
  windowCheck_ = on;
}

std::vector<std::size_t> FakeOllama::promptCounts() const {
  std::lock_guard lock(mutex_);
  return promptCounts_;
}

// Builds the vocabulary once and shares it: 256 byte tokens, 26 × 27 = 702 two-character tokens
// with one merge each, and 4 special ones, 962 in all. No merge yields more than two characters,
// so a word of n letters costs at least n / 2 tokens.
const nlohmann::json& smallShowReply() {
  static const nlohmann::json reply = [] {
    nlohmann::json tokens = nlohmann::json::array();
    nlohmann::json types = nlohmann::json::array();
    nlohmann::json merges = nlohmann::json::array();
    for (int b = 0; b < 256; ++b) {
      tokens.push_back(byteChar(b));
      types.push_back(1);
    }
    const std::string space = byteChar(' ');
    for (char a = 'a'; a <= 'z'; ++a) {
      for (char b = 'a'; b <= 'z'; ++b) {
        tokens.push_back(std::string{a, b});
        types.push_back(1);
        // Merges are listed as left part, space, right part, and earlier entries merge first. In
        // "add" the pair "a d" (index 3) goes before "d d" (index 84), giving "ad" and "d".
        merges.push_back(std::string{a, ' ', b});
      }
      tokens.push_back(space + a);
      types.push_back(1);
      merges.push_back(space + " " + a);
    }
    for (const char* special : {"<|im_start|>", "<|im_end|>", "<think>", "</think>"}) {
      tokens.push_back(special);
      types.push_back(3);
    }
    return nlohmann::json{{"template", "{{ .Prompt }}"},
                          {"details", {{"format", "gguf"}, {"family", "qwen3"}}},
                          {"model_info",
                           {{"general.architecture", "qwen3"},
                            {"qwen3.context_length", 40960},
                            {"tokenizer.ggml.model", "gpt2"},
                            {"tokenizer.ggml.pre", "qwen2"},
                            {"tokenizer.ggml.tokens", tokens},
                            {"tokenizer.ggml.token_type", types},
                            {"tokenizer.ggml.merges", merges}}}};
  }();
  return reply;
}

// An instant server neither records generate requests nor counts their tokens, so requests() and
// promptCounts() do not see them. awaitAnswered still counts them.
void FakeOllama::setInstant(bool on) {
  std::lock_guard lock(mutex_);
  instant_ = on;
}

std::vector<RecordedRequest> FakeOllama::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeOllama::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeOllama::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notifying after the lock is released lets a waiting test take mutex_ as soon as it wakes.
  happened_.notify_all();
}

bool FakeOllama::awaitRequests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  // await calls this with mutex_ already held, so it reads requests_ directly; requests(path)
  // would try to lock again.
  const auto reached = [&] {
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
  };
  return await(reached, count, timeout, "requests to " + std::string(path));
}

bool FakeOllama::awaitAnswered(std::size_t count, std::chrono::milliseconds timeout) const {
  return await([this] { return answered_; }, count, timeout, "generate requests answered");
}

bool FakeOllama::awaitAbandoned(std::size_t count, std::chrono::milliseconds timeout) const {
  return await([this] { return abandoned_; }, count, timeout, "generate requests abandoned by their client");
}

bool FakeOllama::await(const std::function<std::size_t()>& reached, std::size_t count,
                       std::chrono::milliseconds timeout, const std::string& what) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so events from before the call count too. On a
  // timeout the failure is reported here, and callers need not report it again.
  if (happened_.wait_for(lock, timeout, [&] { return reached() >= count; })) return true;
  KORVEL_FAKE_FAILURE("waited " + std::to_string(timeout.count()) + " ms for " + std::to_string(count) + " " + what +
                      ", saw " + std::to_string(reached()));
  return false;
}

bool FakeOllama::pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Returns early when the server stops. A zero wait does not sleep but still reports whether the
  // server is stopping.
  if (wait.count() > 0) stopping_.wait_for(lock, wait, [this] { return stop_; });
  return !stop_;
}

int FakeOllama::beginAnswer(int remotePort) {
  const int fd = socketOf(port_, remotePort);
  std::lock_guard lock(mutex_);
  // Adds one for each earlier request whose client is still waiting, so a third request at the
  // same time adds two. Clients that hung up are left out, since starting again after giving up is
  // not an overlap.
  for (const int other : answering_) {
    if (clientConnected(other)) ++overlaps_;
  }
  answering_.push_back(fd);
  ++answers_;
  return fd;
}

void FakeOllama::endAnswer(int fd) {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find(answering_.begin(), answering_.end(), fd);
    // Erases one entry only, as several requests may be listed under -1 when their sockets were
    // not found.
    if (it != answering_.end()) answering_.erase(it);
    // Abandoned requests are counted here as well, so answered_ covers every request that reached
    // beginAnswer or the instant path and then finished.
    ++answered_;
  }
  happened_.notify_all();
}

bool FakeOllama::pauseForClient(std::chrono::milliseconds wait, int fd) {
  const auto end = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Checked before the deadline, so even a reply without delay notices a client that has gone.
    // The caller's endAnswer sends the notification that wakes awaitAbandoned.
    if (!clientConnected(fd)) {
      ++abandoned_;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // Nothing signals when a client leaves, so the wait is cut into slices of at most 5 ms: a
    // delay of 12 ms waits about 5, 5 and 2. The lock is free during each slice.
    stopping_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(5)),
                       [this] { return stop_; });
  }
  return false;
}

std::size_t FakeOllama::overlaps() const {
  std::lock_guard lock(mutex_);
  return overlaps_;
}

std::size_t FakeOllama::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool FakeOllama::hasModel(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const std::string wanted = canonicalModel(name);
  // "Llama3" matches "llama3:latest". An empty name matches nothing, not even an empty entry in
  // the list.
  return std::any_of(models_.begin(), models_.end(),
                     [&](const std::string& m) { return !name.empty() && canonicalModel(m) == wanted; });
}

FakeOllamaProcess::FakeOllamaProcess(const std::function<void(FakeOllama&)>& configure) {
  int ready[2];
  int stop[2];
  // One pipe carries the port to the parent; the other tells the child when to stop. O_CLOEXEC
  // keeps programs the parent starts from inheriting the stop pipe, which would keep the child
  // serving after the parent closed its end.
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // The child must drop its own copy of the write end, or the read below would never see the end
    // of the pipe.
    close(stop[1]);
    int port = 0;
    {
      FakeOllama server;
      if (configure) configure(server);
      port = server.port();
      // The port is sent only after configure has run, so the parent cannot reach a server that is
      // half set up.
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      close(ready[1]);
      // Serve until the parent closes its end (or dies).
      char byte;
      while (read(stop[0], &byte, 1) > 0) {
      }
    }
    // _exit skips exit handlers and buffered output inherited from the parent, which would
    // otherwise run or be written twice. The block above has already destroyed the server.
    _exit(0);
  }
  // With this copy closed, a child that dies before sending its port ends the pipe, so the read
  // below returns instead of hanging and port_ is left alone.
  close(ready[1]);
  close(stop[0]);
  stopFd_ = stop[1];
  if (pid_ > 0) {
    int port = 0;
    if (read(ready[0], &port, sizeof port) == sizeof port) port_ = port;
  }
  close(ready[0]);
}

FakeOllamaProcess::~FakeOllamaProcess() {
  // Closing the pipe is what ends the child, so it must come before waitpid, which would otherwise
  // wait forever. The loop repeats the wait if a signal interrupts it.
  if (stopFd_ >= 0) close(stopFd_);
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string FakeOllamaProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace korvel::testing
