/*
 * Breaks up control token spellings in text by putting kWordJoiner after the first character of
 * each one. The ControlSpellings constructor gathers the spellings and derives lookup tables from
 * them, by start byte and by first two bytes. Break then walks the text: nextStart jumps to the
 * next possible start, At tells whether a spelling begins there, and the pieces are copied with
 * the joiner between them. Text without a spelling yields nullopt, so the caller can go on with
 * its own view and no copy is made.
 */
#include "internal/ai/budget/inert_tokens.hpp"

#include <algorithm>
#include <cstring>

#include "internal/ai/budget/vocabulary.hpp"
#include "internal/ai/model.hpp"

namespace korvel::ai::budget {
namespace {

// Longest name inside "<|…|>" that counts as a token spelling.
constexpr std::size_t kMaxBarredName = 64;

constexpr std::string_view kAlways[] = {"<s>", "</s>", "[INST]", "[/INST]"};

// The casts keep bytes from 0x80 up from sign-extending into the other half; '<' and 's' give
// 0x3C73.
std::uint16_t prefixKey(char a, char b) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(b));
}

// "<|name|>" at the start of `rest`: its length, or 0.
std::size_t barredName(std::string_view rest) {
  if (!rest.starts_with("<|")) return 0;
  // The 4 is for the two bytes on either side of the name, so a 64-byte name ends its match at
  // byte 68.
  const std::size_t end = std::min(rest.size(), kMaxBarredName + 4);
  for (std::size_t k = 2; k + 1 < end; ++k) {
    const char c = rest[k];
    // The first bar decides: "<|a|>" gives 5, while "<||>" and "<|a|b|>" give 0.
    if (c == '|') return k > 2 && rest[k + 1] == '>' ? k + 2 : 0;
    if (c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
  }
  return 0;
}

std::size_t firstCharLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  return lead < 0xF0 ? 3 : 4;
}

}  // namespace

ControlSpellings::ControlSpellings(std::span<const std::string> vocabulary) {
  start_[static_cast<unsigned char>('<')] = true;
  start_[static_cast<unsigned char>('[')] = true;
  texts_.assign(std::begin(kAlways), std::end(kAlways));
  // Without a vocabulary, every name llama.cpp would make a control token.
  if (vocabulary.empty()) texts_.insert(texts_.end(), ControlByText().begin(), ControlByText().end());
  // A one-byte token has no inside to break.
  for (const std::string& text : vocabulary)
    if (text.size() >= 2) texts_.push_back(text);
  // The key reads text[1], so each entry needs two bytes; the size check above keeps shorter
  // vocabulary entries out.
  for (const std::string& text : texts_) {
    start_[static_cast<unsigned char>(text[0])] = true;
    byPrefix_[prefixKey(text[0], text[1])].push_back(text);
    prefixes_[prefixKey(text[0], text[1])] = true;
  }
  for (int b = 0; b < 256; ++b)
    if (start_[b]) startBytes_.push_back(static_cast<char>(b));
  // An empty list tells nextStart to scan byte by byte through start_ instead.
  if (startBytes_.size() > kMaxStartBytes) startBytes_.clear();
  // Longest first, so At can stop at the first match.
  for (auto& [key, texts] : byPrefix_)
    std::sort(texts.begin(), texts.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
}

std::size_t ControlSpellings::nextStart(std::string_view text, std::size_t i, Found& found) const {
  const std::size_t n = text.size();
  if (startBytes_.empty()) {
    while (i < n && !start_[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  }
  // A few start bytes: memchr for each, far quicker than a byte-wise scan;
  // each one's next place is kept until the scan passes it.
  std::size_t next = n;
  for (std::size_t k = 0; k < startBytes_.size(); ++k) {
    // A byte that does not occur again is stored as n, which is never below i here, so it is not
    // searched for twice. This relies on i only moving forward within one text.
    if (found[k] == kUnknown || found[k] < i) {
      const void* hit = std::memchr(text.data() + i, startBytes_[k], n - i);
      found[k] = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : n;
    }
    next = std::min(next, found[k]);
  }
  return next;
}

std::size_t ControlSpellings::At(std::string_view text, std::size_t i) const {
  if (!start_[static_cast<unsigned char>(text[i])] || i + 1 >= text.size()) return 0;
  const std::string_view rest = text.substr(i);
  std::size_t length = barredName(rest);
  const std::uint16_t key = prefixKey(rest[0], rest[1]);
  if (!prefixes_[key]) return length;
  if (const auto it = byPrefix_.find(key); it != byPrefix_.end()) {
    for (const std::string_view candidate : it->second) {
      if (rest.starts_with(candidate)) {
        length = std::max(length, candidate.size());
        break;
      }
    }
  }
  return length;
}

std::optional<std::string> ControlSpellings::Break(std::string_view text) const {
  std::optional<std::string> out;
  std::size_t from = 0;
  Found found;
  found.fill(kUnknown);
  for (std::size_t i = nextStart(text, 0, found); i < text.size(); i = nextStart(text, i, found)) {
    if (At(text, i) == 0) {
      ++i;
      continue;
    }
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 64);
    }
    // Spellings inside this one are broken too: scanning goes on after its first character.
    const std::size_t first = std::min(firstCharLength(static_cast<unsigned char>(text[i])), text.size() - i);
    // For "a<s>b" this appends "a<" and the joiner, and "s>b" follows as the tail. Cutting after
    // the whole character keeps a multi-byte one intact.
    out->append(text.substr(from, i + first - from)).append(kWordJoiner);
    i += first;
    from = i;
  }
  if (out) out->append(text.substr(from));
  return out;
}

std::optional<std::string> BreakControlTokens(std::string_view text, const TokenCounter& counter) {
  return ControlSpellings(counter.ControlTexts()).Break(text);
}

// The tables are built on the first call and reused, unlike the overload above, which builds them
// from its counter on each call.
std::optional<std::string> BreakControlTokens(std::string_view text) {
  static const ControlSpellings common;
  return common.Break(text);
}

}  // namespace korvel::ai::budget
