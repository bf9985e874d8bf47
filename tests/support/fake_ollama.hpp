#pragma once
// A local stand-in for the Ollama server, speaking its wire format: compact
// JSON with < > & escaped as \u003c \u003e \u0026, Content-Length or chunked
// framing, ndjson pull streams, {"error":...} bodies, plain-text 404 for
// unknown paths. Listens on 127.0.0.1 with an ephemeral port.
//
//   FakeOllama ollama;                                   // one model: qwen3.5:2b
//   ollama.queueGenerate(GenerateReply::text("feat(api): add x"));
//   sandbox.extra()["GH_KORVEL_OLLAMA_HOST"] = ollama.url();
//   ... run the binary ...
//   EXPECT_EQ(ollama.requests("/api/generate").size(), 1u);

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/model.hpp"
#include "tests/support/reply_shape.hpp"

namespace httplib {
class Server;
}

namespace korvel::testing {

/// How reply bodies are framed on the wire.
enum class Framing {
  kAuto,           ///< as the real server: Content-Length up to 2048 bytes, chunked above
  kContentLength,  ///< always Content-Length
  kChunked,        ///< always Transfer-Encoding: chunked
};

/// `value` as the real server writes it: compact, no trailing newline, with
/// < > & written as \u003c \u003e \u0026.
[[nodiscard]] std::string ollamaJson(const nlohmann::ordered_json& value);

/// One scripted reply to POST /api/generate.
struct GenerateReply {
  std::string response;  ///< "response" of a 200 reply
  int status = 200;
  std::string error;                   ///< non-empty: the body is {"error":error}
  std::optional<std::string> rawBody;  ///< sent verbatim instead of any JSON
  std::string contentType = "application/json; charset=utf-8";
  std::chrono::milliseconds delay{0};  ///< waited before anything is sent
  /// "prompt_eval_count" of a 200 reply instead of the server's own count
  /// (an older server that cut the prompt reports fewer).
  std::optional<int> promptTokens;
  /// Cut off or trickling on the wire.
  ReplyShape shape;

  /// 200 with this "response" text.
  [[nodiscard]] static GenerateReply text(std::string response);
  /// `status` with the body {"error":error}.
  [[nodiscard]] static GenerateReply failure(int status, std::string error);
  /// The 400 a server that knows "truncate" gives for a prompt longer than the context.
  [[nodiscard]] static GenerateReply overflow();
  /// `status` with `body` verbatim.
  [[nodiscard]] static GenerateReply raw(int status, std::string body,
                                         std::string contentType = "text/plain; charset=utf-8");
  /// The same reply, sent after `wait`.
  [[nodiscard]] GenerateReply after(std::chrono::milliseconds wait) &&;
};

/// What the generate callback sees of a request.
struct GenerateRequest {
  std::string model;
  std::string prompt;
  nlohmann::json body;  ///< the whole decoded body (null if it did not decode)
};

/// One line of a pull stream: a JSON object (written with ollamaJson and "\n"),
/// sent after `delay`.
struct PullLine {
  nlohmann::ordered_json object;
  std::chrono::milliseconds delay{0};
};

/// The reply to POST /api/pull.
struct PullReply {
  int status = 200;
  std::vector<PullLine> lines;         ///< the ndjson stream of a 200 reply
  std::optional<std::string> rawBody;  ///< sent verbatim (Content-Length) instead of lines
  std::string contentType = "application/x-ndjson";
  /// Cut the connection after the lines, without ending the chunked stream.
  bool truncate = false;

  /// A complete download: manifest, one layer in several progress objects, verify, write, success.
  [[nodiscard]] static PullReply success();
  /// A 200 stream of these objects, each `gap` after the one before.
  [[nodiscard]] static PullReply stream(std::vector<nlohmann::ordered_json> objects,
                                        std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  /// `status` with the body {"error":error}.
  [[nodiscard]] static PullReply failure(int status, std::string error);
};

/// The reply to GET /api/tags when the model list is not enough.
struct TagsReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  std::chrono::milliseconds delay{0};
};

/// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string path;  ///< without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first header of that name (any case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class FakeOllama {
 public:
  /// Starts serving at once; stops (and cuts scripted waits short) on destruction.
  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  /// "http://127.0.0.1:PORT".
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const { return port_; }

  /// The names /api/tags lists (default: "qwen3.5:2b"). A generate request for
  /// a model not listed gets 404 {"error":"model 'X' not found"}, as the real
  /// server answers (names compared without case, a missing tag meaning ":latest").
  void setModels(std::vector<std::string> names);
  /// Replaces the /api/tags reply verbatim (clears with std::nullopt).
  void setTags(std::optional<TagsReply> reply);

  /// Replies used in order, one per generate request, before the callback.
  void queueGenerate(GenerateReply reply);
  /// Answers generate requests once the queue is empty (default: a fixed commit header).
  void onGenerate(std::function<GenerateReply(const GenerateRequest&)> handler);

  /// The reply to every pull request (default: PullReply::success()).
  void setPull(PullReply reply);
  /// A successful pull adds the pulled name to the model list (default on).
  void setPullAddsModel(bool on);

  /// The verbose /api/show reply (default: smallShowReply()); nullopt makes
  /// /api/show unknown, as on a server that predates it. A request without
  /// "verbose": true gets the reply with its long arrays emptied, as the real
  /// server answers. Prompts are counted with the last usable vocabulary set.
  void setShow(std::optional<nlohmann::json> reply);
  /// The "digest" of every /api/tags entry.
  void setDigest(std::string digest);
  /// Tokens the server's template adds to each prompt (default 13, as Qwen's).
  void setTemplateTokens(std::size_t tokens);
  /// Fail the running test on a prompt over num_ctx less num_predict, and treat
  /// one over num_ctx as the real server does (default on). Off, any prompt is taken.
  void setWindowCheck(bool on);
  /// The server's count of each generate prompt so far (template included), in order.
  [[nodiscard]] std::vector<std::size_t> promptCounts() const;

  /// Framing of JSON replies (default kAuto). Pull streams are always chunked.
  void setFraming(Framing framing);

  /// Answer generate requests without decoding or recording them, for
  /// measurements where the server's own work must not count (default off).
  void setInstant(bool on);

  /// Generate requests that arrived while another one was being answered
  /// (delay running or reply being written, its client still connected), as
  /// a server that generates one reply at a time would have had to queue.
  [[nodiscard]] std::size_t overlaps() const;
  /// Generate requests whose client went away before the reply (a scripted
  /// delay is cut short then, as the real server stops generating).
  [[nodiscard]] std::size_t abandoned() const;

  /// Every request so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  /// Those with this path.
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view path) const;

  // The waits below return true once it has happened. After `timeout` they
  // fail the running test, saying what was waited for, and return false.

  /// Waits until `count` requests with this path have arrived.
  [[nodiscard]] bool awaitRequests(std::string_view path, std::size_t count,
                                   std::chrono::milliseconds timeout = kAwaitTimeout) const;
  /// Waits until `count` generate requests are done with: their reply handed
  /// to the connection, or their client gone.
  [[nodiscard]] bool awaitAnswered(std::size_t count, std::chrono::milliseconds timeout = kAwaitTimeout) const;
  /// Waits until abandoned() reaches `count`.
  [[nodiscard]] bool awaitAbandoned(std::size_t count, std::chrono::milliseconds timeout = kAwaitTimeout) const;

  /// Long enough for any loaded machine; a wait that runs out is a failure.
  static constexpr std::chrono::milliseconds kAwaitTimeout{30000};

 private:
  struct Routes;
  void record(RecordedRequest request);
  /// Sleeps up to `wait`; false when the server is stopping.
  bool pause(std::chrono::milliseconds wait);
  /// A generate reply is being worked on for the client at `remotePort`;
  /// returns its socket (-1 when not found) for the calls below.
  int beginAnswer(int remotePort);
  void endAnswer(int fd);
  /// Sleeps up to `wait`; false when the server is stopping or the client left.
  bool pauseForClient(std::chrono::milliseconds wait, int fd);
  /// Waits until `reached()`, called under mutex_, is at least `count`; on
  /// timeout fails the test with `what` and what was reached.
  bool await(const std::function<std::size_t()>& reached, std::size_t count, std::chrono::milliseconds timeout,
             const std::string& what) const;
  [[nodiscard]] bool hasModel(const std::string& name) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  mutable std::condition_variable happened_;  // a request arrived or an answer ended
  bool stop_ = false;
  std::vector<std::string> models_{"qwen3.5:2b"};
  std::optional<TagsReply> tags_;
  std::deque<GenerateReply> queue_;
  std::function<GenerateReply(const GenerateRequest&)> handler_;
  PullReply pull_;
  bool pullAddsModel_ = true;
  Framing framing_ = Framing::kAuto;
  bool instant_ = false;
  std::vector<RecordedRequest> requests_;
  std::optional<nlohmann::json> show_;
  std::shared_ptr<const std::string> showBody_;      // show_ as the server writes it
  std::shared_ptr<const ai::TokenCounter> counter_;  // from show_, when it has a usable vocabulary
  std::string digest_ = "0a8c266910232fd3291e71e5ba1e058cc5af9d411192cf88b6d30e92b6e73163";
  std::size_t templateTokens_ = 13;
  bool windowCheck_ = true;
  std::vector<std::size_t> promptCounts_;
  std::vector<int> answering_;  // sockets of the generate replies being worked on
  std::size_t answers_ = 0;
  std::size_t answered_ = 0;  // answers ended, sent or abandoned
  std::size_t overlaps_ = 0;
  std::size_t abandoned_ = 0;
};

/// A small byte-level vocabulary in the /api/show shape: the 256 byte tokens,
/// then one token per pair of lowercase letters and per blank + letter, so
/// words count at about two bytes a token. Counts like the real thing, loads fast.
[[nodiscard]] const nlohmann::json& smallShowReply();

/// A FakeOllama in a forked child process, so that its work is not counted in
/// the measurements of the parent. The request record stays in the child.
class FakeOllamaProcess {
 public:
  /// Forks; `configure` runs in the child on its server before it reports ready.
  explicit FakeOllamaProcess(const std::function<void(FakeOllama&)>& configure = {});
  /// Stops the child and waits for it.
  ~FakeOllamaProcess();
  FakeOllamaProcess(const FakeOllamaProcess&) = delete;
  FakeOllamaProcess& operator=(const FakeOllamaProcess&) = delete;

  [[nodiscard]] std::string url() const;
  [[nodiscard]] bool running() const { return port_ > 0; }

 private:
  int pid_ = -1;
  int port_ = 0;
  int stopFd_ = -1;
};

}  // namespace korvel::testing
