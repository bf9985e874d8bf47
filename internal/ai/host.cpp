/*
 * Turns a host setting as a user types it into one base URL. NormalizeHost peels views off the
 * value from the outside in: blanks and quotes, scheme, path, credentials, then host and port. It
 * then joins the pieces again, with defaults where one was absent or unusable. The helpers keep no
 * state, and most pieces are views into the caller's text, so that text must stay alive until the
 * URL is built.
 */
#include "internal/ai/host.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "internal/core/text.hpp"

namespace korvel::ai {
namespace {

constexpr std::string_view kDefaultPort = "11434";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Strips each end on its own, so quotes need not match or come in pairs: "'host" gives "host".
std::string_view trimQuotes(std::string_view text) {
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

/// A decimal from 0 to 65535 (an optional sign allowed), else nothing.
std::optional<std::uint32_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `value` at 65535 or less before the next multiplication, so
    // a long run of digits cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  // "-0" passes as 0, while "-1" gives nothing.
  if (negative && value != 0) return std::nullopt;
  return value;
}

/// The text form of an IP literal (brackets allowed around IPv6), or nothing.
std::optional<std::string> ipLiteral(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string candidate(text);
  unsigned char bytes[16];
  char shown[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, candidate.c_str(), bytes) == 1) return candidate;
  // Going through binary and back gives IPv6 its short form: "0:0:0:0:0:0:0:1" becomes "::1".
  if (::inet_pton(AF_INET6, candidate.c_str(), bytes) == 1 && ::inet_ntop(AF_INET6, bytes, shown, sizeof shown)) {
    return std::string(shown);
  }
  return std::nullopt;
}

struct HostPort {
  std::string host;
  // A view into the text given to splitHostPort, valid only as long as that text.
  std::string_view port;
  bool split = false;  // false: no port could be told apart
};

/// "host:port" or "[v6]:port"; a bare name or a bare IPv6 address has no port.
HostPort splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
    return {std::string(text.substr(1, close - 1)), text.substr(close + 2), true};
  }
  const std::size_t colon = text.rfind(':');
  // A second colon means a bare IPv6 address: in "::1" the last colon has another before it, so
  // nothing is split off.
  if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) return {};
  return {std::string(text.substr(0, colon)), text.substr(colon + 1), true};
}

}  // namespace

std::string NormalizeHost(std::string_view value) {
  value = trimBlanks(trimQuotes(trimBlanks(value)));
  if (value.empty()) return std::string(kDefaultServer);

  std::string scheme = "http";
  std::string_view defaultPort = kDefaultPort;
  std::string_view rest = value;
  if (const std::size_t mark = value.find("://"); mark != std::string_view::npos) {
    scheme = core::AsciiLower(value.substr(0, mark));
    rest = value.substr(mark + 3);
    if (scheme == "http") defaultPort = "80";
    if (scheme == "https") defaultPort = "443";
  } else if (value == "ollama.com") {
    scheme = "https";
    rest = "ollama.com:443";
  }

  std::string_view path;
  // The path goes first, so that an '@' or ':' in it is not taken for credentials or a port.
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string_view credentials;
  // The last '@' counts, so one inside a password stays with the credentials.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    credentials = rest.substr(0, at + 1);
    rest = rest.substr(at + 1);
  }

  HostPort parts = splitHostPort(rest);
  // "[::1]" also lands here with its brackets on; ipLiteral takes them off next.
  if (!parts.split) {
    parts.host = std::string(rest);
    parts.port = defaultPort;
  }
  if (auto ip = ipLiteral(parts.host)) parts.host = std::move(*ip);
  // 0.0.0.0 is where a server binds, not an address to connect to; an empty
  // host (":1234") means this machine as well.
  if (parts.host.empty() || parts.host == "0.0.0.0") parts.host = "127.0.0.1";
  const auto port = parsePort(parts.port);

  std::string url = scheme + "://";
  url += credentials;
  // A colon left in the host can only be kept apart from the port's colon by brackets.
  url += parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  url += ':';
  url += port ? std::to_string(*port) : std::string(defaultPort);
  url += path;
  return url;
}

}  // namespace korvel::ai
