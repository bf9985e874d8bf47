// Prompt fitting with the real Qwen3 counter: the commit prompt of a 50 MB
// diff beside Filter on the same diff, the scope prompt of a 100,000-path
// tree, peak memory, and how much of the budget the fitted prompts of the
// over-budget fixtures fill.
//
//   build-rel/korvel_bench --benchmark_filter='Fit|FilterFifty'

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/fixtures.hpp"
#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/budget/fit.hpp"
#include "internal/ai/budget/vocabulary.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/diff/filter.hpp"
#include "tests/support/diff_fixtures.cpp"
#include "tests/support/tokenizer_fixture.hpp"  // defined with the tokenizer benchmark

namespace {

using korvel::ai::budget::BpeCounter;
using korvel::ai::budget::FitCommitPrompt;
using korvel::ai::budget::FitScopePrompt;
using korvel::bench::peakRssKb;
using korvel::bench::resetPeakRss;

// The budgets of the two requests before the first reply: window less reply less template allowance.
constexpr std::size_t kCommitBudget = 8192 - 96 - 32;
// Comes to 15,328 tokens, and the commit budget above to 8,064. The share counters divide by these
// values, so 1.0 means a completely filled budget.
constexpr std::size_t kScopeBudget = 16384 - 1024 - 32;

// Built on the first call and shared by the benchmarks here. Those that measure memory or use a
// large tree call it once beforehand, so that reading the vocabulary falls outside their figures.
const BpeCounter& counter() {
  static const BpeCounter made = [] {
    auto vocabulary = korvel::ai::budget::Vocabulary::FromShowReply(korvel::testing::qwen3ShowReply());
    auto bpe = BpeCounter::Create(*vocabulary);
    return std::move(*bpe);
  }();
  return made;
}

// Starts with many small files, adds one lock and one SVG section, then fills up with code
// sections to at least 50 MiB. The static keeps one copy, so the Filter and fitting benchmarks
// work on identical text.
const std::string& fiftyMegabytes() {
  static const std::string diff = [] {
    std::string out = korvel::testing::manyFiles(14000, 40);
    out += korvel::testing::lockSection("web/yarn.lock", 3000);
    out += korvel::testing::svgSection("assets/logo.svg", 200);
    // Each added section makes out longer, so using its current size in the file name gives every
    // tail file a path of its own.
    while (out.size() < std::size_t{50} << 20)
      out += korvel::testing::codeSection("src/tail" + std::to_string(out.size()) + ".c", 300);
    return out;
  }();
  return diff;
}

void BM_FilterFifty(benchmark::State& state) {
  const std::string& diff = fiftyMegabytes();
  // The temporary string lives until the end of the statement, so each iteration includes
  // allocating and freeing the filtered text.
  for (auto _ : state) benchmark::DoNotOptimize(korvel::diff::Filter(diff).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}

void BM_FitCommitFifty(benchmark::State& state) {
  const std::string& diff = fiftyMegabytes();
  (void)counter();
  // Filter and fitting together, as a request runs them: what they add to the diff's own memory.
  if (resetPeakRss()) {
    // Taken when the diff and the vocabulary are already in memory, so the difference covers only
    // what filtering and fitting add.
    const long before = peakRssKb();
    const std::string filtered = korvel::diff::Filter(diff);
    const auto fit = FitCommitPrompt(filtered, diff, "core", kCommitBudget, counter());
    benchmark::DoNotOptimize(fit.prompt.data());
    // The peak is in KiB, hence the factor 1024: 25,600 KiB on top of a 50 MiB diff gives 0.5. If
    // the reset fails, the counter is not reported at all.
    state.counters["peak_extra_per_diff"] =
        static_cast<double>(peakRssKb() - before) * 1024 / static_cast<double>(diff.size());
  }
  // Filtered again because the probe's copy ended with its block. This happens before the loop, so
  // the loop times fitting alone, although the byte rate below is based on the full diff.
  const std::string filtered = korvel::diff::Filter(diff);
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto fit = FitCommitPrompt(filtered, diff, "core", kCommitBudget, counter());
    tokens = fit.tokens;
    benchmark::DoNotOptimize(fit.prompt.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
  state.counters["filtered_MB"] = static_cast<double>(filtered.size()) / (1 << 20);
  state.counters["share"] = static_cast<double>(tokens) / kCommitBudget;
}

void BM_FitScopeHundredThousand(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the static saves rebuilding 100,000 paths on each call.
  static const std::string tree = korvel::testing::deepTree(100000, 6);
  (void)counter();
  std::size_t tokens = 0;
  std::size_t folders = 0;
  for (auto _ : state) {
    const auto fit = FitScopePrompt(tree, nullptr, kScopeBudget, counter());
    tokens = fit.tokens;
    folders = fit.folders;
    benchmark::DoNotOptimize(fit.prompt.data());
  }
  state.counters["tree_MB"] = static_cast<double>(tree.size()) / (1 << 20);
  state.counters["share"] = static_cast<double>(tokens) / kScopeBudget;
  state.counters["folders"] = static_cast<double>(folders);
}

// One over-budget fixture per argument; timing is incidental, the share is the figure.
void BM_FitShare(benchmark::State& state) {
  using namespace korvel::testing;
  // Small ordinary sections placed beside the oversized one in cases 1 to 4. The lock case puts
  // them first and the others put them last, so the large section is met at either end of the
  // diff.
  const std::string others = codeSection("src/app.cpp", 30) + codeSection("README.md", 4, 9);
  std::string diff;
  std::string tree;
  // Each case fills either diff or tree, never both. The code below tests tree.empty() to choose
  // the prompt, the counter and the budget, so a new case must keep to this.
  switch (state.range(0)) {
    case 0:
      diff = manyFiles(300, 40);
      state.SetLabel("300 files");
      break;
    case 1:
      diff = longLineSection("data/blob.txt", 2 << 20) + others;
      state.SetLabel("2 MB line");
      break;
    case 2:
      diff = svgSection("assets/logo.svg", 200) + others;
      state.SetLabel("SVG");
      break;
    case 3:
      diff = others + lockSection("Cargo.lock", 300);
      state.SetLabel("lock, 300 hunks");
      break;
    case 4:
      diff = jsonSection("fixtures/big.json", 50, 20000) + others;
      state.SetLabel("JSON, huge lines");
      break;
    case 5:
      tree = deepTree(40000, 6);
      state.SetLabel("40,000 paths deep");
      break;
    default:
      tree = flatTree("assets/icons", 40000);
      state.SetLabel("40,000 files, one folder");
      break;
  }
  // For the tree cases this filters an empty diff, and the result is not used.
  const std::string filtered = korvel::diff::Filter(diff);
  std::size_t tokens = 0;
  std::size_t spec = 0;
  for (auto _ : state) {
    if (tree.empty()) {
      tokens = FitCommitPrompt(filtered, diff, "app", kCommitBudget, counter()).tokens;
    } else {
      tokens = FitScopePrompt(tree, nullptr, kScopeBudget, counter()).tokens;
    }
  }
  // Counts the prompt as it would be without fitting, from the filtered diff or the whole tree.
  // Set beside the budget, it shows how much fitting had to remove; it runs after the loop, so it
  // is not timed.
  spec = counter().Count(tree.empty() ? korvel::ai::buildCommitPrompt(filtered, "app")
                                      : korvel::ai::buildScopePrompt(tree, nullptr));
  const std::size_t budget = tree.empty() ? kCommitBudget : kScopeBudget;
  state.counters["unfitted_tokens"] = static_cast<double>(spec);
  // For example, 7,600 tokens of the commit budget of 8,064 give a share of 0.94.
  state.counters["share"] = static_cast<double>(tokens) / static_cast<double>(budget);
}

BENCHMARK(BM_FilterFifty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitCommitFifty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitScopeHundredThousand)->Unit(benchmark::kMillisecond)->UseRealTime();
// DenseRange includes both ends, so the arguments are 0 to 6, with 6 reaching the default branch.
// A further case needs a wider range here as well as its own label in the switch.
BENCHMARK(BM_FitShare)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
