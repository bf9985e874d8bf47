#include "internal/ai/budget/pretokenizer.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel::ai::budget {
namespace {

// What the pattern asks of a character.
enum class Cls : std::uint8_t { kLetter, kNumber, kNewline, kSpace, kOther };

constexpr std::array<Cls, 128> asciiClasses() {
  std::array<Cls, 128> table{};
  for (int c = 0; c < 128; ++c) {
    Cls cls = Cls::kOther;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      cls = Cls::kLetter;
    else if (c >= '0' && c <= '9')
      cls = Cls::kNumber;
    else if (c == '\n' || c == '\r')
      cls = Cls::kNewline;
    else if (c == ' ' || c == '\t' || c == '\v' || c == '\f')
      cls = Cls::kSpace;
    table[static_cast<std::size_t>(c)] = cls;
  }
  return table;
}
constexpr std::array<Cls, 128> kAscii = asciiClasses();

// White space beyond ASCII as the server's tokenizer has it (Unicode's
// White_Space property): U+0085 is white space, the byte order mark is not.
bool unicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

Cls classify(char32_t cp) {
  if (unicodeSpace(cp)) return Cls::kSpace;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return Cls::kLetter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return Cls::kNumber;
    default: return Cls::kOther;
  }
}

struct Char {
  std::size_t len;
  Cls cls;
};

// The character at `i` of valid UTF-8 text.
Char charAt(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {1, kAscii[b0]};
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0xE0) return {2, classify((char32_t{b0 & 0x1FU} << 6) | cont(1))};
  if (b0 < 0xF0) return {3, classify((char32_t{b0 & 0x0FU} << 12) | (cont(1) << 6) | cont(2))};
  return {4, classify((char32_t{b0 & 0x07U} << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3))};
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Length of the valid sequence at `i`, or of the maximal subpart that one
// U+FFFD replaces (with `valid` false).
std::size_t sequenceAt(const unsigned char* p, std::size_t n, std::size_t i, bool& valid) {
  const unsigned char b0 = p[i];
  valid = true;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n || p[i + k] < lo || p[i + k] > hi) {
      valid = false;
      return k;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Index of the first byte that starts an invalid sequence, or n.
std::size_t firstInvalid(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    bool valid = true;
    const std::size_t len = sequenceAt(p, n, i, valid);
    if (!valid) return i;
    i += len;
  }
  return n;
}

void composeRun(std::string_view span, std::string& out) {
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(span.data()), static_cast<utf8proc_ssize_t>(span.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> owned(composed, &std::free);
  if (len < 0) {
    out.append(span);
  } else {
    out.append(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(len));
  }
}

// U+11A7 is no trailing consonant, yet utf8proc joins it to a Hangul syllable
// before it and drops it. It is a starter that composes with nothing, so the
// text on either side of it composes on its own.
void appendComposed(std::string_view span, std::string& out) {
  constexpr std::string_view kNotTrailing = "\xE1\x86\xA7";
  for (std::size_t at = span.find(kNotTrailing); at != std::string_view::npos; at = span.find(kNotTrailing)) {
    if (at > 0) composeRun(span.substr(0, at), out);
    out.append(kNotTrailing);
    span.remove_prefix(at + kNotTrailing.size());
  }
  if (!span.empty()) composeRun(span, out);
}

}  // namespace

std::optional<Split> SplitFor(std::string_view pre) {
  if (pre == "qwen2" || pre == "qwen35") return Split::kQwen2;
  return std::nullopt;
}

std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = firstInvalid(p, n);
  if (i == n) return std::nullopt;
  std::string out;
  out.reserve(n + 16);
  out.append(text.substr(0, i));
  while (i < n) {
    bool valid = true;
    const std::size_t len = sequenceAt(p, n, i, valid);
    if (valid) {
      out.append(text.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

void AppendNfc(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(text[j]) < 0x80) ++j;
    if (j == n) {
      out.append(text.substr(i));
      return;
    }
    // An ASCII character composes only with what follows it ("e" + U+0301),
    // never with what precedes it, so a run of other characters together with
    // the ASCII character before it composes on its own.
    const std::size_t start = j > i ? j - 1 : j;
    out.append(text.substr(i, start - i));
    std::size_t k = j;
    while (k < n && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
    appendComposed(text.substr(start, k - start), out);
    i = k;
  }
}

bool Qwen2Splitter::Next(std::string_view& piece) {
  const std::string_view t = text_;
  const std::size_t n = t.size();
  const std::size_t i = pos_;
  if (i >= n) return false;
  auto letterRun = [&](std::size_t j) {
    while (j < n) {
      const Char c = charAt(t, j);
      if (c.cls != Cls::kLetter) break;
      j += c.len;
    }
    return j;
  };
  const Char c0 = charAt(t, i);
  std::size_t end = 0;

  // 's 't 're 've 'm 'll 'd, in either case.
  if (t[i] == '\'' && i + 1 < n) {
    const char a = asciiLower(t[i + 1]);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
      end = i + 2;
    } else if (i + 2 < n) {
      const char b = asciiLower(t[i + 2]);
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) end = i + 3;
    }
  }
  // Letters, with at most one leading character that is no line end, letter or digit.
  if (end == 0) {
    if (c0.cls == Cls::kLetter) {
      end = letterRun(i);
    } else if ((c0.cls == Cls::kSpace || c0.cls == Cls::kOther) && i + c0.len < n &&
               charAt(t, i + c0.len).cls == Cls::kLetter) {
      end = letterRun(i + c0.len);
    }
  }
  // One digit.
  if (end == 0 && c0.cls == Cls::kNumber) end = i + c0.len;
  // Punctuation and symbols, after an optional space, with the line ends that follow.
  if (end == 0) {
    std::size_t j = i;
    if (t[j] == ' ' && j + 1 < n && charAt(t, j + 1).cls == Cls::kOther) ++j;
    Char c = j == i ? c0 : charAt(t, j);
    if (c.cls == Cls::kOther) {
      while (j < n) {
        c = charAt(t, j);
        if (c.cls != Cls::kOther) break;
        j += c.len;
      }
      while (j < n && (t[j] == '\r' || t[j] == '\n')) ++j;
      end = j;
    }
  }
  // Whitespace: up to its last line end; else all of it at the end of the
  // text, or all but its last character before something else.
  if (end == 0) {
    std::size_t k = i;
    std::size_t lastStart = i;
    std::size_t lastNewline = std::string_view::npos;
    while (k < n) {
      const Char c = charAt(t, k);
      if (c.cls != Cls::kSpace && c.cls != Cls::kNewline) break;
      if (c.cls == Cls::kNewline) lastNewline = k;
      lastStart = k;
      k += c.len;
    }
    if (lastNewline != std::string_view::npos) {
      end = lastNewline + 1;
    } else if (k == n || lastStart == i) {
      end = k;
    } else {
      end = lastStart;
    }
  }
  piece = t.substr(i, end - i);
  pos_ = end;
  return true;
}

}  // namespace korvel::ai::budget
