// The streamed generate body against the JSON library's own output: read in
// pieces of any size, it is byte for byte the library's compact dump of the
// same request, whose prompt is each piece with invalid UTF-8 as U+FFFD; it
// decodes back to that prompt, and its announced size is its length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/request.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// The text the library makes of `piece`: invalid sequences become U+FFFD.
std::string sanitized(std::string_view piece) {
  const std::string dumped = nlohmann::json(std::string(piece)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(dumped).get<std::string>();
}

std::string readAll(korvel::ai::GenerateBody& body, std::size_t room) {
  std::string out;
  std::vector<char> buffer(room);
  for (;;) {
    const std::size_t n = body.read(buffer.data(), buffer.size());
    korvel::fuzz::expect(n <= room, "a read stays within its room");
    if (n == 0) return out;
    out.append(buffer.data(), n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t pieces = 1 + data[0] % 3;
  // Small rooms go through the carry-over buffer, large ones straight into libcurl's.
  const std::size_t room = data[1] & 1 ? 1 + (data[2] % 64) : 1 + ((std::size_t{data[2]} << 8 | data[3]) % 40000);
  const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::size_t cut1 = pieces > 1 ? text.size() * (data[1] >> 1) / 127 : text.size();
  const std::size_t cut2 = pieces > 2 ? cut1 + (text.size() - cut1) / 2 : text.size();
  const std::string_view a = text.substr(0, cut1);
  const std::string_view b = text.substr(cut1, cut2 - cut1);
  const std::string_view c = text.substr(cut2);

  const std::string model = "qwen3:0.6b";
  std::string prompt;
  std::string got;
  std::size_t announced = 0;
  const auto run = [&](korvel::ai::GenerateBody& body) {
    announced = body.size();
    got = readAll(body, room);
  };
  if (pieces == 1) {
    korvel::ai::GenerateBody body(model, {a}, 96, 8192);
    run(body);
    prompt = sanitized(a);
  } else if (pieces == 2) {
    korvel::ai::GenerateBody body(model, {a, b}, 96, 8192);
    run(body);
    prompt = sanitized(a) + sanitized(b);
  } else {
    korvel::ai::GenerateBody body(model, {a, b, c}, 96, 8192);
    run(body);
    prompt = sanitized(a) + sanitized(b) + sanitized(c);
  }
  const std::string want = korvel::ai::generateBody({model, prompt, 96, 8192});
  korvel::fuzz::expectEqual("the streamed body is the library's dump", got, want);
  korvel::fuzz::expect(announced == got.size(), "the announced size is the body's length", got);
  const auto decoded = nlohmann::json::parse(got, nullptr, false);
  korvel::fuzz::expect(!decoded.is_discarded() && decoded["prompt"] == prompt, "the body decodes to its prompt", got);
  return 0;
}
