#pragma once
// A model's byte-level BPE vocabulary in the compact form counting needs:
// the token of each byte, the special tokens' texts and the merges by rank.
// Read once from the server's verbose model metadata, then kept in a small
// binary file of its own so later runs load it in milliseconds.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/error.hpp"

namespace korvel::ai::budget {

/// A cache file that is not one this code wrote, or was cut short.
inline constexpr core::Sentinel ErrVocabularyCorrupt{"vocabulary cache file is corrupt"};

/// Token texts llama.cpp makes control tokens (end of turn, fill in the
/// middle) in any vocabulary that has them, whatever type it gives them.
[[nodiscard]] std::span<const std::string_view> ControlByText();

/// Two tokens that join into a third; a merge's rank is its index.
struct Merge {
  std::uint32_t left;
  std::uint32_t right;
  std::uint32_t result;
};

/// A token matched as a whole wherever its text appears in a prompt.
struct SpecialToken {
  std::string text;
  std::uint32_t id;
};

class Vocabulary {
 public:
  static constexpr std::uint32_t kNoToken = 0xFFFFFFFF;

  /// Reads `model_info` of a `/api/show` reply asked for with `"verbose": true`.
  /// A vocabulary of another kind than byte-level BPE, with a pre-tokenizer
  /// this code does not know, or without its arrays comes back unsupported
  /// (`Supported()` false), so the caller can remember that and estimate.
  /// Fails only on a malformed reply (wrong types, ids out of range).
  [[nodiscard]] static core::Result<Vocabulary> FromShowReply(const nlohmann::json& reply);

  /// Says whether a file saved for this digest and model name is wanted.
  using Wanted = std::function<bool(std::string_view digest, std::string_view model)>;

  /// The vocabulary saved at `path` for the model `digest`; nullopt when the
  /// file is missing, belongs to another digest or an older format.
  /// Fails with ErrVocabularyCorrupt on a damaged file, and without reading
  /// when `path` is a link, not a regular file (a FIFO) or larger than 64 MiB.
  [[nodiscard]] static core::Result<std::optional<Vocabulary>> Load(const std::string& path, std::string_view digest);
  /// The same, with `wanted` judging what the file was saved for: a caller
  /// that knows only the model's name can still tell its own file.
  [[nodiscard]] static core::Result<std::optional<Vocabulary>> Load(const std::string& path, const Wanted& wanted);

  /// Writes the vocabulary to `path` for `digest` of the model named `model`
  /// (as the server lists it), replacing the file whole (a reader never sees
  /// half of it).
  [[nodiscard]] core::Result<> Save(const std::string& path, std::string_view digest, std::string_view model) const;

  /// True when the counter can use it: byte-level BPE with a known split.
  [[nodiscard]] bool Supported() const { return unsupported_.empty(); }
  /// Why it is unusable ("tokenizer model 'llama'"), empty when supported.
  [[nodiscard]] const std::string& Unsupported() const { return unsupported_; }

  /// `tokenizer.ggml.model` ("gpt2") and `tokenizer.ggml.pre` ("qwen2").
  [[nodiscard]] const std::string& Model() const { return model_; }
  [[nodiscard]] const std::string& Pre() const { return pre_; }

  [[nodiscard]] std::uint32_t TokenCount() const { return tokenCount_; }
  /// The token of each single byte.
  [[nodiscard]] const std::array<std::uint32_t, 256>& ByteTokens() const { return byteTokens_; }
  /// Control, user-defined and unknown tokens, and those llama.cpp makes
  /// control by their text (`</s>`, `<|fim_prefix|>`): the server reads each
  /// as one token wherever its text appears.
  [[nodiscard]] const std::vector<SpecialToken>& Specials() const { return specials_; }
  /// Merges by rank, lowest first.
  [[nodiscard]] const std::vector<Merge>& Merges() const { return merges_; }

 private:
  std::string model_;
  std::string pre_;
  std::string unsupported_;
  std::uint32_t tokenCount_ = 0;
  std::array<std::uint32_t, 256> byteTokens_{};
  std::vector<SpecialToken> specials_;
  std::vector<Merge> merges_;

  [[nodiscard]] static core::Result<Vocabulary> decode(std::string_view bytes, const Wanted& wanted, bool& unwanted);
};

}  // namespace korvel::ai::budget
