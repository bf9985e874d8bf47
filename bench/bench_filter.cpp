// Filter throughput on 256 MB synthetic diffs, beside a plain memchr line scan
// of the same buffer, plus the resident memory one call adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/fixtures.hpp"
#include "internal/diff/filter.hpp"

namespace {

// Runs Filter and a bare newline count over the same two generated diffs, each built once on first
// use and then kept for the rest of the process. The generators append whole file sections until
// the size is reached, so a diff slightly exceeds 256 MiB and never stops in the middle of a line.
// Before its timed loop, the filter run probes peak memory, times a copy of the output and times
// the scan, so its counters can set the filter's best pass against those two floors.
constexpr std::size_t kSize = std::size_t{256} << 20;

using korvel::bench::kCodeLines;
using korvel::bench::peakRssKb;
using korvel::bench::resetPeakRss;
using korvel::bench::Rng;

void fileHeader(std::string& out, const std::string& path) {
  out += "diff --git a/" + path + " b/" + path + "\n";
  out += "index 3f2a1bc..9d81e0f 100644\n";
  out += "--- a/" + path + "\n+++ b/" + path + "\n";
}

// Writes a hunk header before each block of 40 lines, so a count of 100 gives headers at i = 0, 40
// and 80. The ranges in a header are fixed text and are not computed from the signs drawn below
// it.
void hunkLines(std::string& out, Rng& rng, std::size_t count, const char* const* pool, std::size_t poolSize) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 40 == 0)
      out += "@@ -" + std::to_string(i + 10) + ",40 +" + std::to_string(i + 12) + ",41 @@ class Widget {\n";
    // Of the ten possible draws, 0 to 5 give a context line, 6 and 7 an addition, 8 and 9 a
    // removal: about 60, 20 and 20 percent.
    const std::size_t r = rng.below(10);
    out += r < 6 ? ' ' : (r < 8 ? '+' : '-');
    out += pool[rng.below(poolSize)];
    out += '\n';
  }
}

// Ordinary source files, 10 to 300 lines each, so some sections are cut.
std::string ordinaryDiff() {
  std::string out;
  // The size is tested only between files, so the last section runs past kSize; the extra 64 KiB
  // is room for that overrun.
  out.reserve(kSize + 64 * 1024);
  Rng rng{0x9e3779b97f4a7c15ULL};
  for (std::size_t file = 0; out.size() < kSize; ++file) {
    fileHeader(out, "src/module_" + std::to_string(file % 97) + "/file_" + std::to_string(file) + ".cc");
    hunkLines(out, rng, 10 + rng.below(290), kCodeLines, std::size(kCodeLines));
  }
  return out;
}

// The entries carry no newline because hunkLines adds one. The integrity entry is two adjacent
// literals that the compiler joins, so the pool has six lines, not seven.
constexpr const char* kLock[] = {
    "    \"node_modules/@babel/core\": {",
    "      \"version\": \"7.24.5\",",
    "      \"resolved\": \"https://registry.npmjs.org/@babel/core/-/core-7.24.5.tgz\",",
    "      \"integrity\": "
    "\"sha512-tVQRucExLQ02Boi4vdPp49svNGcfL2GhdTCT9aldhXgCJVAI21EtRfBettiuLUwce/7r6bFdgs6JFkcdTiFttA==\",",
    "      \"dev\": true,",
    "    },",
};

// Mostly lock files and large JSON files, with a few ordinary files between.
std::string lockJsonDiff() {
  std::string out;
  out.reserve(kSize + 64 * 1024);
  Rng rng{0x2545f4914f6cdd1dULL};
  for (std::size_t file = 0; out.size() < kSize; ++file) {
    // One cycle of four files holds 3000 + 1500 + 800 + 120 = 5420 lines, so ordinary code makes
    // up only about 2 percent. The first three kinds share the same line pool and differ in path
    // and length.
    switch (file % 4) {
      case 0:
        fileHeader(out, "web/package-lock.json");
        hunkLines(out, rng, 3000, kLock, std::size(kLock));
        break;
      case 1:
        fileHeader(out, "services/api/go.sum");
        hunkLines(out, rng, 1500, kLock, std::size(kLock));
        break;
      case 2:
        fileHeader(out, "config/fixtures_" + std::to_string(file) + ".json");
        hunkLines(out, rng, 800, kLock, std::size(kLock));
        break;
      default:
        fileHeader(out, "src/app_" + std::to_string(file) + ".ts");
        hunkLines(out, rng, 120, kCodeLines, std::size(kCodeLines));
    }
  }
  return out;
}

const std::string& ordinary() {
  static const std::string diff = ordinaryDiff();
  return diff;
}
const std::string& lockJson() {
  static const std::string diff = lockJsonDiff();
  return diff;
}

// Counting starts at one, so the text after the last newline counts as a line even when it is
// empty: "a\nb\n" gives 3. Once p reaches the end, memchr searches zero bytes and returns null,
// which ends the loop.
std::size_t lineScan(const std::string& text) {
  std::size_t lines = 1;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

void runFilter(benchmark::State& state, const std::string& diff) {
  // Outside the timed loop: the memory one call adds, and the line scan's speed.
  long extraKb = -1;
  std::size_t outSize = 0;
  // If the peak cannot be reset, this call is skipped: outSize stays 0 and extraKb stays -1, so a
  // slightly negative peak_extra_MB marks a missing measurement.
  if (resetPeakRss()) {
    const long before = peakRssKb();
    // The returned string is already freed when the peak is read again, but a peak does not fall,
    // so the reading still includes it.
    outSize = korvel::diff::Filter(diff).size();
    extraKb = peakRssKb() - before;
  }
  state.counters["out_MB"] = static_cast<double>(outSize) / (1 << 20);
  state.counters["peak_extra_MB"] = static_cast<double>(extraKb) / 1024;

  // Floor for any filter that returns a fresh string: copying the output's
  // bytes into new memory, page faults included.
  double copySeconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string copy;
    copy.reserve(diff.size());
    copy.append(diff.data(), outSize);
    benchmark::DoNotOptimize(copy.data());
    copySeconds =
        std::min(copySeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // The best of three passes is kept, as for the copy above; 1e9 is just a start value that the
  // first pass replaces.
  double scanSeconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(lineScan(diff));
    scanSeconds =
        std::min(scanSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  double filterSeconds = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = korvel::diff::Filter(diff);
    benchmark::DoNotOptimize(out.data());
    // The clock is read while out is still alive, so this figure leaves out freeing the string,
    // which the benchmark's own loop time includes.
    filterSeconds =
        std::min(filterSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
  state.counters["line_scan_GBps"] = static_cast<double>(diff.size()) / scanSeconds / 1e9;
  // A value of 1 means as fast as the line scan: a scan of 0.02 s against a filter pass of 0.1 s
  // gives 0.2.
  state.counters["best_vs_line_scan"] = scanSeconds / filterSeconds;
  // Divides the size of the whole diff, not of the copied output, so the figure is on the same
  // scale as the filter's own bytes per second.
  state.counters["fresh_copy_GBps"] = static_cast<double>(diff.size()) / copySeconds / 1e9;
}

void runLineScan(benchmark::State& state, const std::string& diff) {
  for (auto _ : state) benchmark::DoNotOptimize(lineScan(diff));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}

void BM_Filter_Ordinary(benchmark::State& state) { runFilter(state, ordinary()); }
void BM_FilterLineScan_Ordinary(benchmark::State& state) { runLineScan(state, ordinary()); }
void BM_Filter_LockJson(benchmark::State& state) { runFilter(state, lockJson()); }
void BM_FilterLineScan_LockJson(benchmark::State& state) { runLineScan(state, lockJson()); }

BENCHMARK(BM_Filter_Ordinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterLineScan_Ordinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Filter_LockJson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterLineScan_LockJson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
