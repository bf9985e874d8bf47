#include "internal/diff/numstat.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace korvel::diff {
namespace {

/// The next NUL-terminated field of `text` from `at`; false when none is whole.
bool nextField(std::string_view text, std::size_t& at, std::string_view& field) {
  const std::size_t end = text.find('\0', at);
  if (end == std::string_view::npos) return false;
  field = text.substr(at, end - at);
  at = end + 1;
  return true;
}

// As git's C-style quoting with core.quotePath off: bytes from 0x80 up stay as they are.
std::string shownPath(std::string_view path) {
  bool plain = true;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\{:03o}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::vector<FileCount> ParseNumstat(std::string_view text) {
  std::vector<FileCount> files;
  std::size_t at = 0;
  std::string_view field;
  while (nextField(text, at, field)) {
    const std::size_t tab1 = field.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : field.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) break;
    FileCount file{field.substr(0, tab1), field.substr(tab1 + 1, tab2 - tab1 - 1), field.substr(tab2 + 1), {}};
    // A rename leaves the path empty; both sides follow as fields of their own.
    if (file.path.empty() && !(nextField(text, at, file.from) && nextField(text, at, file.path))) break;
    files.push_back(file);
  }
  return files;
}

std::string NumstatLine(const FileCount& file) {
  const std::string path =
      file.from.empty() ? shownPath(file.path) : fmt::format("{} → {}", shownPath(file.from), shownPath(file.path));
  return fmt::format("{}\t{}\t{}", file.added, file.removed, path);
}

}  // namespace korvel::diff
