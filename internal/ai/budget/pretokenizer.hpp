#pragma once
// The text-side steps in front of byte-level BPE: invalid UTF-8 replaced the
// way a browser decodes it, canonical composition (for servers that normalize
// first), and the pre-tokenizer split.
// Hand-written rather than a regex: the pattern needs a look-ahead RE2 lacks,
// and a backtracking engine can go quadratic on long whitespace runs.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::ai::budget {

/// The pre-tokenizer splits this code implements.
enum class Split {
  kQwen2,  ///< Qwen2 and Qwen3: letters with one leading mark, digits alone, punctuation runs
};

/// The split for a `tokenizer.ggml.pre` name, or nullopt when none fits.
/// `qwen35` maps to the Qwen2 split: its own pattern is not confirmed.
[[nodiscard]] std::optional<Split> SplitFor(std::string_view pre);

/// `text` with every invalid UTF-8 sequence replaced by U+FFFD (one for each
/// maximal subpart, as WHATWG decoders do), or nullopt when it is valid already.
[[nodiscard]] std::optional<std::string> ReplaceInvalidUtf8(std::string_view text);

/// Appends valid UTF-8 `text` to `out` in Unicode normalization form C.
/// Plain ASCII is copied as it is; only runs around other characters are composed.
/// U+11A7 stays as it is (utf8proc would join it to a syllable and drop it).
void AppendNfc(std::string_view text, std::string& out);

/// Splits valid UTF-8 text into pieces as the Qwen2 pattern
///   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
/// does, with \s as Unicode's White_Space (U+0085 in, U+FEFF out), as
/// llama.cpp reads it. Every byte lands in exactly one piece.
class Qwen2Splitter {
 public:
  explicit Qwen2Splitter(std::string_view text) : text_(text) {}

  /// The next piece; false once the text is used up.
  [[nodiscard]] bool Next(std::string_view& piece);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace korvel::ai::budget
