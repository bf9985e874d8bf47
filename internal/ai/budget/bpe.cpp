/*
 * Turns text into byte-pair tokens, either counting them or listing their ids. Create builds the
 * lookup tables once; run then cuts the text at special tokens, segment handles each stretch
 * between them, pieces splits a stretch, and piece or longPiece merges the bytes of one piece. The
 * `ids` pointer steers the whole path: null means counting, with the cache and a second count
 * after NFC, while a vector means ids in order with neither. The cache is the only state that
 * changes after Create and sits behind a mutex; the Work buffers belong to a single call.
 */
#include "internal/ai/budget/bpe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace korvel::ai::budget {
namespace {

// Marks a free slot in the merge table. It equals the key of a pair whose ids are both 0xFFFFFFFF,
// so such a pair must not occur in the merges.
constexpr std::uint64_t kEmptyPair = ~std::uint64_t{0};
// Pieces up to this size have their counts remembered: words, indentation
// and punctuation repeat endlessly in code; long pieces rarely do.
constexpr std::size_t kCachedPieceMax = 48;
// 65536 pieces; when the limit is reached, pieces() empties the whole map and starts over.
constexpr std::size_t kCacheEntriesMax = std::size_t{1} << 16;

// The left id takes the high half, so order matters: (1, 2) gives 0x0000000100000002 and (2, 1)
// gives 0x0000000200000001.
std::uint64_t pairKey(std::uint32_t left, std::uint32_t right) { return (std::uint64_t{left} << 32) | right; }

// Multiplicative hashing: the top `bits` bits of the product are the best mixed, and they give a
// slot from 0 to 2^bits - 1. With 4 bits the shift is 60 and the slot is 0 to 15. `bits` must not
// be 0, as a shift by 64 is undefined; Create starts at 4.
std::size_t slotOf(std::uint64_t key, int bits) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// A byte outside ASCII has its top bit set, so one mask tests eight bytes together. memcpy allows
// the load at an unaligned address.
bool allAscii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// Pieces are short: a few multiply-xor rounds over 8-byte words beat the
// standard library's byte-wise hash by far.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    // The length is part of the seed because the tail is padded with zeros: "a" and "a" followed
    // by a NUL byte fill the same last word and differ only here.
    std::uint64_t h = (text.size() + 1) * 0x9E3779B97F4A7C15ULL;
    std::size_t i = 0;
    auto mix = [&h](std::uint64_t word) {
      h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
      // Multiplication carries changes upwards only; folding the high half down lets them reach
      // the low bits that pick a hash bucket.
      h ^= h >> 32;
    };
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      mix(word);
    }
    if (i < text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, text.size() - i);
      mix(word);
    }
    return static_cast<std::size_t>(h);
  }
};

// Takes the top of a heap kept with std::push_heap and `order`.
template <typename T, typename Order>
T popHeap(std::vector<T>& heap, Order order) {
  // pop_heap moves the top to the back, from where it is taken. The heap must not be empty, and
  // `order` must be the one it was built with.
  std::pop_heap(heap.begin(), heap.end(), order);
  T top = heap.back();
  heap.pop_back();
  return top;
}

}  // namespace

struct BpeCounter::Cache {
  std::mutex mutex;
  // The transparent hash and equal_to<> let pieces() look up a string_view directly, so a
  // std::string is built only when a piece is stored.
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> counts;
};

// Buffers reused across the pieces of one call.
struct BpeCounter::Work {
  // The symbols form a doubly linked list inside a vector, with indexes as links and -1 at both
  // ends. A merge relinks neighbours instead of shifting elements, so positions stay valid for the
  // whole piece.
  struct Symbol {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
  };
  // A possible merge as it looked when queued. The two ids are kept so that piece() can tell later
  // whether the symbols at `pos` are still the same.
  struct Candidate {
    std::uint32_t rank;
    std::int32_t pos;
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t result;
  };
  std::vector<Symbol> symbols;
  std::vector<Candidate> heap;
  // For long pieces: positions waiting at each rank, and the ranks that have any.
  std::vector<std::vector<std::int32_t>> buckets;
  std::vector<std::uint32_t> ranks;
  std::string composed;

  // One symbol per byte of `bytes`, each linked to its neighbours.
  void spell(std::string_view bytes, const std::array<std::uint32_t, 256>& byteTokens) {
    const std::size_t n = bytes.size();
    symbols.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      symbols[i] = {byteTokens[static_cast<unsigned char>(bytes[i])], static_cast<std::int32_t>(i) - 1,
                    i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1};
    }
  }
  // Replaces the symbol at `pos` and the one after it by `result`.
  void join(std::int32_t pos, std::uint32_t result) {
    // The left symbol keeps its position and takes the new id; the right one is unlinked and
    // marked kNoToken. Joining at 1 in a-b-c-d leaves 0, 1 and 3 linked. The symbol at `pos` must
    // have a successor.
    Symbol& left = symbols[static_cast<std::size_t>(pos)];
    Symbol& right = symbols[static_cast<std::size_t>(left.next)];
    left.id = result;
    right.id = Vocabulary::kNoToken;
    left.next = right.next;
    if (left.next >= 0) symbols[static_cast<std::size_t>(left.next)].prev = pos;
  }
  // The ids of the symbols left, in order.
  void appendIds(std::vector<std::uint32_t>& ids) const {
    // Starting at 0 works because a merge removes only the right symbol, so the first one always
    // survives. There must be at least one symbol, which piece() ensures by returning early on
    // empty input.
    for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
      ids.push_back(symbols[static_cast<std::size_t>(i)].id);
  }
};

// Defaulted here rather than in the header because unique_ptr needs the complete Cache type to
// destroy it. Moving is fine for the views in `specials_`: the vector hands over its buffer, so
// the strings stay at the same address. A memberwise copy would leave them pointing into the
// source.
BpeCounter::BpeCounter(BpeCounter&&) noexcept = default;
BpeCounter& BpeCounter::operator=(BpeCounter&&) noexcept = default;
BpeCounter::~BpeCounter() = default;

core::Result<BpeCounter> BpeCounter::Create(const Vocabulary& vocab, std::size_t longPiece) {
  const auto split = SplitFor(vocab.Pre());
  if (!vocab.Supported() || !split) {
    const std::string why = vocab.Supported() ? fmt::format("pre-tokenizer '{}'", vocab.Pre()) : vocab.Unsupported();
    return core::Fail(
        core::Error(fmt::format("{}: {}", ErrVocabularyUnsupported.text, why), &ErrVocabularyUnsupported));
  }
  BpeCounter counter;
  counter.split_ = *split;
  counter.confirmed_ = vocab.Pre() == "qwen2";
  counter.byteTokens_ = vocab.ByteTokens();

  const auto& merges = vocab.Merges();
  // Finds the smallest power of two that is at least twice the number of merges, and no less than
  // 16: 100 merges need 200 slots and get 256. The table is thus at most half full, and the free
  // slots are what end the search in findMerge.
  int bits = 4;
  while ((std::size_t{1} << bits) < merges.size() * 2) ++bits;
  counter.tableBits_ = bits;
  counter.table_.assign(std::size_t{1} << bits, Slot{kEmptyPair, 0, 0});
  const std::size_t mask = counter.table_.size() - 1;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const Merge& m = merges[rank];
    const std::uint64_t key = pairKey(m.left, m.right);
    // On a collision the next slot is tried, wrapping at the end through the mask. findMerge has
    // to walk the same way to find what is stored here.
    std::size_t i = slotOf(key, bits);
    while (counter.table_[i].pair != kEmptyPair && counter.table_[i].pair != key) i = (i + 1) & mask;
    // A pair listed twice takes its later rank, as the reference tokenizer does.
    counter.table_[i] = Slot{key, static_cast<std::uint32_t>(rank), m.result};
  }

  counter.specialTexts_.reserve(vocab.Specials().size());
  // All texts are stored before the next loop takes views of them. Adding to `specialTexts_`
  // afterwards could move the strings and leave the keys of `specials_` dangling.
  for (const auto& special : vocab.Specials()) counter.specialTexts_.push_back(special.text);
  for (std::size_t i = 0; i < vocab.Specials().size(); ++i) {
    const std::string_view text = counter.specialTexts_[i];
    counter.specials_.emplace(text, vocab.Specials()[i].id);
    // Reads the first byte, so a special token's text must not be empty. If two tokens share a
    // text, emplace keeps the id of the first.
    const auto first = static_cast<unsigned char>(text[0]);
    counter.specialStart_[first] = true;
    if (text.size() == 1) {
      counter.specialAlone_[first] = true;
    } else {
      counter.specialPrefix_[first * 256U + static_cast<unsigned char>(text[1])] = true;
    }
    if (std::find(counter.specialLengths_.begin(), counter.specialLengths_.end(), text.size()) ==
        counter.specialLengths_.end())
      counter.specialLengths_.push_back(text.size());
  }
  // run() stops at the first length that matches, so this order is what makes the longest special
  // token win where one is the start of another.
  std::sort(counter.specialLengths_.begin(), counter.specialLengths_.end(), std::greater<>());
  counter.rankCount_ = merges.size();
  counter.longPiece_ = longPiece;
  counter.cache_ = std::make_unique<Cache>();
  return counter;
}

const BpeCounter::Slot* BpeCounter::findMerge(std::uint32_t left, std::uint32_t right) const {
  const std::uint64_t key = pairKey(left, right);
  const std::size_t mask = table_.size() - 1;
  // The loop has no bound of its own; it ends at the pair or at a free slot, and Create leaves at
  // least half of the slots free.
  for (std::size_t i = slotOf(key, tableBits_);; i = (i + 1) & mask) {
    const Slot& slot = table_[i];
    if (slot.pair == key) return &slot;
    if (slot.pair == kEmptyPair) return nullptr;
  }
}

std::size_t BpeCounter::Count(std::string_view text) const { return run(text, nullptr); }

std::vector<std::uint32_t> BpeCounter::Encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  (void)run(text, &ids);
  return ids;
}

std::size_t BpeCounter::run(std::string_view text, std::vector<std::uint32_t>* ids) const {
  // `replaced` owns the repaired text that `t` views, so it has to live until the end of the
  // function. Valid input is viewed in place without a copy.
  const std::optional<std::string> replaced = ReplaceInvalidUtf8(text);
  const std::string_view t = replaced ? std::string_view(*replaced) : text;
  Work work;
  // As sent, and as a server that normalizes first would see it.
  std::size_t raw = 0;
  std::size_t normalized = 0;
  // Ids are given for the text as it is, so the second count is skipped when they are wanted.
  std::size_t* const alsoNormalized = ids == nullptr ? &normalized : nullptr;
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const auto first = static_cast<unsigned char>(t[i]);
    // Most bytes start no special token; most that could ("<" in code) are
    // ruled out by the byte after them.
    if (!specialStart_[first] ||
        (!specialAlone_[first] &&
         (i + 1 == t.size() || !specialPrefix_[first * 256U + static_cast<unsigned char>(t[i + 1])]))) {
      ++i;
      continue;
    }
    std::size_t matched = 0;
    std::uint32_t id = 0;
    for (const std::size_t len : specialLengths_) {
      if (len > t.size() - i) continue;
      const auto it = specials_.find(t.substr(i, len));
      if (it != specials_.end()) {
        matched = len;
        id = it->second;
        break;
      }
    }
    // The byte passed the quick filter but no token starts here. `from` stays put, so the byte
    // remains part of the ordinary text around it.
    if (matched == 0) {
      ++i;
      continue;
    }
    // The stretch before the token is counted first, which also keeps the ids in order. For
    // "hi<|im_end|>" this adds the tokens of "hi" plus 1, and the empty stretch after the loop
    // adds 0.
    raw += segment(t.substr(from, i - from), work, ids, alsoNormalized) + 1;
    normalized += 1;
    if (ids != nullptr) ids->push_back(id);
    i += matched;
    from = i;
  }
  raw += segment(t.substr(from), work, ids, alsoNormalized);
  // Whole totals are compared, not stretch by stretch: raw counts of 10 and 7 against 8 and 12
  // give 20, not 22. When ids are wanted, `normalized` holds only the special tokens, so the raw
  // count is returned.
  return std::max(raw, normalized);
}

std::size_t BpeCounter::segment(std::string_view text, Work& work, std::vector<std::uint32_t>* ids,
                                std::size_t* normalized) const {
  if (text.empty()) return 0;
  const std::size_t raw = pieces(text, work, ids);
  if (normalized != nullptr) {
    // NFC leaves ASCII text unchanged, so the raw count is used again; the same goes for other
    // text that composing does not alter. Only a real difference costs a second pass.
    std::size_t alternative = raw;
    if (!allAscii(text)) {
      // AppendNfc adds to the string, so what an earlier stretch left must go first.
      work.composed.clear();
      AppendNfc(text, work.composed);
      if (work.composed != text) alternative = pieces(work.composed, work, nullptr);
    }
    *normalized += alternative;
  }
  return raw;
}

std::size_t BpeCounter::pieces(std::string_view text, Work& work, std::vector<std::uint32_t>* ids) const {
  std::size_t total = 0;
  // The lock is taken once for the whole stretch, not per piece, and only when counting, since the
  // path with ids does not touch the cache. The mutex is not recursive; segment() may call this
  // twice because each call releases it on return.
  std::unique_lock<std::mutex> lock(cache_->mutex, std::defer_lock);
  if (ids == nullptr) lock.lock();
  auto& counts = cache_->counts;
  Qwen2Splitter splitter(text);
  std::string_view bytes;
  while (splitter.Next(bytes)) {
    // The cache holds counts but no ids, so a request for ids has to merge every piece anew.
    if (ids != nullptr || bytes.size() > kCachedPieceMax) {
      total += piece(bytes, work, ids);
      continue;
    }
    const auto it = counts.find(bytes);
    if (it != counts.end()) {
      total += it->second;
      continue;
    }
    const std::size_t n = piece(bytes, work, nullptr);
    if (counts.size() >= kCacheEntriesMax) counts.clear();
    // The narrowing loses nothing: a cached piece has at most 48 bytes and merges only lower the
    // count, so `n` is 48 at most.
    counts.emplace(std::string(bytes), static_cast<std::uint32_t>(n));
    total += n;
  }
  return total;
}

// Starts with one token per byte and applies the best-ranked merge until none is left. Each merge
// turns two symbols into one, so the count is the length minus the merges made.
std::size_t BpeCounter::piece(std::string_view bytes, Work& work, std::vector<std::uint32_t>* ids) const {
  const std::size_t n = bytes.size();
  if (n == 0) return 0;
  if (n >= longPiece_) return longPiece(bytes, work, ids);
  auto& symbols = work.symbols;
  auto& heap = work.heap;
  work.spell(bytes, byteTokens_);
  // Lowest rank first; among equal ranks the leftmost pair.
  auto later = [](const Work::Candidate& a, const Work::Candidate& b) {
    // The standard heap puts the largest element on top, so the comparison is reversed: rank 7
    // sorts below rank 3, and 3 comes out first.
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  };
  heap.clear();
  auto consider = [&](std::int32_t pos) {
    // Position -1 arrives from `left.prev` when the merged symbol is the first; the last symbol
    // has no right neighbour and is passed over as well.
    if (pos < 0) return;
    const std::int32_t next = symbols[static_cast<std::size_t>(pos)].next;
    if (next < 0) return;
    const std::uint32_t left = symbols[static_cast<std::size_t>(pos)].id;
    const std::uint32_t right = symbols[static_cast<std::size_t>(next)].id;
    if (const Slot* slot = findMerge(left, right)) {
      heap.push_back({slot->rank, pos, left, right, slot->result});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<std::int32_t>(i));

  std::size_t count = n;
  // Take "abab" with a+b to X at rank 0 and X+X to Y at rank 1. Positions 0 and 2 are queued;
  // joining them brings the count from 4 to 3 to 2, the second join queues X+X at position 0, and
  // that merge leaves 1.
  while (!heap.empty()) {
    const Work::Candidate c = popHeap(heap, later);
    const auto& left = symbols[static_cast<std::size_t>(c.pos)];
    // Stale when either side has merged with something else since.
    if (left.id != c.left || left.next < 0) continue;
    const auto& right = symbols[static_cast<std::size_t>(left.next)];
    if (right.id != c.right) continue;
    work.join(c.pos, c.result);
    --count;
    // A merge changes only the pairs the new symbol is part of, the one with its left neighbour
    // and the one with its right, so no others need queuing.
    consider(left.prev);
    consider(c.pos);
  }
  if (ids != nullptr) work.appendIds(*ids);
  return count;
}

}  // namespace korvel::ai::budget

namespace korvel::ai::budget {

// The same merges as piece() in the same order, for runs of thousands of
// bytes (a line of dashes, a blank megabyte): positions wait in one bucket per
// rank, and only the ranks in use sit in a heap. Merges mostly create pairs of
// higher rank, so a bucket is worked through in position order at once; a
// pair of lower rank interrupts it, as the single heap would.
std::size_t BpeCounter::longPiece(std::string_view bytes, Work& work, std::vector<std::uint32_t>* ids) const {
  const std::size_t n = bytes.size();
  auto& symbols = work.symbols;
  auto& buckets = work.buckets;
  auto& ranks = work.ranks;
  work.spell(bytes, byteTokens_);
  // One bucket per merge rank, allocated on the first long piece and reused by later ones in the
  // same call. This relies on every bucket being empty again when the function ends.
  if (buckets.size() < rankCount_) buckets.resize(rankCount_);
  ranks.clear();
  const auto lower = std::greater<>();  // min-heap of ranks
  auto consider = [&](std::int32_t pos) {
    if (pos < 0) return;
    const std::int32_t next = symbols[static_cast<std::size_t>(pos)].next;
    if (next < 0) return;
    const Slot* slot = findMerge(symbols[static_cast<std::size_t>(pos)].id, symbols[static_cast<std::size_t>(next)].id);
    if (slot == nullptr) return;
    auto& bucket = buckets[slot->rank];
    // A rank enters the heap only when its bucket goes from empty to filled, so it is never there
    // twice. For the bucket being worked on, the rank stays out of the heap and new positions are
    // picked up by the running loop.
    if (bucket.empty()) {
      ranks.push_back(slot->rank);
      std::push_heap(ranks.begin(), ranks.end(), lower);
    }
    bucket.push_back(pos);
  };
  for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<std::int32_t>(i));

  std::size_t count = n;
  while (!ranks.empty()) {
    const std::uint32_t rank = popHeap(ranks, lower);
    auto& bucket = buckets[rank];
    // Later merges append positions in any order, so they are sorted to go from left to right as
    // piece() does. A position can be queued twice when the symbols on both sides of a pair
    // change; duplicates are dropped.
    std::sort(bucket.begin(), bucket.end());
    bucket.erase(std::unique(bucket.begin(), bucket.end()), bucket.end());
    std::size_t done = 0;
    bool interrupted = false;
    while (done < bucket.size()) {
      // An index is used instead of an iterator because consider() may append to this very bucket
      // and move its storage.
      const std::int32_t pos = bucket[done++];
      const auto& left = symbols[static_cast<std::size_t>(pos)];
      if (left.id == Vocabulary::kNoToken || left.next < 0) continue;
      const auto& right = symbols[static_cast<std::size_t>(left.next)];
      // Stale unless the pair there is still this rank's pair.
      const Slot* slot = findMerge(left.id, right.id);
      // Buckets hold positions without ids, so the pair is looked up again. Comparing ranks is
      // enough, since each rank belongs to one merge.
      if (slot == nullptr || slot->rank != rank) continue;
      work.join(pos, slot->result);
      --count;
      consider(left.prev);
      consider(pos);
      // If a merge at rank 9 queues a pair of rank 4, work on 9 stops at once, 4 is handled next,
      // and 9 resumes with the positions it had left.
      if (!ranks.empty() && ranks.front() < rank) {
        interrupted = true;
        break;
      }
    }
    // The rank was popped before the loop, so with positions left over it has to go back into the
    // heap, and the handled ones are cut off. If the interruption came at the last position,
    // nothing remains and the bucket is cleared.
    if (interrupted && done < bucket.size()) {
      bucket.erase(bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(done));
      ranks.push_back(rank);
      std::push_heap(ranks.begin(), ranks.end(), lower);
    } else {
      // Emptying the bucket is what lets consider() put this rank into the heap again if a later
      // merge produces its pair.
      bucket.clear();
    }
  }
  if (ids != nullptr) work.appendIds(*ids);
  return count;
}

}  // namespace korvel::ai::budget
