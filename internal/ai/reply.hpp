#pragma once
// What both server kinds do with a reply: read its JSON members, tell a
// prompt refused as too long, and word a request that got no reply at all.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/error.hpp"

namespace korvel::ai {

/// How member names are matched. Ollama's replies are read as Go reads
/// JSON, by exact name and else without regard to case.
enum class Keys { kExact, kAnyCase };

/// The member `name` of `object`; null when `object` is no object or has no such member.
[[nodiscard]] const nlohmann::json* Member(const nlohmann::json& object, std::string_view name,
                                           Keys keys = Keys::kExact);
/// An integer member of at least `least` that fits an int; anything else reads as absent.
[[nodiscard]] std::optional<int> IntMember(const nlohmann::json& object, std::string_view name, int least,
                                           Keys keys = Keys::kExact);
/// A string member; absent, or anything but a string, reads as nothing.
[[nodiscard]] std::optional<std::string> StringMember(const nlohmann::json& object, std::string_view name,
                                                      Keys keys = Keys::kExact);
/// A text member that must be a string when present; absent or null reads as empty.
[[nodiscard]] core::Result<std::string> TextMember(const nlohmann::json& object, std::string_view name,
                                                   Keys keys = Keys::kExact);

/// True when a server's error `message` holds one of `phrases`, the ways that
/// server kind words a prompt longer than its window.
[[nodiscard]] bool OverContext(std::string_view message, std::span<const std::string_view> phrases);

/// How the messages of one server kind name it and what they advise.
struct ServerWords {
  std::string_view name;     ///< "the Ollama server"
  std::string_view start;    ///< when nothing listens: "start it with 'ollama serve'"
  std::string_view resolve;  ///< when the host name does not resolve: "check --host or ..."
};

/// Why a request got no reply, in words that say what to do: refused (`start`),
/// no answer within `limitMs`, a failed TLS handshake or certificate (with
/// libcurl's `reason`), a scheme other than http or https, a host name that
/// does not resolve (`resolve`), or else libcurl's `reason`. `shown` is the
/// server URL without credentials.
[[nodiscard]] std::string ConnectionFailure(const ServerWords& server, CURLcode code, std::string_view reason,
                                            std::string_view shown, long limitMs);

/// Why a generation got no usable reply, when the transfer ended with `code`:
/// no answer within `limitMs`, a reply still arriving then (`answered`: its
/// status line had come), a connection cut before or in the middle of the
/// reply, else as connectionFailure says it. Each carries ErrModelRequest.
[[nodiscard]] core::Error GenerationFailure(const ServerWords& server, CURLcode code, bool answered,
                                            std::string_view reason, std::string_view shown, long limitMs);

/// `text` with every occurrence of `secret` replaced by "***".
[[nodiscard]] std::string Masked(std::string text, std::string_view secret);

/// `timeout` as the milliseconds libcurl's overall limit takes.
[[nodiscard]] long TimeoutMs(std::chrono::seconds timeout);

/// A server text as our messages show it: bounded, on one line, no control bytes.
[[nodiscard]] std::string ShownText(std::string_view text);

}  // namespace korvel::ai
