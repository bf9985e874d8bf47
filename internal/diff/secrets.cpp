#include "internal/diff/secrets.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/core/regex.hpp"

namespace korvel::diff {
namespace {

constexpr std::string_view kFileHeader = "diff --git ";

// Group 1: the start of a private-key block; group 2: an OpenAI-style key,
// which must hold a digit too (kebab-case names may otherwise fit).
struct Patterns {
  RE2 secret{R"((-----BEGIN[A-Z0-9 ]*PRIVATE KEY)|)"
             R"(\b(sk-[A-Za-z0-9_-]{17,})|)"
             R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b|)"
             R"(\bgh[oprsu]_[A-Za-z0-9]{30,}|)"
             R"(\bgithub_pat_[A-Za-z0-9_]{22,}|)"
             R"(\bxox[a-z]-[A-Za-z0-9-]{10,}|)"
             R"(\bAIza[0-9A-Za-z_-]{35}|)"
             R"(\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]*)",
             core::Latin1()};
  RE2 keyEnd{"-----END[A-Z0-9 ]*PRIVATE KEY", core::Latin1()};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

std::string_view view(re2::StringPiece text) { return {text.data(), text.size()}; }

// Index of the line feed ending the line that holds `at`, or the size.
std::size_t lineEnd(std::string_view text, std::size_t at) {
  const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

std::size_t lineStart(std::string_view text, std::size_t at) {
  const std::size_t feed = text.rfind('\n', at == 0 ? 0 : at - 1);
  return at == 0 || feed == std::string_view::npos ? 0 : feed + 1;
}

// Where the next file section starts after the one at `begin`, or the size.
std::size_t nextSection(std::string_view diff, std::size_t begin) {
  constexpr std::string_view kNeedle = "\ndiff --git ";
  const void* found = memmem(diff.data() + begin, diff.size() - begin, kNeedle.data(), kNeedle.size());
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - diff.data()) + 1 : diff.size();
}

// git's extended header lines, which may follow "diff --git" before "---".
constexpr std::array<std::string_view, 13> kHeaderLines = {
    "old mode ",    "new mode ",  "deleted file mode ", "new file mode ",       "copy from ", "copy to ",
    "rename from ", "rename to ", "similarity index ",  "dissimilarity index ", "index ",     "Binary files ",
    "--- ",
};

// A path named by a header line, or empty. Only its base name matters, so
// the a/ and b/ prefixes may stay; git's quotes and the tab it adds after a
// name with a space do not.
std::string_view headerPath(std::string_view line) {
  std::string_view path;
  if (line.starts_with(kFileHeader)) {
    // "a/x b/x": from the last "b/" on, the text ends in the second name's base name.
    const std::size_t b = line.rfind("b/");
    path = b == std::string_view::npos ? line.substr(kFileHeader.size()) : line.substr(b);
  } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
    path = line.substr(4);
  } else {
    for (const std::string_view named : {"rename from ", "rename to ", "copy from ", "copy to "}) {
      if (line.starts_with(named)) path = line.substr(named.size());
    }
  }
  while (!path.empty() && (path.back() == '\t' || path.back() == '"' || path.back() == '\r')) path.remove_suffix(1);
  return path == "/dev/null" ? std::string_view{} : path;
}

bool isHeaderLine(std::string_view line) {
  return std::any_of(kHeaderLines.begin(), kHeaderLines.end(),
                     [&](std::string_view prefix) { return line.starts_with(prefix); });
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// Where the ranges of a hunk header ("@@ -1,2 +1,3 @@") end, or npos for a
// line that is no such header: only then is the part before kept.
std::size_t rangesEnd(std::string_view line) {
  if (!line.starts_with("@@")) return std::string_view::npos;
  const std::size_t close = line.find("@@", 2);
  if (close == std::string_view::npos) return close;
  const std::string_view ranges = line.substr(2, close - 2);
  return ranges.find_first_not_of(" -+,0123456789") == std::string_view::npos ? close + 2 : std::string_view::npos;
}

// Whether a line of a section's body holds text of the file: all but git's
// "\ No newline" note and a hunk header with nothing after its ranges.
bool holdsFileText(std::string_view line) {
  return !line.empty() && line != kNoNewline && rangesEnd(line) != line.size();
}

// Appends what `line` becomes when withheld; false when it is kept as it is.
bool withholdLine(std::string_view line, std::string& out) {
  if (!holdsFileText(line)) {
    out.append(line);
    return false;
  }
  if (const std::size_t ranges = rangesEnd(line); ranges != std::string_view::npos) {
    // The text after the ranges is a line of the file, chosen by git.
    out.append(line.substr(0, ranges)).push_back(' ');
  } else if (line.starts_with('+') || line.starts_with('-') || line.starts_with(' ')) {
    out.push_back(line.front());
  }
  out.append(kLineWithheld);
  return true;
}

// Withholds each line of `block`, keeping the line feeds between them.
void withholdLines(std::string_view block, Withheld& out) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = lineEnd(block, begin);
    if (withholdLine(block.substr(begin, end - begin), out.text)) ++out.lines;
    if (end == block.size()) return;
    out.text.push_back('\n');
    begin = end + 1;
  }
}

// A section's header ends after its "+++" line, or before the first line
// that is no header line. `secret` tells whether a name in it looks like one.
std::size_t headerEnd(std::string_view section, bool& secret) {
  secret = false;
  if (!section.starts_with(kFileHeader)) return 0;
  std::size_t begin = 0;
  while (begin < section.size()) {
    const std::size_t end = lineEnd(section, begin);
    const std::string_view line = section.substr(begin, end - begin);
    const bool plus = line.starts_with("+++ ");
    if (begin > 0 && !plus && !isHeaderLine(line)) return begin;
    if (LooksLikeSecretFile(headerPath(line))) secret = true;
    begin = std::min(end + 1, section.size());
    if (plus) break;
  }
  return begin;
}

void withholdContent(std::string_view section, std::size_t body, Withheld& out) {
  out.text.append(section.substr(0, body));
  const std::string_view content = section.substr(body);
  std::size_t lines = 0;
  for (std::size_t begin = 0; begin < content.size();) {
    const std::size_t end = lineEnd(content, begin);
    if (holdsFileText(content.substr(begin, end - begin))) ++lines;
    begin = end + 1;
  }
  // Hunk headers without context hold nothing of the file.
  if (lines == 0) {
    out.text.append(content);
    return;
  }
  out.lines += lines;
  out.text.append(kContentWithheld);
  if (content.ends_with('\n')) out.text.push_back('\n');
}

bool holdsDigit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void withholdSection(std::string_view section, Withheld& out) {
  bool secret = false;
  const std::size_t body = headerEnd(section, secret);
  if (secret) {
    withholdContent(section, body, out);
    return;
  }
  const Patterns& p = patterns();
  const re2::StringPiece text = piece(section);
  std::array<re2::StringPiece, 3> match;
  std::size_t copied = 0;
  std::size_t from = body;
  while (from < section.size() && p.secret.Match(text, from, section.size(), RE2::UNANCHORED, match.data(), 3)) {
    const auto at = static_cast<std::size_t>(match[0].data() - section.data());
    if (match[2].data() != nullptr && !holdsDigit(view(match[2]))) {
      from = at + 1;
      continue;
    }
    const std::size_t start = lineStart(section, at);
    std::size_t stop = lineEnd(section, at);
    if (match[1].data() != nullptr) {
      // The block runs to its END line; one cut short runs to the section's end.
      re2::StringPiece end;
      const std::size_t after = at + match[0].size();
      stop = p.keyEnd.Match(text, after, section.size(), RE2::UNANCHORED, &end, 1)
                 ? lineEnd(section, static_cast<std::size_t>(end.data() - section.data()))
                 : section.size();
      if (stop == section.size() && section.ends_with('\n')) --stop;
    }
    out.text.append(section.substr(copied, start - copied));
    withholdLines(section.substr(start, stop - start), out);
    copied = stop;
    from = stop;
  }
  out.text.append(section.substr(copied));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool LooksLikeSecretFile(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(base.begin(), base.end(), base.begin(), lower);
  if (base.empty()) return false;
  if (base == ".env") return true;
  if (base.starts_with(".env.")) return base != ".env.example" && base != ".env.sample";
  for (const std::string_view suffix : {".pem", ".key", ".p12", ".pfx"}) {
    if (base.ends_with(suffix)) return true;
  }
  for (const std::string_view prefix : {"id_rsa", "id_ecdsa", "id_ed25519"}) {
    if (base.starts_with(prefix)) return true;
  }
  if (base == ".netrc" || base == ".npmrc" || base == ".pypirc") return true;
  return base.starts_with("credentials") && base.ends_with(".json");
}

Withheld WithholdSecrets(std::string_view diff) {
  Withheld out;
  out.text.reserve(diff.size());
  for (std::size_t begin = 0; begin < diff.size();) {
    const std::size_t end = nextSection(diff, begin);
    withholdSection(diff.substr(begin, end - begin), out);
    begin = end;
  }
  return out;
}

}  // namespace korvel::diff
