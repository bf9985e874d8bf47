// A cleaned commit message holds nothing the terminal would obey, and no reasoning.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ai/prompts.hpp"
#include "tests/fuzz/fuzz_check.hpp"

// Feeds the raw input to CleanCommitMessage as a model reply and aborts on the first broken
// property of the result. The byte scan looks for controls that got through, and the last check
// cleans the reply again after RemoveControls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::string message = korvel::ai::CleanCommitMessage(reply);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    const bool c0 = byte < 0x20 && message[i] != '\n' && message[i] != '\t';
    // UTF-8 writes U+0080 to U+009F as 0xC2 and then 0x80 to 0x9F, so both bytes are needed: C2 85
    // fails, C2 A9 passes.
    const bool c1 = byte == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(message[i + 1]) <= 0x9F;
    korvel::fuzz::expect(!c0 && byte != 0x7F && !c1, "no control character but line feed and tab", message);
  }
  korvel::fuzz::expect(korvel::fuzz::trimmed(message), "the message is trimmed", message);
  korvel::fuzz::expect(message.find("<think>") == std::string::npos, "no reasoning tag survives", message);
  korvel::fuzz::expectEqual("removing controls first changes nothing",
                            korvel::ai::CleanCommitMessage(korvel::ai::RemoveControls(reply)), message);
  return 0;
}
