// A parsed reply is one header of the committed form, settled after one
// pass; a typed message keeps no control character and no '#' line.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ai/parse.hpp"
#include "internal/ai/prompts.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Latin-1 makes RE2 match byte by byte. In its default UTF-8 mode a negated class such as [^\n]
// does not match an invalid byte, so a reply holding one would fail the pattern for its encoding
// and not for its form.
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Needs i < text.size(). U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F, so 0xC2 0x85
// counts and 0xC2 0xA0, the no-break space, does not. The casts matter: where char is signed, a
// byte from 0x80 up would compare as below 0x20.
bool control(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
  return (byte < 0x20 && text[i] != '\n' && text[i] != '\t') || byte == 0x7F || c1;
}

void expectNoControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    korvel::fuzz::expect(!control(text, i), "no control character but line feed and tab", text);
  }
}

}  // namespace

// One rules object is tightened in steps, so the last parse runs with both the scope and the kept
// body. A reply that yields no message passes that step unchecked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  // FullMatch anchors both ends. "feat(api)!: x" fits; "feat(api ): x" does not, as a scope may
  // not end in a blank, and a line feed anywhere fails.
  static const RE2 committed(
      "(feat|fix|docs|style|refactor|perf|test|build|ci|chore|revert)(\\([^()A-Z]*[^()A-Z \\t]\\))?!?: [^ \\t\\n]"
      "[^\\n]*",
      latin1());
  static const RE2 scoped("[a-z]+\\(api\\)!?: [^\\n]+", latin1());

  korvel::ai::CommitRules rules;
  // A stray closing reasoning tag is reasoning's end on any pass, so it may clip a message once more.
  const bool tags = korvel::ai::RemoveControls(reply).find("think>") != std::string::npos;
  if (const auto message = korvel::ai::ParseCommitReply(reply, rules)) {
    korvel::fuzz::expect(RE2::FullMatch(*message, committed), "a header alone, of the committed form", *message);
    if (!tags)
      korvel::fuzz::expectEqual("a second pass changes nothing", korvel::ai::ParseCommitReply(*message).value_or("-"),
                                *message);
  }
  rules.scope = "api";
  if (const auto message = korvel::ai::ParseCommitReply(reply, rules)) {
    korvel::fuzz::expect(RE2::FullMatch(*message, scoped), "the group's scope", *message);
  }
  rules.body = korvel::ai::CommitBody::kKeep;
  if (const auto message = korvel::ai::ParseCommitReply(reply, rules)) {
    expectNoControl(*message);
    korvel::fuzz::expect(korvel::fuzz::trimmed(*message), "the message is trimmed", *message);
    if (!tags)
      korvel::fuzz::expectEqual("a kept body is settled after one pass",
                                korvel::ai::ParseCommitReply(*message, rules).value_or("-"), *message);
  }

  const std::string typed = korvel::ai::CleanEditedMessage(reply);
  expectNoControl(typed);
  // Cleaning may leave nothing, and front() and back() need at least one character, so the empty
  // case is settled first.
  korvel::fuzz::expect(typed.empty() || (typed.front() != '\n' &&
                                         korvel::fuzz::kWhiteSpace.find(typed.back()) == std::string_view::npos),
                       "no blank line before the typed message, no white space after it", typed);
  korvel::fuzz::expect(!typed.starts_with('#') && typed.find("\n#") == std::string::npos, "no '#' line", typed);
  korvel::fuzz::expectEqual("cleaning a typed message twice changes nothing", korvel::ai::CleanEditedMessage(typed),
                            typed);
  return 0;
}
