/*
 * Builds diff text and path lists in memory, without running git or touching the disk. The diff
 * builders start with the same file header and add hunks whose lines are filled from a small
 * seeded generator or from plain counters. Each call seeds its own generator from its arguments,
 * so no state is shared and the order of calls does not matter. The tree builders collect paths,
 * sort them and join them.
 */
#include "tests/support/diff_fixtures.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvel::testing {
namespace {

// A xorshift generator. A state of zero would stay zero for good, so the callers derive a nonzero
// seed whenever they draw numbers.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined; for deepTree
  // this means a depth of at least 1 once it draws folders.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

constexpr const char* kCode[] = {
    "  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight;",
    "  if (!result) return tl::unexpected(std::move(result).error());",
    "  const auto name = fmt::format(\"{}/{}\", root, entry.path);",
    "}",
    "  // Keep the cache warm for the next request.",
    "  cache_.emplace(key, value);",
    "static int parse_header(const char *line, size_t len) {",
};

// A fresh file gets the mode line and /dev/null as its old side; a changed file names the same
// path on both sides.
std::string header(const std::string& path, bool fresh) {
  std::string out = "diff --git a/" + path + " b/" + path + "\n";
  if (fresh) out += "new file mode 100644\n";
  out += "index 0000000..1234567\n";
  out += fresh ? "--- /dev/null\n" : "--- a/" + path + "\n";
  out += "+++ b/" + path + "\n";
  return out;
}

}  // namespace

std::string codeSection(const std::string& path, std::size_t lines, std::size_t seed) {
  // The product wraps modulo 2^64, which spreads neighbouring seeds far apart. Adding 7 keeps seed
  // 0 from giving a zero state.
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 7};
  std::string out = header(path, true);
  // The count matches the body: three lines give +1,3 and then three lines starting with '+'.
  out += "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (std::size_t i = 0; i < lines; ++i) {
    out += '+';
    out += kCode[rng.below(std::size(kCode))];
    out += '\n';
  }
  return out;
}

std::string longLineSection(const std::string& path, std::size_t bytes) {
  // Git leaves out the count when it is 1. The length asked for covers the letters only, not the
  // '+' or the line feed.
  std::string out = header(path, true) + "@@ -0,0 +1 @@\n+";
  Rng rng{bytes};
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>('a' + rng.below(26));
  out += '\n';
  return out;
}

std::string svgSection(const std::string& path, std::size_t lines) {
  Rng rng{lines + 3};
  std::string out = header(path, true) + "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (std::size_t i = 0; i < lines; ++i) {
    out += "+<path d=\"M";
    // The last line feed in the output ends the previous line, so the difference measures the line
    // being built. The header ends in a line feed, so the first line has one to find too.
    while (out.size() - out.rfind('\n') < 2600) {
      out += std::to_string(rng.below(1000)) + "." + std::to_string(rng.below(100));
      out += rng.below(3) == 0 ? "L" : ",";
    }
    // The sum stays within 100000 to 899999, so the colour always has six digits.
    out += "Z\" fill=\"#" + std::to_string(100000 + rng.below(800000)) + "\"/>\n";
  }
  return out;
}

std::string lockSection(const std::string& path, std::size_t hunks) {
  std::string out = header(path, false);
  for (std::size_t h = 0; h < hunks; ++h) {
    // Hunks start at 10, 50, 90 and so on, far enough apart not to overlap. Old and new start are
    // equal because each hunk replaces one line with one line.
    const std::size_t at = 10 + h * 40;
    out += "@@ -" + std::to_string(at) + ",7 +" + std::to_string(at) + ",7 @@ name = \"crate-" + std::to_string(h) +
           "\"\n";
    out += " [[package]]\n";
    out += "-version = \"1.0." + std::to_string(h) + "\"\n";
    out += "+version = \"1.1." + std::to_string(h) + "\"\n";
    out += " source = \"registry+https://example.invalid/index\"\n";
  }
  return out;
}

std::string jsonSection(const std::string& path, std::size_t lines, std::size_t bytes) {
  Rng rng{bytes + lines};
  std::string out = header(path, false) + "@@ -1," + std::to_string(lines) + " +1," + std::to_string(lines) + " @@\n";
  for (std::size_t i = 0; i < lines; ++i) {
    out += i % 2 == 0 ? "+" : "-";
    out += "  \"k" + std::to_string(i) + "\": [";
    while (out.size() - out.rfind('\n') < bytes) out += std::to_string(rng.below(100000)) + ", ";
    // Each number in the loop ends in a comma, so a last 0 closes the array. This tail comes after
    // the length check, so lines run slightly past the requested size.
    out += "0],\n";
  }
  return out;
}

std::string manyFiles(std::size_t files, std::size_t lines) {
  static const char* const kFolders[] = {"src/core/", "src/net/", "lib/util/", "tests/unit/", "docs/"};
  std::string out;
  for (std::size_t i = 0; i < files; ++i) {
    // A different seed per file keeps bodies of equal length from being identical. Folders repeat
    // every five files, so file0 and file5 both land in src/core/.
    out +=
        codeSection(std::string(kFolders[i % std::size(kFolders)]) + "file" + std::to_string(i) + ".cpp", lines, i + 1);
  }
  return out;
}

std::string deepTree(std::size_t paths, std::size_t depth) {
  std::vector<std::string> all;
  all.reserve(paths + 2);
  all.emplace_back("README.md");
  all.emplace_back("CMakeLists.txt");
  Rng rng{paths * 31 + depth};
  static const char* const kTop[] = {"src", "packages", "tests", "docs", "tools"};
  // The two top-level files count towards the total, and they are returned even when fewer than
  // two paths are asked for.
  for (std::size_t i = 0; all.size() < paths; ++i) {
    std::string path = kTop[rng.below(std::size(kTop))];
    const std::size_t levels = 1 + rng.below(depth);
    for (std::size_t level = 0; level < levels; ++level) path += "/dir" + std::to_string(rng.below(6));
    // The running number makes each path distinct, so removing duplicates afterwards does not
    // lower the count.
    path += "/file" + std::to_string(i) + ".ts";
    all.push_back(std::move(path));
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::string out;
  for (const std::string& path : all) {
    if (!out.empty()) out += '\n';
    out += path;
  }
  return out;
}

std::string flatTree(const std::string& folder, std::size_t files) {
  std::vector<std::string> all = {"Makefile", "README.md", "src/main.c", "src/util.c"};
  for (std::size_t i = 0; i < files; ++i) all.push_back(folder + "/glyph" + std::to_string(i) + ".svg");
  // Sorting is by byte, so glyph10 comes before glyph2. The result holds four paths more than the
  // number of files asked for.
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& path : all) {
    if (!out.empty()) out += '\n';
    out += path;
  }
  return out;
}

}  // namespace korvel::testing
