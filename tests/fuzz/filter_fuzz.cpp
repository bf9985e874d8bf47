// Filter against a plain line-by-line reading of the diff filter's rules.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diff/filter.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Rebuilds the filtered diff with a small state machine and requires Filter to return the same
// bytes. The reference splits the input into lines, lets a "diff --git" line choose the mode for
// what follows, and joins the kept lines; text before the first such line is in normal mode. Its
// patterns use Latin-1, where any byte is a character, so invalid UTF-8 can still match.
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

std::string reference(std::string_view diff) {
  static const RE2 generated(
      "(package-lock\\.json|yarn\\.lock|pnpm-lock\\.yaml|bun\\.lockb|go\\.sum|go\\.mod|Cargo\\.lock|poetry\\.lock|"
      "composer\\.lock|Gemfile\\.lock|.*\\.min\\.(js|css)|.*\\.bundle\\.js|.*\\.map|dist/.*|build/.*|\\.next/.*|"
      "node_modules/.*|vendor/.*|__pycache__/.*|\\.pyc$|target/.*)",
      latin1());
  static const RE2 path("b/([^ ]+)", latin1());

  std::vector<std::string_view> lines;
  // A final line feed gives an empty last line, so joining with '\n' restores the input when
  // nothing is dropped.
  for (std::size_t start = 0;;) {
    const std::size_t end = diff.find('\n', start);
    lines.push_back(diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto header = [](std::string_view line) {
    return line.starts_with("index") || line.starts_with("---") || line.starts_with("+++") || line.starts_with("@@");
  };

  enum class Mode { kNormal, kJson, kGenerated } mode = Mode::kNormal;
  std::size_t normal = 0;
  std::size_t changes = 0;
  std::vector<std::string> out;
  for (const std::string_view line : lines) {
    if (line.starts_with("diff --git")) {
      normal = 0;
      changes = 0;
      // Stays empty when the line has no "b/" path, which leads to normal mode.
      std::string found;
      (void)RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), path, &found);
      // Tested before the .json suffix, so package-lock.json is generated, not JSON.
      if (RE2::PartialMatch(found, generated)) {
        mode = Mode::kGenerated;
        out.emplace_back(line);
        continue;
      }
      if (found.ends_with(".json")) {
        mode = Mode::kJson;
        out.emplace_back(line);
        continue;
      }
      // No continue here: the header falls through and counts as the first of the 200 normal
      // lines.
      mode = Mode::kNormal;
    } else if (mode == Mode::kGenerated) {
      if (header(line)) {
        out.emplace_back(line);
        if (line.starts_with("@@")) out.emplace_back("[Generated/lock file - content filtered]");
      }
      continue;
    } else if (mode == Mode::kJson) {
      // Headers go first, so "+++ b/x" is not counted as a change.
      if (header(line)) {
        out.emplace_back(line);
      } else if (line.starts_with("+") || line.starts_with("-")) {
        ++changes;
        if (changes <= 50) out.emplace_back(line);
        // The count keeps rising past 51, so the notice appears once per section.
        if (changes == 51) out.emplace_back("[... JSON truncated after 50 lines ...]");
      } else {
        out.emplace_back(line);
      }
      continue;
    }
    if (normal < 200) {
      out.emplace_back(line);
      ++normal;
    } else if (normal == 200) {
      out.emplace_back("[... truncated after 200 lines ...]");
      // Moving on to 201 silences the rest of the section.
      ++normal;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += out[i];
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view diff(reinterpret_cast<const char*>(data), size);
  korvel::fuzz::expectEqual("Filter equals the line-by-line reading", korvel::diff::Filter(diff), reference(diff));
  return 0;
}
