// The exact token counter on a 1 MB diff (tokens per second, with its piece
// cache warm and cold), and loading the cached vocabulary file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/fixtures.hpp"
#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/budget/estimate.hpp"
#include "internal/ai/budget/vocabulary.hpp"
#include "tests/support/tokenizer_fixture.cpp"

namespace {

using korvel::ai::budget::BpeCounter;
using korvel::ai::budget::Vocabulary;

// Times token counting on one generated diff with a counter that has already seen the text, with a
// new counter for each pass, and as plain encoding to ids. The process shares one vocabulary,
// while each benchmark creates its own counters, so cached pieces do not carry over from one to
// the next. Other benchmarks time obtaining the vocabulary, from a saved file or from the fixture
// reply, and counting a text made of one repeated character. Most set-up failures throw, so no
// figure is reported for work that did not happen.
constexpr std::size_t kDiffSize = std::size_t{1} << 20;

using korvel::bench::Rng;

// After the first kSharedCode lines of the common pool.
constexpr std::size_t kSharedCode = 6;
// Six entries, since the two integrity literals are joined into one. Together with the six shared
// code lines this gives twelve choices, so about half of the lines come from each pool.
constexpr const char* kOtherLines[] = {
    "def parse(line: str) -> dict[str, int]:",
    "    \"resolved\": \"https://registry.npmjs.org/@babel/core/-/core-7.24.5.tgz\",",
    "    \"integrity\": "
    "\"sha512-tVQRucExLQ02Boi4vdPp49svNGcfL2GhdTCT9aldhXgCJVAI21EtRfBettiuLUwce/7r6bFdgs6JFkcdTiFttA==\",",
    "<path d=\"M12 2L2 7l10 5 10-5-10-5zM2 17l10 5 10-5M2 12l10 5 10-5\" fill=\"none\"/>",
    "# Zeitplan für die nächste Veröffentlichung: Übersetzungen prüfen",
    "// 修复缓存中的竞争条件",
};

// Ordinary code with some lock-file, SVG and non-ASCII lines, and numbered
// identifiers so that not every piece is already cached.
std::string diff() {
  std::string out;
  out.reserve(kDiffSize + 4096);
  Rng rng{0x9e3779b97f4a7c15ULL};
  for (std::size_t file = 0; out.size() < kDiffSize; ++file) {
    const std::string path = "src/module_" + std::to_string(file % 31) + "/file_" + std::to_string(file) + ".cc";
    out += "diff --git a/" + path + " b/" + path + "\nindex 3f2a1bc..9d81e0f 100644\n--- a/" + path + "\n+++ b/" +
           path + "\n";
    // Gives 20 to 219 lines per file.
    const std::size_t lines = 20 + rng.below(200);
    for (std::size_t i = 0; i < lines; ++i) {
      if (i % 40 == 0) out += "@@ -" + std::to_string(i + 10) + ",40 +" + std::to_string(i + 12) + ",41 @@\n";
      const std::size_t r = rng.below(10);
      out += r < 6 ? ' ' : (r < 8 ? '+' : '-');
      // One draw covers both pools: 0 to 5 index the shared code lines directly, and higher values
      // are shifted down by kSharedCode, so 8 selects kOtherLines[2]. The shared pool must
      // therefore hold at least kSharedCode lines.
      const std::size_t pick = rng.below(kSharedCode + std::size(kOtherLines));
      out += pick < kSharedCode ? korvel::bench::kCodeLines[pick] : kOtherLines[pick - kSharedCode];
      // About one line in four gets a number from 0 to 99999, drawn anew each time.
      if (rng.below(4) == 0) out += " // id_" + std::to_string(rng.next() % 100000);
      out += '\n';
    }
  }
  return out;
}

// Parsed once, on first use. If parsing fails, the exception leaves the static uninitialised, so a
// later call tries again.
const Vocabulary& vocabulary() {
  static const Vocabulary vocab = [] {
    auto made = Vocabulary::FromShowReply(korvel::testing::qwen3ShowReply());
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }();
  return vocab;
}

// Returns a new counter on every call, and the cold benchmark depends on this to start with an
// empty cache. Building one is costly enough that callers keep it out of the timed part.
BpeCounter counter() {
  auto made = BpeCounter::Create(vocabulary());
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

void BM_CountDiff_Warm(benchmark::State& state) {
  const std::string text = diff();
  const BpeCounter bpe = counter();
  // This untimed pass fills the piece cache, so even the first timed iteration finds the text's
  // pieces there.
  std::size_t tokens = bpe.Count(text);
  for (auto _ : state) {
    tokens = bpe.Count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  // kIsRate divides by the elapsed time, so the value must be the total over all iterations:
  // 250,000 tokens in 40 iterations taking 2 s gives 5 million per second.
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_token"] = static_cast<double>(text.size()) / static_cast<double>(tokens);
}

void BM_CountDiff_Cold(benchmark::State& state) {
  const std::string text = diff();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Only creating the counter is paused. It is destroyed at the end of the loop body, after the
    // clock has resumed, so freeing it is part of the measured time.
    state.PauseTiming();
    const BpeCounter bpe = counter();
    state.ResumeTiming();
    tokens = bpe.Count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
}

// The piece merger alone, on ids rather than counts: no cache.
void BM_EncodeDiff(benchmark::State& state) {
  const std::string text = diff();
  const BpeCounter bpe = counter();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Encode returns the ids themselves, so building that list is included in the time; only its
    // length is kept.
    tokens = bpe.Encode(text).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
}

// What a run pays once the vocabulary is cached: reading the file and
// building the counter's merge table.
void BM_VocabularyLoad(benchmark::State& state) {
  // The process id keeps two benchmark runs at the same time from overwriting each other's file.
  const std::string path = "/tmp/korvel-bench-vocab-" + std::to_string(::getpid()) + ".bin";
  if (!vocabulary().Save(path, "sha256:bench", "qwen3:bench")) throw std::runtime_error("cannot save the vocabulary");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // Seeking to the end makes ftell return the file size in bytes.
  std::fseek(f, 0, SEEK_END);
  state.counters["file_MB"] = static_cast<double>(std::ftell(f)) / (1 << 20);
  std::fclose(f);
  for (auto _ : state) {
    auto loaded = Vocabulary::Load(path, "sha256:bench");
    // Two separate checks: the outer one catches an error, the inner one a load that succeeded
    // without yielding a vocabulary. Only after both may the value be dereferenced twice. The
    // digest passed to Load is the one given to Save.
    if (!loaded || !*loaded) throw std::runtime_error("cannot load the vocabulary");
    auto bpe = BpeCounter::Create(**loaded);
    benchmark::DoNotOptimize(bpe);
  }
  // Reached only when every load succeeded; a throw above leaves the file in place.
  std::remove(path.c_str());
}

// The one-off cost on a new model digest: reading the verbose reply's arrays
// (the JSON itself already parsed).
void BM_VocabularyFromShowReply(benchmark::State& state) {
  const auto& reply = korvel::testing::qwen3ShowReply();
  for (auto _ : state) {
    auto vocab = Vocabulary::FromShowReply(reply);
    benchmark::DoNotOptimize(vocab);
  }
}

BENCHMARK(BM_CountDiff_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountDiff_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeDiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VocabularyLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VocabularyFromShowReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// One piece of 2 MB: the worst case, merged with a heap over the whole run.
void BM_CountLongPiece(benchmark::State& state) {
  // Benchmark arguments are integers, so the character travels as its code: the three runs appear
  // under the names 97, 45 and 32.
  const char fill = static_cast<char>(state.range(0));
  const std::string text(std::size_t{2} << 20, fill);
  const BpeCounter bpe = counter();
  for (auto _ : state) benchmark::DoNotOptimize(bpe.Count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Covers a letter, a punctuation mark and a space, one run each.
BENCHMARK(BM_CountLongPiece)->Arg('a')->Arg('-')->Arg(' ')->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
