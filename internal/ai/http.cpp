/*
 * Checks request URLs, configures libcurl transfers and runs them. MakeTarget's result feeds
 * OpenRequest, whose Request then takes a key from Bearer and a body from PostJson before it runs.
 * Perform collects a whole reply under a byte cap, while a StreamingBody moves the transfer on as
 * its reader asks for more. Each installs its own write callback, so a request is run by one or
 * the other. libcurl holds raw pointers into the Request and into whichever runner is in use, so
 * both must stay in place while the transfer runs.
 */
#include "internal/ai/http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "internal/ai/cabundle.hpp"
#include "internal/core/text.hpp"

namespace korvel::ai::http {

namespace {

// libcurl's global set-up is not thread-safe and costs start-up time, so it
// happens once, at the first request.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs once per header line. Each status line starts a new reply head, so after "HTTP/1.1 100
// Continue" the blank line completes nothing (100 is below 200), and the final reply's status line
// replaces the interim one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& head = *static_cast<ReplyHead*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": there is no getter for the reason phrase.
    const auto space = line.find(' ');
    head.statusText = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    // Parsing stops at the space: "404 Not Found" gives 404, an empty text gives 0.
    head.status = std::strtol(head.statusText.c_str(), nullptr, 10);
    head.complete = false;
  } else if (line.empty() && head.status >= 200) {
    head.complete = true;
  }
  return size * count;
}

thread_local const std::atomic<bool>* tAbort = nullptr;

// How often a transfer under an AbortScope looks at its flag.
constexpr int kAbortPollMs = 50;

// Where a capped body goes.
struct CappedReply {
  Request& request;
  std::string& out;
  std::size_t maxBytes;
};

size_t appendTo(char* data, size_t size, size_t count, void* user) {
  auto& reply = *static_cast<CappedReply*>(user);
  const std::size_t n = size * count;
  // Comparing with the room left avoids overflow in a sum, and Perform keeps the cap at or above
  // the starting size, so the subtraction cannot wrap. With a cap of 100 and 90 bytes held, a
  // chunk of 10 fits and one of 11 is refused whole.
  if (n > reply.maxBytes - reply.out.size()) {
    // libcurl reports the refused write as a plain write error; this flag tells the cap apart from
    // other failures.
    reply.request.tooLarge = true;
    return 0;  // libcurl stops the transfer
  }
  reply.out.append(data, n);
  return n;
}

bool isLoopback(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (core::EqualsIgnoringCase(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void jsonHeaders(Request& request) {
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty Expect header stops libcurl from waiting for "100 Continue" on large bodies.
  list = curl_slist_append(list, "Expect:");
  // libcurl does not copy the list, so the request owns it until the transfer is over.
  request.headers.reset(list);
  curl_easy_setopt(request.easy.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(request.easy.get(), CURLOPT_POST, 1L);
}

}  // namespace

std::string WithoutCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

core::Result<Target> MakeTarget(const std::string& base, std::string_view path, std::string_view server) {
  initCurl();
  Target t{base + std::string(path), false};
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return core::Fail("building request: out of memory");
  // Without flags libcurl guesses no scheme, so a URL that lacks one is an error here.
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, t.url.c_str(), 0);
  char* hostPart = nullptr;
  if (rc == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK) {
    t.loopback = isLoopback(hostPart);
    curl_free(hostPart);
  }
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) {
    return core::Fail("invalid {} URL {}: {}", server, WithoutCredentials(t.url), curl_url_strerror(rc));
  }
  return t;
}

std::string PlainProxy(const std::function<std::string(const char*)>& env) {
  // libcurl reads only the lower-case http_proxy (the upper case is ignored on purpose).
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    if (std::string value = env(name); !value.empty()) return value;
  }
  return {};
}

KeyPath KeyPathOf(const std::string& url, const std::function<std::string(const char*)>& env) {
  auto where = MakeTarget(url, "", "model server");
  if (!where || where->loopback) return KeyPath::kPrivate;
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || !core::EqualsIgnoringCase(url.substr(0, scheme), "http")) return KeyPath::kPrivate;
  return PlainProxy(env).empty() ? KeyPath::kPlainUrl : KeyPath::kPlainProxy;
}

// The buffer stays empty when libcurl adds no detail, or when the code was set here, as for an
// abort.
std::string Request::failure(CURLcode code) const {
  return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
}

core::Result<std::unique_ptr<Request>> OpenRequest(const Target& where, long timeoutMs) {
  // On the heap, because the error buffer and the head are registered with libcurl by address
  // below; moving the Request itself would leave those pointers dangling.
  auto request = std::make_unique<Request>();
  request->easy.reset(curl_easy_init());
  CURL* e = request->easy.get();
  if (e == nullptr) return core::Fail("building request: cannot create a transfer");
  curl_easy_setopt(e, CURLOPT_URL, where.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  UseSystemCAs(e);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, request->errorText);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &request->head);
  // Proxies from the environment apply, but never to the local server: a
  // proxy cannot reach this machine's loopback. Setting NOPROXY instead would
  // override the user's own NO_PROXY.
  if (where.loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");
  return request;
}

void Bearer(Request& request, const std::string& key) {
  CURL* e = request.easy.get();
  // libcurl's own bearer option, not a hand-made header: it keeps the key out
  // of the header list and away from any host but this one.
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
  curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, key.c_str());
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void PostJson(Request& request, const std::string& body) {
  jsonHeaders(request);
  CURL* e = request.easy.get();
  // Not copied: `body` outlives the transfer.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  // The explicit size lets a body with NUL bytes go out whole.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

// Scopes nest: the destructor puts the outer flag back, so they must end in reverse order and on
// the thread that made them. The flag must outlive the scope.
AbortScope::AbortScope(const std::atomic<bool>& flag) : previous_(tAbort) { tAbort = &flag; }

AbortScope::~AbortScope() { tAbort = previous_; }

CURLcode Perform(Request& request, std::string& reply, std::size_t maxBytes) {
  // `reply` may already hold text; raising the cap to its size keeps the room left in appendTo
  // from going negative.
  CappedReply capped{request, reply, std::max(maxBytes, reply.size())};
  curl_easy_setopt(request.easy.get(), CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(request.easy.get(), CURLOPT_WRITEDATA, &capped);
  const std::atomic<bool>* abort = tAbort;
  if (abort == nullptr) return curl_easy_perform(request.easy.get());

  // The easy interface looks at a progress callback only about once a second
  // while the server is quiet; a multi loop can give up at once.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, request.easy.get());
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    if (abort->load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    // This wait bounds how late the flag is noticed; it is skipped once the result is in.
    if (!done) curl_multi_poll(multi, nullptr, 0, kAbortPollMs, nullptr);
  }
  // Removing the handle mid-transfer closes its connection: the server sees the client go.
  curl_multi_remove_handle(multi, request.easy.get());
  curl_multi_cleanup(multi);
  return result;
}

// Picks the largest unit that divides the cap exactly, so the figure is never rounded: 1048576
// gives "1 MiB", 2048 gives "2 KiB" and 1536 stays "1536 bytes".
std::string TooLargeText(std::size_t maxBytes, std::string_view what) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  std::string size;
  if (maxBytes % kMiB == 0) {
    size = fmt::format("{} MiB", maxBytes / kMiB);
  } else if (maxBytes % kKiB == 0) {
    size = fmt::format("{} KiB", maxBytes / kKiB);
  } else {
    size = fmt::format("{} bytes", maxBytes);
  }
  return fmt::format("{} too large (over {})", what, size);
}

// Nothing is sent until the first pump. Without a multi handle the body starts out done, which
// keeps pump from ever running on a null handle. `request` must outlive this object.
StreamingBody::StreamingBody(Request& request, std::size_t maxLine, std::chrono::milliseconds stallLimit)
    : request_(request), maxLine_(maxLine), stallLimit_(stallLimit), multi_(curl_multi_init()) {
  curl_easy_setopt(request_.easy.get(), CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(request_.easy.get(), CURLOPT_WRITEDATA, this);
  if (multi_ != nullptr)
    curl_multi_add_handle(multi_, request_.easy.get());
  else
    finish(CURLE_OUT_OF_MEMORY);
}

StreamingBody::~StreamingBody() {
  if (multi_ != nullptr) {
    curl_multi_remove_handle(multi_, request_.easy.get());
    curl_multi_cleanup(multi_);
  }
}

void StreamingBody::awaitHead() {
  while (!request_.head.complete && !done_) pump();
}

// Called when the get area is used up, so `reading_` may be replaced. Two buffers are kept because
// libcurl's appends could move memory still being read. Bytes that came before the end or a
// failure are handed out first; both then look like end of file, and result() tells them apart.
StreamingBody::int_type StreamingBody::underflow() {
  while (arrived_.empty() && !done_) pump();
  if (arrived_.empty()) return traits_type::eof();
  reading_.swap(arrived_);
  arrived_.clear();
  setg(reading_.data(), reading_.data(), reading_.data() + reading_.size());
  return traits_type::to_int_type(*gptr());
}

size_t StreamingBody::onData(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<StreamingBody*>(user);
  const std::string_view chunk(data, size * count);
  body.lastByte_ = std::chrono::steady_clock::now();
  if (body.maxLine_ != 0) {
    // The count carries over between chunks. With a limit of 5, "abc" leaves 3; "de" and a line
    // feed then fit and reset it to 0, while "def" reaches 6 and stops the transfer.
    std::size_t run = body.lineLength_;
    for (const char c : chunk) {
      run = c == '\n' ? 0 : run + 1;
      if (run > body.maxLine_) {
        body.request_.tooLarge = true;
        return 0;  // libcurl stops the transfer; the long line is never held
      }
    }
    body.lineLength_ = run;
  }
  body.arrived_.append(chunk);
  return chunk.size();
}

void StreamingBody::finish(CURLcode code) {
  done_ = true;
  result_ = code;
}

// One step of the transfer. It returns without waiting once there are bytes to read or the
// transfer has ended; otherwise it sleeps until there is activity, at most a second.
void StreamingBody::pump() {
  int running = 0;
  if (curl_multi_perform(multi_, &running) != CURLM_OK) return finish(CURLE_RECV_ERROR);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE) finish(message->data.result);
  }
  if (done_ || !arrived_.empty()) return;
  // Measured after curl_multi_perform, so bytes that waited while the reader was busy reset the
  // clock first. Only body bytes count, and the time before the first one counts as silence too.
  if (stallLimit_.count() > 0 && std::chrono::steady_clock::now() - lastByte_ >= stallLimit_) {
    stalled_ = true;
    return finish(CURLE_OPERATION_TIMEDOUT);
  }
  curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
}

}  // namespace korvel::ai::http
