/*
 * Reads typed members out of a parsed JSON reply and turns failed transfers and server texts into
 * messages for the user. The typed readers all look a member up through Member, then differ in
 * what they make of a wrong type: absent, or an error. GenerationFailure words the ends peculiar
 * to a generation itself and hands the rest to ConnectionFailure. Nothing here keeps state between
 * calls.
 */
#include "internal/ai/reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "internal/ai/model.hpp"
#include "internal/core/text.hpp"

namespace korvel::ai {

namespace {

using nlohmann::json;

// Server texts in our messages are cut to this many bytes.
constexpr std::size_t kShownBytes = 300;

}  // namespace

// The pointer leads into `object`, so it holds only while that value lives unchanged. A member
// that is present but null gives a non-null pointer to a JSON null.
const json* Member(const json& object, std::string_view name, Keys keys) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  if (keys == Keys::kExact) return nullptr;
  // Reached only when no exact name matched, so an exact spelling wins over other casings. Among
  // several of those, the first in the object's own order is taken.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (core::EqualsIgnoringCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::optional<int> IntMember(const json& object, std::string_view name, int least, Keys keys) {
  const json* value = Member(object, name, keys);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are read apart, since one above the int64 range would turn negative if read as
  // signed.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A negative `least` is raised to 0 before the cast: -1 would otherwise become the largest
    // uint64 and reject every value.
    if (n < static_cast<std::uint64_t>(std::max(least, 0)) ||
        n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return std::nullopt;
    }
    return static_cast<int>(n);
  }
  const auto n = value->get<std::int64_t>();
  if (n < least || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<std::string> StringMember(const json& object, std::string_view name, Keys keys) {
  const json* value = Member(object, name, keys);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Unlike StringMember, a wrong type is an error here, so a malformed reply is not taken for an
// empty text.
core::Result<std::string> TextMember(const json& object, std::string_view name, Keys keys) {
  const json* value = Member(object, name, keys);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return core::Fail("member \"{}\" is a {}, not a string", name, value->type_name());
  return value->get<std::string>();
}

bool OverContext(std::string_view message, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return message.find(phrase) != std::string_view::npos; });
}

std::string ConnectionFailure(const ServerWords& server, CURLcode code, std::string_view reason, std::string_view shown,
                              long limitMs) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return fmt::format("{} is not reachable at {} — {}", server.name, shown, server.start);
    case CURLE_OPERATION_TIMEDOUT:
      // Rounded up to whole seconds: 1500 ms reads as 2 s, and a limit under a second does not
      // read as 0.
      return fmt::format("{} at {} did not answer within {} s", server.name, shown, (limitMs + 999) / 1000);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("{} URL {} has an unsupported scheme — use http:// or https://", server.name, shown);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("the host name of {} at {} does not resolve — {}", server.name, shown, server.resolve);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return fmt::format("the TLS connection to {} at {} failed: {}", server.name, shown, reason);
    default: return fmt::format("{} at {} could not be reached: {}", server.name, shown, reason);
  }
}

core::Error GenerationFailure(const ServerWords& server, CURLcode code, bool answered, std::string_view reason,
                              std::string_view shown, long limitMs) {
  const long seconds = (limitMs + 999) / 1000;
  std::string text;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      text = answered
                 ? fmt::format("the model's reply was still coming in after {} s — raise GH_KORVEL_TIMEOUT", seconds)
                 : fmt::format("the model did not answer within {} s — raise GH_KORVEL_TIMEOUT", seconds);
      break;
    case CURLE_GOT_NOTHING:
      text = fmt::format("{} at {} closed the connection without a reply", server.name, shown);
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      text = fmt::format("the connection to {} at {} was cut in the middle of the reply", server.name, shown);
      break;
    // Once a status line has come the server was plainly reached, so advice on starting it or
    // resolving its name would mislead. Only an unanswered request goes on to ConnectionFailure.
    default:
      text = answered ? fmt::format("the connection to {} at {} was cut in the middle of the reply", server.name, shown)
                      : ConnectionFailure(server, code, reason, shown, limitMs);
  }
  return core::Error(std::move(text), &ErrModelRequest);
}

std::string Masked(std::string text, std::string_view secret) {
  // An empty secret is found at every position, so the loop below would insert stars without end.
  if (secret.empty()) return text;
  // The search resumes behind the three stars just written, so a secret that itself consists of
  // stars is not found again in its own mask.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

long TimeoutMs(std::chrono::seconds timeout) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

std::string ShownText(std::string_view text) {
  std::string out;
  const bool cut = text.size() > kShownBytes;
  if (cut) {
    // A character over bytes 299 to 301 makes byte 300 a continuation byte, so the end steps back
    // to 299 and the whole character is dropped.
    std::size_t end = kShownBytes;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each control byte becomes one space, line feeds and tabs too; bytes from 0x80 up pass
    // unchanged, which keeps multi-byte characters whole.
    out += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  // The ellipsis comes on top of the limit, so a cut text may end slightly longer than
  // kShownBytes.
  if (cut) out += "…";
  return out;
}

}  // namespace korvel::ai
