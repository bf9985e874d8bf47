#pragma once
// The one error type of every layer: a full message plus the sentinel it
// descends from, so callers can recognise an error however often it was wrapped.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace korvel::core {

/// A recognisable error kind. Compare by address, never by text.
struct Sentinel {
  std::string_view text;
};

/// A run step has already told the user why it stops; print nothing more.
inline constexpr Sentinel ErrAborted{"aborted"};

class Error {
 public:
  explicit Error(std::string message, const Sentinel* sentinel = nullptr)
      : message_(std::move(message)), sentinel_(sentinel) {}

  /// The sentinel itself, with its own text as the message.
  static Error Of(const Sentinel& sentinel) { return Error(std::string(sentinel.text), &sentinel); }

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] bool Is(const Sentinel& sentinel) const { return sentinel_ == &sentinel; }

  /// "context: cause", keeping the cause's sentinel.
  template <class... Args>
  [[nodiscard]] Error Wrap(fmt::format_string<Args...> context, Args&&... args) && {
    message_ = fmt::format(context, std::forward<Args>(args)...) + ": " + message_;
    return std::move(*this);
  }

 private:
  std::string message_;
  const Sentinel* sentinel_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

/// An unexpected<Error> with a formatted message and no sentinel.
template <class... Args>
[[nodiscard]] tl::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

[[nodiscard]] inline tl::unexpected<Error> Fail(const Sentinel& sentinel) {
  return tl::unexpected<Error>(Error::Of(sentinel));
}

[[nodiscard]] inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace korvel::core

/// Passes an error up unchanged; otherwise yields the value (if any).
#define KORVEL_CONCAT_INNER(a, b) a##b
#define KORVEL_CONCAT(a, b) KORVEL_CONCAT_INNER(a, b)
#define TRY(expr)                                                                       \
  do {                                                                                  \
    auto&& KORVEL_CONCAT(try_result_, __LINE__) = (expr);                               \
    if (!KORVEL_CONCAT(try_result_, __LINE__))                                          \
      return ::tl::unexpected(std::move(KORVEL_CONCAT(try_result_, __LINE__)).error()); \
  } while (false)

/// Declares `lhs` from a result's value, or passes its error up unchanged.
///   TRY_ASSIGN(auto root, requireGit());
#define TRY_ASSIGN(lhs, expr)                                                         \
  auto&& KORVEL_CONCAT(try_assign_, __LINE__) = (expr);                               \
  if (!KORVEL_CONCAT(try_assign_, __LINE__))                                          \
    return ::tl::unexpected(std::move(KORVEL_CONCAT(try_assign_, __LINE__)).error()); \
  lhs = std::move(*KORVEL_CONCAT(try_assign_, __LINE__))  // NOLINT(bugprone-macro-parentheses): lhs may declare
