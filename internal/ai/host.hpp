#pragma once
// The server address as users write it: the forms Ollama's own OLLAMA_HOST
// accepts, so a value that works for `ollama` works here unchanged.

#include <string>
#include <string_view>

namespace korvel::ai {

/// Where the local server listens unless told otherwise.
inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:11434";

/// The base URL for a host setting, as scheme://host:port[/prefix]:
/// - blanks, then '"' and '\'' quotes around the value are dropped; nothing left
///   gives kDefaultServer;
/// - no scheme means http and, without a port, 11434 ("ollama.com" alone means
///   https on 443); an explicit http or https without a port gets 80 or 443,
///   any other scheme 11434 (the readiness check then names the scheme);
/// - a port that is not a number from 0 to 65535 gives the default port;
/// - 0.0.0.0 (a bind address) and an empty host mean 127.0.0.1; an IPv6
///   literal is written in brackets, with or without them in the input;
/// - a path prefix is kept, without trailing '/'; credentials before '@' too.
[[nodiscard]] std::string NormalizeHost(std::string_view value);

}  // namespace korvel::ai
