#include "internal/ai/request.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace korvel::ai {

namespace {

using nlohmann::ordered_json;

std::string compact(const ordered_json& value) {
  // Invalid UTF-8 from a diff becomes U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json generateFrame(std::string_view model, std::string prompt, int tokenLimit, int contextSize) {
  ordered_json request;
  request["model"] = std::string(model);
  request["prompt"] = std::move(prompt);
  request["stream"] = false;
  request["think"] = false;
  request["keep_alive"] = "10m";
  ordered_json options;
  options["temperature"] = 0.2;
  options["top_p"] = 0.9;
  options["num_predict"] = tokenLimit;
  options["num_ctx"] = contextSize;
  request["options"] = std::move(options);
  return request;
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

constexpr std::size_t kSequenceRoom = 8;
constexpr std::size_t kDirectRoom = 6 * 1024 + kSequenceRoom;
constexpr long kUploadBuffer = 128 * 1024;

}  // namespace

std::string generateBody(const GenerateParams& params) {
  return compact(generateFrame(params.model, std::string(params.prompt), params.tokenLimit, params.contextSize));
}

std::string pullBody(std::string_view model) { return compact(ordered_json{{"name", std::string(model)}}); }

GenerateBody::GenerateBody(const std::string& model, std::initializer_list<std::string_view> prompt, int tokenLimit,
                           int contextSize) {
  frame_ = compact(generateFrame(model, "", tokenLimit, contextSize));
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

void GenerateBody::attach(http::Request& request) {
  http::jsonHeaders(request);
  CURL* e = request.easy.get();
  curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size_));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
}

size_t GenerateBody::onRead(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<GenerateBody*>(user)->read(buffer, size * count);
}

// libcurl rewinds only to resend the body from its start.
int GenerateBody::onSeek(void* user, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto& body = *static_cast<GenerateBody*>(user);
  body.segment_ = body.offset_ = body.pendingAt_ = 0;
  body.pending_.clear();
  return CURL_SEEKFUNC_OK;
}

// Escaped text goes straight into libcurl's buffer while it has room for the
// worst case (six bytes for each byte, plus a sequence finished past the
// limit); only a nearly full buffer goes through `pending_`.
std::size_t GenerateBody::read(char* buffer, std::size_t room) {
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

}  // namespace korvel::ai
