// ExtractJSONObject: the span from the first "{" to the "}" that brings the
// depth back to zero, quotes not recognised, or nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ai/parse.hpp"
#include "tests/fuzz/fuzz_check.hpp"

// Recomputes the span with a depth counter and compares it with ExtractJSONObject's answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto span = korvel::ai::ExtractJSONObject(reply);
  const std::size_t first = reply.find('{');
  std::optional<std::string_view> want;
  if (first != std::string_view::npos) {
    long depth = 0;
    for (std::size_t i = first; i < reply.size() && !want; ++i) {
      if (reply[i] == '{') ++depth;
      // The depth falls only on a closing brace. For "x{a{}}y" it runs 1, 2, 1, 0, want becomes
      // "{a{}}" and the loop ends.
      if (reply[i] == '}' && --depth == 0) want = reply.substr(first, i - first + 1);
    }
  }
  korvel::fuzz::expect(span.has_value() == want.has_value(), "found exactly when balanced", span.value_or(""));
  if (span) {
    // Equal pointers show that the span is a view into reply at the right offset, which equal text
    // alone would not.
    korvel::fuzz::expect(span->data() == want->data(), "the span starts at the first brace", *span);
    korvel::fuzz::expectEqual("the span ends where the depth returns to zero", *span, *want);
  }
  return 0;
}
