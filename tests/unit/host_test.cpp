#include "internal/ai/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvel::ai {
namespace {

// The forms a user copies from an OLLAMA_HOST that works for the server itself.
TEST(NormalizeHost, ReadsHostsAsTheServersOwnVariableDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // no scheme: http, and 11434 unless a port is given
      {"127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"1.2.3.4", "http://1.2.3.4:11434"},
      {"example.com", "http://example.com:11434"},
      {"example.com:8080", "http://example.com:8080"},
      {":1234", "http://127.0.0.1:1234"},
      {"ollama.com", "https://ollama.com:443"},
      // an explicit scheme brings its own port
      {"http://1.2.3.4", "http://1.2.3.4:80"},
      {"https://1.2.3.4", "https://1.2.3.4:443"},
      {"HTTPS://Example.com", "https://Example.com:443"},
      {"http://h:1", "http://h:1"},
      {"ftp://files.example", "ftp://files.example:11434"},
      // a path prefix stays, trailing slashes do not
      {"https://example.com/ollama", "https://example.com:443/ollama"},
      {"https://example.com/ollama/", "https://example.com:443/ollama"},
      {"http://h:9/a/b//", "http://h:9/a/b"},
      {"h/", "http://h:11434"},
      // IPv6, bare or bracketed
      {"[::1]", "http://[::1]:11434"},
      {"::1", "http://[::1]:11434"},
      {"[::1]:8000", "http://[::1]:8000"},
      {"http://[0:0::1]", "http://[::1]:80"},
      // a bind address is not where to connect
      {"0.0.0.0", "http://127.0.0.1:11434"},
      {"0.0.0.0:9999", "http://127.0.0.1:9999"},
      {"http://0.0.0.0", "http://127.0.0.1:80"},
      // ports outside 0..65535, or not numbers, fall back to the scheme's
      {"h:65535", "http://h:65535"},
      {"h:65536", "http://h:11434"},
      {"h:-1", "http://h:11434"},
      {"https://h:x", "https://h:443"},
      {"h:", "http://h:11434"},
      // blanks, then quotes, around the value
      {"  127.0.0.1:11434  ", "http://127.0.0.1:11434"},
      {"\"http://h:5\"", "http://h:5"},
      {"' h:5 '", "http://h:5"},
      {"\t\"'\"'\n", "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      // credentials are not a port
      {"https://user:secret@h", "https://user:secret@h:443"},
      {"http://user:secret@h:81/p", "http://user:secret@h:81/p"},
  };
  for (const auto& [value, url] : cases) EXPECT_EQ(NormalizeHost(value), url) << "'" << value << "'";
}

TEST(NormalizeHost, ANormalizedHostStaysAsItIs) {
  for (const std::string url : {"http://127.0.0.1:11434", "https://h:443/p", "http://[::1]:8000", "ftp://x:11434"}) {
    EXPECT_EQ(NormalizeHost(url), url);
    EXPECT_EQ(NormalizeHost(NormalizeHost(url)), url);
  }
}

}  // namespace
}  // namespace korvel::ai
