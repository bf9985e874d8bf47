#include "internal/ai/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::ai {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr long kReadyLimitMs = 5000;

// libcurl's global set-up is not thread-safe and costs start-up time, so it
// happens once, at the first request.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the header callback learns about the final reply.
struct ReplyHead {
  long status = 0;         // 0 until a status line arrived
  std::string statusText;  // "404 Not Found"
  bool complete = false;   // the final reply's header block has ended
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& head = *static_cast<ReplyHead*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": there is no getter for the reason phrase.
    const auto space = line.find(' ');
    head.statusText = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    head.status = std::strtol(head.statusText.c_str(), nullptr, 10);
    head.complete = false;
  } else if (line.empty() && head.status >= 200) {
    head.complete = true;
  }
  return size * count;
}

size_t appendTo(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Reply members match by exact name, else without regard to case.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A text member; absent or null reads as empty.
core::Result<std::string> textMember(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return core::Fail("member \"{}\" is a {}, not a string", name, value->type_name());
  return value->get<std::string>();
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string decoderMessage(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// A read-only stream over bytes that are already in memory.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// The first JSON value of `bytes`; whatever follows it is not looked at.
core::Result<json> decodeFirst(std::string_view bytes) {
  ViewBuf buf(bytes);
  std::istream in(&buf);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return core::Fail(core::Error(decoderMessage(e)));
  }
  return value;
}

// The base URL without "user:password@", for messages.
std::string withoutCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool isLoopback(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (equalFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A parsed request target: the URL is checked before anything is sent.
struct Target {
  std::string url;
  bool loopback = false;
};

core::Result<Target> target(const std::string& host, std::string_view path) {
  initCurl();
  Target t{host + std::string(path), false};
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return core::Fail("building request: out of memory");
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, t.url.c_str(), 0);
  char* hostPart = nullptr;
  if (rc == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK) {
    t.loopback = isLoopback(hostPart);
    curl_free(hostPart);
  }
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) {
    return core::Fail("invalid Ollama URL {}: {}", withoutCredentials(t.url), curl_url_strerror(rc));
  }
  return t;
}

// One configured transfer; owns the handle, the header list and the error text.
struct Request {
  Easy easy;
  Slist headers;
  ReplyHead head;
  char errorText[CURL_ERROR_SIZE] = {};

  // The failure's text: libcurl's detailed message when it gave one.
  [[nodiscard]] std::string failure(CURLcode code) const {
    return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
  }
};

core::Result<std::unique_ptr<Request>> open(const Target& t, long timeoutMs) {
  auto request = std::make_unique<Request>();
  request->easy.reset(curl_easy_init());
  CURL* e = request->easy.get();
  if (e == nullptr) return core::Fail("building request: cannot create a transfer");
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, request->errorText);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &request->head);
  // Proxies from the environment apply, but never to the local server: a
  // proxy cannot reach this machine's loopback. Setting NOPROXY instead would
  // override the user's own NO_PROXY.
  if (t.loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");
  return request;
}

void jsonHeaders(Request& request) {
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty Expect header stops libcurl from waiting for "100 Continue" on large bodies.
  list = curl_slist_append(list, "Expect:");
  request.headers.reset(list);
  curl_easy_setopt(request.easy.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(request.easy.get(), CURLOPT_POST, 1L);
}

void postJson(Request& request, const std::string& body) {
  jsonHeaders(request);
  CURL* e = request.easy.get();
  // Not copied: `body` outlives the transfer.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

std::string compact(const ordered_json& value) {
  // Invalid UTF-8 from a diff becomes U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Bytes that go into a JSON string unchanged: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The first byte at or after `i`, before `limit`, that is not plain: eight
// bytes at a time (sixteen where the processor allows) while none is.
std::size_t plainEnd(const unsigned char* s, std::size_t i, std::size_t limit) {
#if defined(__SSE2__)
  // Sixteen at a time; as signed bytes, everything from 0x80 up is below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto anyZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= limit) {
    std::uint64_t w;
    std::memcpy(&w, s + i, sizeof w);
    const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t special = (w & kHigh) | below20 | anyZero(w ^ (kOnes * '"')) | anyZero(w ^ (kOnes * '\\'));
    if (special != 0) {
      // The lowest flagged byte is always a real one (borrows only run upwards).
      if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(special) >> 3);
      break;
    }
    i += 8;
  }
  while (i < limit && kPlainBytes[s[i]]) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence at `s`, or 0 with `valid` set to
// the length of its longest valid prefix (the bytes one U+FFFD stands for).
std::size_t utf8Sequence(const unsigned char* s, std::size_t left, std::size_t& valid) {
  const unsigned char lead = s[0];
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else length = 0;
  if (lead == 0xE0) low = 0xA0;   // overlong
  if (lead == 0xED) high = 0x9F;  // surrogates
  if (lead == 0xF0) low = 0x90;   // overlong
  if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  valid = 1;
  if (length == 0) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= left) return 0;
    const unsigned char c = s[k];
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    valid = k + 1;
  }
  return length;
}

// Sinks for escapeJson: one appends, one writes into a buffer known to have
// room, one only counts.
struct Appender {
  std::string& out;
  void append(const char* data, std::size_t n) { out.append(data, n); }
};
struct BufferWriter {
  char* at;
  void append(const char* data, std::size_t n) {
    std::memcpy(at, data, n);
    at += n;
  }
};
struct ByteCount {
  std::size_t size = 0;
  void append(const char*, std::size_t n) { size += n; }
};

// Writes text[from, limit) as JSON string content, byte for byte what
// nlohmann's dump writes (no ASCII escaping, U+FFFD for invalid UTF-8), at
// memcpy-like speed: dump walks a UTF-8 state machine per byte, which
// dominated large commit prompts. A sequence begun before `limit` is finished
// past it; returns where writing stopped.
template <class Sink>
std::size_t escapeJson(Sink& out, std::string_view text, std::size_t from, std::size_t limit) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  limit = std::min(limit, n);
  std::size_t i = from;
  while (i < limit) {
    const std::size_t start = i;
    i = plainEnd(s, i, limit);
    out.append(text.data() + start, i - start);
    if (i >= limit) break;
    const unsigned char c = s[i];
    if (c >= 0x80) {
      std::size_t valid = 0;
      if (const std::size_t length = utf8Sequence(s + i, n - i, valid)) {
        out.append(text.data() + i, length);
        i += length;
      } else {
        out.append("\xEF\xBF\xBD", 3);
        i += valid;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        constexpr std::string_view kHex = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  return i;
}

// What escapeJson writes for all of `text`, in bytes. Where the processor
// allows, sixteen bytes whose only escapes are quotes, backslashes, line
// feeds and tabs are counted at once; anything else goes through escapeJson.
std::size_t escapedSize(std::string_view text) {
  std::size_t size = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  while (i + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i shortControl = _mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, tab));
    // Signed: bytes from 0x80 up count as controls here and go the slow way.
    const __m128i control = _mm_cmplt_epi8(v, space);
    if (_mm_movemask_epi8(_mm_andnot_si128(shortControl, control)) != 0) {
      ByteCount count;
      i = escapeJson(count, text, i, i + 16);
      size += count.size;
      continue;
    }
    const __m128i escaped =
        _mm_or_si128(shortControl, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    size += 16 + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(escaped))));
    i += 16;
  }
#endif
  ByteCount count;
  escapeJson(count, text, i, text.size());
  return size + count.size;
}

// The generate request body, written as libcurl reads it: compact, members in
// the server's documented order, the prompt's pieces one JSON string. Neither
// the prompt nor the body is ever held whole, so a large diff is not copied
// twice more before it is sent.
class GenerateBody {
 public:
  GenerateBody(const std::string& model, std::initializer_list<std::string_view> prompt, int tokenLimit,
               int contextSize) {
    ordered_json request;
    request["model"] = model;
    request["prompt"] = "";
    request["stream"] = false;
    request["think"] = false;
    request["keep_alive"] = "10m";
    ordered_json options;
    options["temperature"] = 0.2;
    options["top_p"] = 0.9;
    options["num_predict"] = tokenLimit;
    options["num_ctx"] = contextSize;
    request["options"] = std::move(options);
    frame_ = compact(request);
    constexpr std::string_view kSlot = "\"prompt\":\"\"";
    const std::size_t open = frame_.find(kSlot) + kSlot.size() - 1;  // just past the opening quote

    segments_.push_back({std::string_view(frame_).substr(0, open), false});
    for (std::string_view piece : prompt) segments_.push_back({piece, true});
    segments_.push_back({std::string_view(frame_).substr(open), false});
    for (const Segment& segment : segments_) {
      if (!segment.escaped) {
        size_ += segment.text.size();
        continue;
      }
      size_ += escapedSize(segment.text);
    }
  }
  GenerateBody(const GenerateBody&) = delete;
  GenerateBody& operator=(const GenerateBody&) = delete;

  void attach(Request& request) {
    jsonHeaders(request);
    CURL* e = request.easy.get();
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size_));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  }

 private:
  struct Segment {
    std::string_view text;
    bool escaped;
  };
  static constexpr std::size_t kSequenceRoom = 8;
  static constexpr std::size_t kDirectRoom = 6 * 1024 + kSequenceRoom;
  static constexpr long kUploadBuffer = 128 * 1024;

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<GenerateBody*>(user)->read(buffer, size * count);
  }
  // libcurl rewinds only to resend the body from its start.
  static int onSeek(void* user, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto& body = *static_cast<GenerateBody*>(user);
    body.segment_ = body.offset_ = body.pendingAt_ = 0;
    body.pending_.clear();
    return CURL_SEEKFUNC_OK;
  }

  // Escaped text goes straight into libcurl's buffer while it has room for the
  // worst case (six bytes for each byte, plus a sequence finished past the
  // limit); only a nearly full buffer goes through `pending_`.
  std::size_t read(char* buffer, std::size_t room) {
    char* out = buffer;
    char* const end = buffer + room;
    while (out < end) {
      if (pendingAt_ < pending_.size()) {
        const std::size_t n = std::min<std::size_t>(end - out, pending_.size() - pendingAt_);
        std::memcpy(out, pending_.data() + pendingAt_, n);
        out += n;
        pendingAt_ += n;
        continue;
      }
      if (segment_ == segments_.size()) break;
      const Segment& segment = segments_[segment_];
      const auto space = static_cast<std::size_t>(end - out);
      if (!segment.escaped) {
        const std::size_t n = std::min(space, segment.text.size() - offset_);
        std::memcpy(out, segment.text.data() + offset_, n);
        out += n;
        offset_ += n;
      } else if (space >= kDirectRoom) {
        BufferWriter writer{out};
        offset_ = escapeJson(writer, segment.text, offset_, offset_ + (space - kSequenceRoom) / 6);
        out = writer.at;
      } else {
        pending_.clear();
        pendingAt_ = 0;
        Appender writer{pending_};
        offset_ = escapeJson(writer, segment.text, offset_, offset_ + space);
      }
      if (offset_ >= segment.text.size()) {
        ++segment_;
        offset_ = 0;
      }
    }
    return static_cast<std::size_t>(out - buffer);
  }

  std::string frame_;
  std::vector<Segment> segments_;
  std::size_t size_ = 0;
  std::size_t segment_ = 0;  // the segment being written
  std::size_t offset_ = 0;   // how far into it
  std::string pending_;      // written but not yet read by libcurl
  std::size_t pendingAt_ = 0;
};

// Feeds a running transfer's body to an istream as it arrives, so values can
// be decoded one by one while the download goes on.
class StreamingBody : public std::streambuf {
 public:
  explicit StreamingBody(Request& request) : request_(request), multi_(curl_multi_init()) {
    curl_easy_setopt(request_.easy.get(), CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(request_.easy.get(), CURLOPT_WRITEDATA, this);
    if (multi_ != nullptr) curl_multi_add_handle(multi_, request_.easy.get());
    else finish(CURLE_OUT_OF_MEMORY);
  }
  ~StreamingBody() override {
    if (multi_ != nullptr) {
      curl_multi_remove_handle(multi_, request_.easy.get());
      curl_multi_cleanup(multi_);
    }
  }
  StreamingBody(const StreamingBody&) = delete;
  StreamingBody& operator=(const StreamingBody&) = delete;

  /// Runs the transfer until the reply's headers are in (or it ended).
  void awaitHead() {
    while (!request_.head.complete && !done_) pump();
  }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] CURLcode result() const { return result_; }

 protected:
  int_type underflow() override {
    while (arrived_.empty() && !done_) pump();
    if (arrived_.empty()) return traits_type::eof();
    reading_.swap(arrived_);
    arrived_.clear();
    setg(reading_.data(), reading_.data(), reading_.data() + reading_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  static size_t onData(char* data, size_t size, size_t count, void* user) {
    static_cast<StreamingBody*>(user)->arrived_.append(data, size * count);
    return size * count;
  }

  void finish(CURLcode code) {
    done_ = true;
    result_ = code;
  }

  void pump() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return finish(CURLE_RECV_ERROR);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) finish(message->data.result);
    }
    if (!done_ && arrived_.empty()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  Request& request_;
  CURLM* multi_;
  std::string arrived_;  // filled by libcurl
  std::string reading_;  // the get area
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// The names of a tags reply. Null (or no "models") is an empty list; any
// other shape is not a tags reply.
core::Result<std::vector<std::string>> modelNames(const json& reply) {
  std::vector<std::string> names;
  if (reply.is_null()) return names;
  if (!reply.is_object()) return core::Fail("not an object");
  const json* models = member(reply, "models");
  if (models == nullptr || models->is_null()) return names;
  if (!models->is_array()) return core::Fail("\"models\" is not an array");
  for (const json& entry : *models) {
    if (!entry.is_null() && !entry.is_object()) return core::Fail("a model entry is not an object");
    auto name = textMember(entry, "name");
    if (!name) return tl::unexpected(std::move(name).error());
    names.push_back(std::move(*name));
  }
  return names;
}

bool hasModel(const std::vector<std::string>& names, const std::string& model) {
  const bool bare = model.find(':') == std::string::npos;
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name == model || (bare && name == model + ":latest");
  });
}

}  // namespace

Client Client::New(std::string host, std::string model, std::chrono::seconds timeout) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return Client(std::move(host), std::move(model), timeout);
}

core::Result<> Client::EnsureReady() const {
  const std::string shown = withoutCredentials(host_);
  auto where = target(host_, "/api/tags");
  if (!where) return tl::unexpected(std::move(where).error());
  const long limit = std::min<long>(kReadyLimitMs, static_cast<long>(timeout_.count()) * 1000);
  auto request = open(*where, limit);
  if (!request) return tl::unexpected(std::move(request).error());

  std::string body;
  curl_easy_setopt((*request)->easy.get(), CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt((*request)->easy.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform((*request)->easy.get());
  if (rc != CURLE_OK && (*request)->head.status == 0) {
    return core::Fail("the Ollama server is not reachable at {} — start it with 'ollama serve'", shown);
  }
  // Whatever the status, a body that decodes is a model list; a reply cut off
  // by the deadline is not.
  auto decoded = rc == CURLE_OK ? decodeFirst(body) : core::Fail("read failed");
  auto names = decoded ? modelNames(*decoded) : tl::unexpected(std::move(decoded).error());
  if (!names) {
    return core::Fail("the Ollama server at {} gave an unexpected response — start it with 'ollama serve'", shown);
  }
  if (hasModel(*names, model_)) return {};

  ui::Warnf("Model %s is not available locally", model_);
  if (!ui::Confirm(fmt::sprintf("Pull %s now?", model_))) {
    return core::Fail("model {0} is not available — run 'ollama pull {0}'", model_);
  }
  // One line per phase: the server repeats a phase's status many times.
  std::string last;
  auto progress = [&last](const std::string& status) {
    if (status.empty() || status == last) return;
    ui::Dimf("  %s", ui::Quote(status));
    last = status;
  };
  if (auto pulled = pull(progress); !pulled) return core::Fail(std::move(pulled).error().Wrap("pulling {}", model_));
  ui::Successf("✓ Pulled %s", model_);
  return {};
}

core::Result<> Client::pull(const std::function<void(const std::string&)>& progress) const {
  auto where = target(host_, "/api/pull");
  if (!where) return tl::unexpected(std::move(where).error());
  // A download may take any time: no limit at all.
  auto request = open(*where, 0);
  if (!request) return tl::unexpected(std::move(request).error());
  const std::string body = compact(ordered_json{{"name", model_}});
  postJson(**request, body);

  StreamingBody stream(**request);
  stream.awaitHead();
  const ReplyHead& head = (*request)->head;
  if (head.status == 0) return core::Fail(core::Error((*request)->failure(stream.result())));
  if (head.status != 200) {
    return core::Fail(core::Error(fmt::format("{}: {}", core::ErrOllamaRequest.text, head.statusText),
                                  &core::ErrOllamaRequest));
  }

  // A read error before the stream ended fails the pull, whatever came before.
  auto readError = [&]() -> std::optional<core::Error> {
    if (stream.done() && stream.result() != CURLE_OK) return core::Error((*request)->failure(stream.result()));
    return std::nullopt;
  };
  std::istream in(&stream);
  for (;;) {
    in >> std::ws;
    const int next = in.peek();
    if (next == std::char_traits<char>::eof() || next == '}' || next == ']') break;
    json object;
    try {
      in >> object;
    } catch (const json::exception& e) {
      if (auto failed = readError()) return core::Fail(std::move(*failed));
      return core::Fail(core::Error(decoderMessage(e)));
    }
    if (!object.is_object() && !object.is_null()) {
      return core::Fail("cannot decode a pull progress object from a {}", object.type_name());
    }
    auto status = textMember(object, "status");
    if (!status) return tl::unexpected(std::move(status).error());
    auto error = textMember(object, "error");
    if (!error) return tl::unexpected(std::move(error).error());
    // The server reports a failed download inside a 200 stream.
    if (!error->empty()) return core::Fail(core::Error(std::move(*error)));
    progress(*status);
  }
  if (auto failed = readError()) return core::Fail(std::move(*failed));
  return {};
}

core::Result<std::string> Client::generate(std::initializer_list<std::string_view> prompt, int tokenLimit,
                                           int contextSize) const {
  auto where = target(host_, "/api/generate");
  if (!where) return tl::unexpected(std::move(where).error());
  GenerateBody body(model_, prompt, tokenLimit, contextSize);

  const long limit = static_cast<long>(timeout_.count()) * 1000;
  auto opened = open(*where, limit);
  if (!opened) return tl::unexpected(std::move(opened).error());
  Request& request = **opened;
  body.attach(request);
  std::string reply;
  curl_easy_setopt(request.easy.get(), CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(request.easy.get(), CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(request.easy.get());
  if (rc != CURLE_OK) {
    if (request.head.status == 0) {
      return core::Fail(core::Error(fmt::format("{}: {}", core::ErrOllamaRequest.text, request.failure(rc)),
                                    &core::ErrOllamaRequest));
    }
    return core::Fail(core::Error(request.failure(rc)));
  }

  // Decoded before the status is looked at, so a non-JSON error page reads as an unexpected payload.
  auto decoded = decodeFirst(reply);
  if (decoded && !decoded->is_object() && !decoded->is_null()) {
    decoded = core::Fail("cannot decode a generate reply from a {}", decoded->type_name());
  }
  auto response = decoded ? textMember(*decoded, "response") : tl::unexpected(std::move(decoded).error());
  auto error = response ? textMember(*decoded, "error") : tl::unexpected(response.error());
  if (!error) return core::Fail(std::move(error).error().Wrap("ollama returned unexpected payload"));

  if (request.head.status == 200) return stripThink(*response);
  if (!error->empty()) return core::Fail("ollama: {}", *error);
  return core::Fail("ollama returned HTTP {}", request.head.status);
}

core::Result<std::string> Client::CommitMessage(std::string_view diff, std::string_view scope) const {
  const std::string filtered = diff::Filter(diff);
  const PromptFrame frame = commitPromptFrame(scope);
  auto reply = generate({frame.head, filtered, frame.tail}, 96, 8192);
  if (!reply) return tl::unexpected(std::move(reply).error());
  return CleanCommitMessage(*reply);
}

core::Result<std::string> Client::ScopesRaw(std::string_view filetree, const core::ScopeMap* existing) const {
  const std::string prompt = buildScopePrompt(filetree, existing);
  return generate({prompt}, 1024, 16384);
}

}  // namespace korvel::ai
