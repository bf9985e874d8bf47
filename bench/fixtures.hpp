#pragma once
// What several benchmarks share: the pool of ordinary code lines their
// synthetic diffs are made of, and the peak-memory probe.

#include <fstream>
#include <string>

#include "tests/support/diff_fixtures.hpp"

namespace korvel::bench {

using testing::Rng;

/// Ordinary source lines, an empty one among them.
inline constexpr const char* kCodeLines[] = {
    "  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight;",
    "  if (!result) return tl::unexpected(std::move(result).error());",
    "  const auto name = fmt::format(\"{}/{}\", root, entry.path);",
    "}",
    "",
    "  // Keep the cache warm for the next request.",
    "  cache_.emplace(key, value);",
    "static int parse_header(const char *line, size_t len) {",
};

/// Peak resident set (kB) since the last reset; a reset sets it to the current RSS.
inline long peakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
/// False where the kernel does not let the peak be reset.
inline bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

}  // namespace korvel::bench
