#pragma once
// Replies that go wrong on the wire, for both fake model servers: a body cut
// off mid-way with the connection closed, or one sent a byte at a time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace httplib {
struct Response;
}

namespace korvel::testing {

struct ReplyShape {
  /// The whole body's Content-Length is announced, then the connection closes
  /// after this many bytes of it.
  std::optional<std::size_t> cutAfter;
  /// The body goes out chunked, one byte per this gap (0: all at once).
  std::chrono::milliseconds trickle{0};

  [[nodiscard]] bool plain() const { return !cutAfter && trickle.count() == 0; }
};

/// Sends `body` as `shape` says; does nothing and returns false for a plain shape.
bool sendShaped(httplib::Response& res, int status, std::string body, const std::string& type, const ReplyShape& shape);

}  // namespace korvel::testing
