// stripThink against a reading of its rules with plain searches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ai/prompts.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::string reference(std::string_view reply) {
  // Reasoning whose opening tag the server ate ends at the first closing tag.
  const std::size_t first = reply.find(kClose);
  if (first != std::string_view::npos && reply.substr(0, first).find(kOpen) == std::string_view::npos) {
    reply.remove_prefix(first + kClose.size());
  }
  // Every block from an opening tag to the nearest closing one goes.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = reply.find(kOpen, pos);
    const std::size_t close = open == std::string_view::npos ? open : reply.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      out.append(reply.substr(pos));
      break;
    }
    out.append(reply.substr(pos, open - pos));
    pos = close + kClose.size();
  }
  // An opening tag left over, however it came about, runs to the end.
  if (const std::size_t open = out.find(kOpen); open != std::string::npos) out.resize(open);
  const std::size_t begin = out.find_first_not_of(korvel::fuzz::kWhiteSpace);
  if (begin == std::string::npos) return {};
  const std::size_t end = out.find_last_not_of(korvel::fuzz::kWhiteSpace);
  return out.substr(begin, end - begin + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::string got = korvel::ai::stripThink(reply);
  korvel::fuzz::expectEqual("stripThink equals the plain reading", got, reference(reply));
  korvel::fuzz::expect(got.find(kOpen) == std::string::npos, "no opening tag survives", got);
  korvel::fuzz::expect(korvel::fuzz::trimmed(got), "the result is trimmed", got);
  return 0;
}
