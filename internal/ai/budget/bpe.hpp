#pragma once
// Exact token counts for byte-level BPE vocabularies: the pre-tokenizer split,
// then each piece's bytes merged by rank, as the model's own tokenizer does.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/ai/budget/pretokenizer.hpp"
#include "internal/ai/budget/vocabulary.hpp"
#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"

namespace korvel::ai::budget {

/// The vocabulary cannot be counted with (see Vocabulary::Unsupported).
inline constexpr core::Sentinel ErrVocabularyUnsupported{"model vocabulary not supported"};

/// Counts as llama.cpp's tokenizer does with special-token parsing on:
/// invalid UTF-8 becomes U+FFFD, control and user-defined tokens
/// (`<|im_end|>`, `<think>`) count as one token wherever their text appears,
/// the rest is split and merged as it is, unnormalized. A server that applies
/// NFC first may count composed text differently, so where NFC changes the
/// text Count() gives the larger of the two counts. Time is linear in the
/// text but for the merges inside one piece (n log n); memory is about 30
/// bytes per byte of the longest piece. Safe to share between threads.
class BpeCounter final : public TokenCounter {
 public:
  /// Pieces this long are merged through per-rank buckets rather than one
  /// heap: the same result, several times faster on runs of megabytes.
  static constexpr std::size_t kLongPiece = 4096;

  /// Fails with ErrVocabularyUnsupported when `vocab` is not Supported().
  /// `longPiece` moves the switch between the two merge paths (for tests).
  [[nodiscard]] static core::Result<BpeCounter> Create(const Vocabulary& vocab, std::size_t longPiece = kLongPiece);

  BpeCounter(BpeCounter&&) noexcept;
  BpeCounter& operator=(BpeCounter&&) noexcept;
  ~BpeCounter() override;

  [[nodiscard]] std::size_t Count(std::string_view text) const override;
  /// True: these are the tokenizer's own counts, not an estimate from bytes.
  [[nodiscard]] bool Exact() const override { return true; }
  /// False when the split is borrowed from a related pre-tokenizer
  /// (`qwen35` counted with the Qwen2 split): keep a margin and correct by
  /// the server's own counts.
  [[nodiscard]] bool Confirmed() const override { return confirmed_; }
  /// The vocabulary's special tokens, as the server matches them.
  [[nodiscard]] std::span<const std::string> ControlTexts() const override { return specialTexts_; }

  /// The token ids of `text` as it is, in order.
  [[nodiscard]] std::vector<std::uint32_t> Encode(std::string_view text) const;

 private:
  struct Slot {
    std::uint64_t pair;
    std::uint32_t rank;
    std::uint32_t result;
  };
  struct Cache;
  struct Work;

  BpeCounter() = default;

  // Rank and result of merging `left` with `right`, or nullptr.
  [[nodiscard]] const Slot* findMerge(std::uint32_t left, std::uint32_t right) const;
  // Tokens of `text`; ids appended to `ids` when it is given.
  [[nodiscard]] std::size_t run(std::string_view text, std::vector<std::uint32_t>* ids) const;
  // Tokens of `text` between special tokens, as it is; with `normalized`
  // given, its count after NFC is added there too.
  [[nodiscard]] std::size_t segment(std::string_view text, Work& work, std::vector<std::uint32_t>* ids,
                                    std::size_t* normalized) const;
  [[nodiscard]] std::size_t pieces(std::string_view text, Work& work, std::vector<std::uint32_t>* ids) const;
  [[nodiscard]] std::size_t piece(std::string_view bytes, Work& work, std::vector<std::uint32_t>* ids) const;
  [[nodiscard]] std::size_t longPiece(std::string_view bytes, Work& work, std::vector<std::uint32_t>* ids) const;

  Split split_ = Split::kQwen2;
  bool confirmed_ = false;
  std::array<std::uint32_t, 256> byteTokens_{};
  std::vector<Slot> table_;  // open addressing, size a power of two
  std::size_t rankCount_ = 0;
  std::size_t longPiece_ = kLongPiece;
  int tableBits_ = 0;
  // Special tokens by text, tried longest first at bytes that can start one.
  std::vector<std::string> specialTexts_;
  std::unordered_map<std::string_view, std::uint32_t> specials_;  // views into specialTexts_
  std::vector<std::size_t> specialLengths_;                       // distinct, longest first
  std::array<bool, 256> specialStart_{};
  std::array<bool, 256> specialAlone_{};                        // a one-byte special token starts with it
  std::vector<bool> specialPrefix_ = std::vector<bool>(65536);  // first two bytes of each
  std::unique_ptr<Cache> cache_;
};

}  // namespace korvel::ai::budget
