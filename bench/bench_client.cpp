// One commit-message round trip against an instant fake server in another
// process, for large staged diffs: wall time against Filter alone on the same
// diff, and peak memory growth against the same run with an empty diff; and
// the cost of writing one generate body.
//
//   build-rel/korvel_bench --benchmark_filter='Filter|CommitMessage|GenerateBody'

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/ai/messages.hpp"
#include "internal/ai/ollama.hpp"
#include "internal/ai/request.hpp"
#include "internal/diff/filter.hpp"
// The fake server lives with the tests; the benchmark builds its own copy so
// no test code ends up in the library.
#define KORVEL_FAKE_OLLAMA_NO_GTEST
#include "tests/support/fake_ollama.cpp"
#include "tests/support/reply_shape.cpp"
#include "tests/support/tokenizer_fixture.hpp"  // defined with the tokenizer benchmark

namespace {

using korvel::ai::OllamaModel;
using korvel::testing::FakeOllama;
using korvel::testing::FakeOllamaProcess;

constexpr std::size_t kMiB = 1024 * 1024;

enum Kind : int {
  kMixed = 0,      // like a real large change: lock file, JSON, long and short sources
  kKeptWhole = 1,  // only short source sections, which Filter keeps entirely
};

void appendSection(std::string& out, const std::string& path, int lines, int seed) {
  out += "diff --git a/" + path + " b/" + path + "\n";
  out += "index 3b18e51..a9c4f02 100644\n--- a/" + path + "\n+++ b/" + path + "\n";
  out += "@@ -1," + std::to_string(lines / 2) + " +1," + std::to_string(lines) + " @@\n";
  char line[128];
  for (int i = 0; i < lines; ++i) {
    const char sign = i % 3 == 0 ? ' ' : (i % 3 == 1 ? '+' : '-');
    std::snprintf(line, sizeof line, "%c    auto value_%d = compute(%d, \"text <%d>\") + other;  // note\n", sign, i,
                  seed, i);
    out += line;
  }
}

std::string makeDiff(std::size_t bytes, Kind kind) {
  std::string out;
  out.reserve(bytes + 8192);
  for (int i = 0; out.size() < bytes; ++i) {
    const std::string dir = "src/module" + std::to_string(i % 37) + "/";
    if (kind == kKeptWhole) {
      appendSection(out, dir + "file" + std::to_string(i) + ".cpp", 80, i);
    } else if (i % 20 == 0) {
      appendSection(out, "web/package-lock.json", 600, i);
    } else if (i % 20 == 1) {
      appendSection(out, dir + "schema" + std::to_string(i) + ".json", 120, i);
    } else if (i % 5 == 2) {
      appendSection(out, dir + "long" + std::to_string(i) + ".cpp", 400, i);
    } else {
      appendSection(out, dir + "file" + std::to_string(i) + ".cpp", 80, i);
    }
  }
  out.resize(bytes);
  return out;
}

// The server runs in a child for the whole run; it answers without decoding,
// and serves the real Qwen3 vocabulary so prompts are fitted by exact counts.
const std::string& serverUrl() {
  static FakeOllamaProcess server([](FakeOllama& fake) {
    fake.setInstant(true);
    fake.setShow(korvel::testing::qwen3ShowReply());
  });
  static const std::string url = server.url();
  return url;
}

// Ready, so it holds the model's vocabulary.
OllamaModel model() {
  OllamaModel ready(serverUrl(), "qwen3.5:2b", std::chrono::seconds(120));
  (void)ready.EnsureReady({});
  return ready;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':')
      value = std::strtol(line + length + 1, nullptr, 10);
  }
  std::fclose(status);
  return value;
}

// Growth of resident memory (KiB) while a forked child builds the diff and makes
// one round trip. The child first hands the parent's free heap back and resets
// its peak, so pages the parent left resident are neither counted nor reused.
long peakGrowthKiB(std::size_t bytes, Kind kind) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    FILE* reset = std::fopen("/proc/self/clear_refs", "w");
    if (reset != nullptr) {
      std::fputs("5", reset);  // 5: reset the peak resident set size
      std::fclose(reset);
    }
    const long start = statusKiB("VmRSS");
    long growth = -1;
    {
      const std::string diff = makeDiff(bytes, kind);
      const OllamaModel ai = model();
      korvel::ai::Fitting fitting(ai);
      const auto message = korvel::ai::CommitMessage(ai, fitting, diff, "core");
      if (message && reset != nullptr) growth = statusKiB("VmHWM") - start;
    }
    _exit(write(fds[1], &growth, sizeof growth) == sizeof growth ? 0 : 1);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

double secondsOf(const std::function<void()>& work, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void BM_Filter(benchmark::State& state) {
  const std::string diff = makeDiff(static_cast<std::size_t>(state.range(0)) * kMiB, Kind(state.range(1)));
  std::size_t kept = 0;
  for (auto _ : state) {
    auto filtered = korvel::diff::Filter(diff);
    kept = filtered.size();
    benchmark::DoNotOptimize(filtered);
  }
  state.counters["kept_fraction"] = static_cast<double>(kept) / static_cast<double>(diff.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * diff.size()));
}

void BM_CommitMessage(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  const Kind kind = Kind(state.range(1));
  const OllamaModel ai = model();
  // Peaks are measured in fresh processes before this one holds the diff.
  const long empty = peakGrowthKiB(0, kind);
  const long full = peakGrowthKiB(bytes, kind);

  const std::string diff = makeDiff(bytes, kind);
  const double filterSeconds = secondsOf([&] { benchmark::DoNotOptimize(korvel::diff::Filter(diff)); }, 3);
  korvel::ai::Fitting fitting(ai);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto message = korvel::ai::CommitMessage(ai, fitting, diff, "core");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!message) {
      state.SkipWithError(message.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(message);
  }
  const double roundTrip = total / static_cast<double>(state.iterations());
  state.counters["x_filter"] = roundTrip / filterSeconds;
  state.counters["filter_ms"] = filterSeconds * 1000;
  state.counters["peak_over_empty_MiB"] = static_cast<double>(full - empty) / 1024.0;
  state.counters["peak_over_empty_x_diff"] = static_cast<double>(full - empty) * 1024.0 / static_cast<double>(bytes);
  if (empty < 0 || full < 0) state.SkipWithError("memory probe failed");
}

// Writing one generate body for a prompt of the given KiB of diff text.
void BM_GenerateBody(benchmark::State& state) {
  const std::string prompt = makeDiff(static_cast<std::size_t>(state.range(0)) * 1024, kMixed);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = korvel::ai::GenerateBody({"qwen3.5:2b", prompt, 96, 8192});
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// KiB: the largest commit prompt the window allows (8192 tokens of about six
// bytes), and a megabyte as the worst case.
BENCHMARK(BM_GenerateBody)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// {MiB, kind}
BENCHMARK(BM_Filter)
    ->Args({1, kMixed})
    ->Args({50, kMixed})
    ->Args({1, kKeptWhole})
    ->Args({50, kKeptWhole})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitMessage)
    ->Args({1, kMixed})
    ->Args({50, kMixed})
    ->Args({1, kKeptWhole})
    ->Args({50, kKeptWhole})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
