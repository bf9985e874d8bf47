#pragma once
// The HTTP layer under every model server kind: libcurl transfers with an
// overall time limit, the status line, the loopback proxy rule, JSON posts and
// a reply body that can be read while it streams in.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"

namespace korvel::ai::http {

/// A checked request URL.
struct Target {
  std::string url;
  bool loopback = false;  ///< proxies never apply to this machine's own server
};

/// `base` + `path`, checked before anything is sent. `server` names the kind
/// of server in the error ("invalid Ollama URL ...").
[[nodiscard]] core::Result<Target> MakeTarget(const std::string& base, std::string_view path, std::string_view server);

/// How a key sent to a URL would travel.
enum class KeyPath {
  kPrivate,     ///< https, or this machine's own server
  kPlainUrl,    ///< http:// to another host
  kPlainProxy,  ///< http:// to another host, through a proxy from the environment
};

/// How a key sent to `url` travels. An http:// URL of a host that is not
/// loopback sends it in the clear; through the proxy libcurl takes from the
/// environment for it (`http_proxy`, else `all_proxy` or `ALL_PROXY`) it
/// passes the proxy in the clear too. `env` looks a variable up ("" when unset).
[[nodiscard]] KeyPath KeyPathOf(const std::string& url, const std::function<std::string(const char*)>& env);
/// The proxy the environment names for an http:// URL, "" when none.
[[nodiscard]] std::string PlainProxy(const std::function<std::string(const char*)>& env);

/// The URL without "user:password@", for messages.
[[nodiscard]] std::string WithoutCredentials(std::string_view url);

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

/// What the header callback learns about the final reply.
struct ReplyHead {
  long status = 0;         ///< 0 until a status line arrived
  std::string statusText;  ///< "404 Not Found"
  bool complete = false;   ///< the final reply's header block has ended
};

/// One configured transfer; owns the handle, the header list and the error text.
struct Request {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  ReplyHead head;
  char errorText[CURL_ERROR_SIZE] = {};
  /// The reply went past the caller's cap and the transfer was stopped there.
  bool tooLarge = false;

  /// The failure's text: libcurl's detailed message when it gave one.
  [[nodiscard]] std::string failure(CURLcode code) const;
};

/// A transfer to `where` that gives up after `timeoutMs` (0: never).
[[nodiscard]] core::Result<std::unique_ptr<Request>> OpenRequest(const Target& where, long timeoutMs);

/// Sends `key` as "Authorization: Bearer", to this URL's host only: libcurl
/// keeps it off any other host, and redirects are never followed anyway.
void Bearer(Request& request, const std::string& key);

/// Makes the transfer a POST of `body` as JSON; `body` must outlive it.
void PostJson(Request& request, const std::string& body);

/// Runs the transfer to its end, the reply body appended to `reply`. A body
/// longer than `maxBytes` stops the transfer before anything past the cap is
/// kept, and sets `request.tooLarge`. Under an AbortScope whose flag gets set,
/// it ends within about 50 ms with CURLE_ABORTED_BY_CALLBACK, the connection closed.
[[nodiscard]] CURLcode Perform(Request& request, std::string& reply, std::size_t maxBytes);

/// "reply too large (over 1 MiB)" for a cap of 1 MiB; the text of every cap's error.
[[nodiscard]] std::string TooLargeText(std::size_t maxBytes, std::string_view what = "reply");

/// For its lifetime, transfers performed on this thread give up once `flag`
/// is set: a request sent ahead of need is dropped when it is not needed.
class AbortScope : core::NonCopyable {
 public:
  explicit AbortScope(const std::atomic<bool>& flag);
  ~AbortScope();

 private:
  const std::atomic<bool>* previous_;
};

/// Feeds a running transfer's body to an istream as it arrives, so values can
/// be decoded one by one while the download goes on. A line longer than
/// `maxLine` bytes, or no byte for `stallLimit`, stops it (0: no limit).
class StreamingBody : public std::streambuf, core::NonCopyable {
 public:
  explicit StreamingBody(Request& request, std::size_t maxLine = 0,
                         std::chrono::milliseconds stallLimit = std::chrono::milliseconds(0));
  ~StreamingBody() override;

  /// Runs the transfer until the reply's headers are in (or it ended).
  void awaitHead();
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] CURLcode result() const { return result_; }
  /// Stopped for a line over the cap (request.tooLarge is set too).
  [[nodiscard]] bool lineTooLong() const { return request_.tooLarge; }
  /// Stopped because no byte came for the stall limit.
  [[nodiscard]] bool stalled() const { return stalled_; }

 protected:
  int_type underflow() override;

 private:
  static size_t onData(char* data, size_t size, size_t count, void* user);
  void finish(CURLcode code);
  void pump();

  Request& request_;
  std::size_t maxLine_;
  std::chrono::milliseconds stallLimit_;
  std::size_t lineLength_ = 0;  // bytes since the last line feed
  std::chrono::steady_clock::time_point lastByte_ = std::chrono::steady_clock::now();
  bool stalled_ = false;
  CURLM* multi_;
  std::string arrived_;  // filled by libcurl
  std::string reading_;  // the get area
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace korvel::ai::http
