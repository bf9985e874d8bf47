#pragma once
// Repository text must not speak to the model as the chat template does: a
// server's tokenizer reads the spelling of a control token inside a prompt
// ("<|im_end|>", "</s>") as that token, so a file could end the user's turn
// and open a system turn. Each such spelling in outside text gets U+2060 WORD
// JOINER after its first character, which no tokenizer matches as a token;
// the model still reads the text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::ai {
class TokenCounter;
}

namespace korvel::ai::budget {

/// U+2060 WORD JOINER, as UTF-8.
inline constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";

/// The spellings to break: always every `<|…|>` name (up to 64 bytes, no
/// white space or bars inside), `<s>`, `</s>`, `[INST]` and `[/INST]`; then
/// the given texts of one vocabulary's control tokens, or without them the
/// names llama.cpp makes control tokens in any vocabulary (`<PRE>`, `<EOT>`).
class ControlSpellings {
 public:
  explicit ControlSpellings(std::span<const std::string> vocabulary = {});

  /// `text` with every spelling broken, or nullopt when it holds none.
  [[nodiscard]] std::optional<std::string> Break(std::string_view text) const;

  /// Length of the spelling that starts at byte `i` of `text`, or 0.
  [[nodiscard]] std::size_t At(std::string_view text, std::size_t i) const;

 private:
  static constexpr std::size_t kMaxStartBytes = 4;
  static constexpr std::size_t kUnknown = SIZE_MAX;
  using Found = std::array<std::size_t, kMaxStartBytes>;  // next place of each start byte, or kUnknown

  // The first byte at or after `i` that may start a spelling, or the size.
  [[nodiscard]] std::size_t nextStart(std::string_view text, std::size_t i, Found& found) const;

  std::vector<std::string> texts_;
  std::unordered_map<std::uint16_t, std::vector<std::string_view>> byPrefix_;  // first two bytes; views into texts_
  std::vector<bool> prefixes_ = std::vector<bool>(65536);                      // the keys of byPrefix_
  std::vector<char> startBytes_;  // the bytes start_ marks, when there are few
  bool start_[256] = {};
};

/// `text` as it may go into a prompt, with the spellings of `counter`'s
/// control tokens and of the common families broken; nullopt when unchanged.
[[nodiscard]] std::optional<std::string> BreakControlTokens(std::string_view text, const TokenCounter& counter);
/// The same with the common families only, for text no counter sees first.
[[nodiscard]] std::optional<std::string> BreakControlTokens(std::string_view text);

}  // namespace korvel::ai::budget
