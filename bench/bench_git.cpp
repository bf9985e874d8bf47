// Listing and staging 100,000 changed files, and capturing a large output:
// wall time, and our own CPU time against the CPU time of the git children.

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/core/process.hpp"
#include "internal/gitx/git.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::gitx::ChangedFiles;

// The listing and staging benchmarks share one repository, built on first use; building it also
// changes the working directory and environment of the whole process, which is how relative paths
// and git calls end up there. A CpuMeter made just before a measured call samples CPU time, and
// stop() adds the growth to running sums that are later averaged over the iterations. Staging
// needs fresh changes every time, so it prepares them with the benchmark clock paused. The capture
// benchmark uses the meter but not the repository.
constexpr int kTracked = 50000;  // modified
constexpr int kNew = 50000;      // untracked

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

/// CPU seconds of this process and of its reaped children since construction.
class CpuMeter {
 public:
  CpuMeter() { read(self_, children_); }
  // Adds to the caller's sums instead of setting them, so one pair of variables can gather all
  // iterations. Child time appears only once a child has ended and been waited for, so call this
  // after the measured call has returned.
  void stop(double& self, double& children) const {
    double selfNow = 0, childrenNow = 0;
    read(selfNow, childrenNow);
    self += selfNow - self_;
    children += childrenNow - children_;
  }

 private:
  static void read(double& self, double& children) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    self = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    getrusage(RUSAGE_CHILDREN, &usage);
    children = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  double self_ = 0;
  double children_ = 0;
};

void setCounters(benchmark::State& state, double self, double children, std::size_t files) {
  state.counters["files"] = static_cast<double>(files);
  // kAvgIterations divides the sum by the iteration count: 2.0 s over 5 iterations is reported as
  // 0.4.
  state.counters["self_cpu_s"] = benchmark::Counter(self, benchmark::Counter::kAvgIterations);
  state.counters["git_cpu_s"] = benchmark::Counter(children, benchmark::Counter::kAvgIterations);
  // Uses the raw sums, since the iteration count cancels out: 0.3 s of our own against 1.5 s in
  // the children gives 20. The test avoids dividing by zero when no child time was recorded.
  state.counters["self_pct_of_git"] = children > 0 ? 100.0 * self / children : 0.0;
}

// Any nonzero status counts as failure. Callers pass a condition that is true on failure, such as
// a null check or a negated result, which converts to 1.
void must(int status, const char* what) {
  if (status != 0) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::exit(1);
  }
}

/// A throwaway repository with kTracked modified and kNew untracked files,
/// made the current directory; removed at exit.
class LargeRepo {
 public:
  // The repository keeps whatever state the previous benchmark left, which is why both users reset
  // staging before they list files.
  static LargeRepo& get() {
    static LargeRepo repo;
    return repo;
  }
  /// Gives every file new content, so staging has to write new objects.
  void rewrite(int round) {
    // Every file in a round gets the same text, so files differ from their previous round but not
    // from each other. Pass a number not used before, or nothing will have changed.
    for (int i = 0; i < kTracked + kNew; ++i) writeFile(i, "round " + std::to_string(round) + "\n");
  }
  ~LargeRepo() {
    // Leaves the repository before deleting it. Both calls take an error code because an exception
    // escaping a destructor would end the program.
    std::error_code ignored;
    fs::current_path(base_.parent_path(), ignored);
    fs::remove_all(base_, ignored);
  }

 private:
  LargeRepo() {
    char pattern[] = "/tmp/korvel-bench-git-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern must be a writable array; afterwards
    // it holds the real path.
    must(mkdtemp(pattern) == nullptr, "mkdtemp");
    base_ = pattern;
    fs::create_directories(base_ / "home");
    std::ofstream(base_ / "home/.gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                             << "[init]\n\tdefaultBranch = main\n";
    // Must come before the first git command. It keeps the user's and the system's git settings
    // out of the timings, and the file written above supplies the identity that the commit needs.
    setenv("HOME", (base_ / "home").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::create_directories(base_ / "repo");
    fs::current_path(base_ / "repo");
    must(!korvel::core::Run({"git", "init", "-q"}, {korvel::core::Mode::kStatusOnly, nullptr}), "git init");
    std::vector<std::string> tracked;
    for (int i = 0; i < kTracked; ++i) {
      writeFile(i, "base\n");
      tracked.push_back(path(i));
    }
    must(!korvel::gitx::StageFiles(tracked), "staging the base");
    must(!korvel::core::Run({"git", "commit", "-q", "-m", "base"}, {korvel::core::Mode::kStatusOnly, nullptr}),
         "git commit");
    // Must follow the commit: it modifies the committed files and creates the other 50,000, which
    // therefore stay untracked.
    rewrite(0);
  }
  static std::string path(int i) {
    // Spreads the files over 500 folders under each top directory, 100 in each: index 50007
    // becomes new/module7/file_50007.txt.
    return (i < kTracked ? "src/module" : "new/module") + std::to_string(i % 500) + "/file_" + std::to_string(i) +
           ".txt";
  }
  static void writeFile(int i, const std::string& content) {
    const fs::path file = path(i);
    if (!fs::exists(file.parent_path())) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << content;
  }
  fs::path base_;
};

void BM_ChangedFiles(benchmark::State& state) {
  LargeRepo::get();
  korvel::gitx::ResetStaging();
  double self = 0, children = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    CpuMeter meter;
    auto changed = ChangedFiles();
    meter.stop(self, children);
    files = changed.size();
    benchmark::DoNotOptimize(changed);
  }
  // Guards against timing the wrong work. Git can report an untracked folder as a single entry,
  // which would leave far fewer than 100,000 files.
  if (files != static_cast<std::size_t>(kTracked + kNew)) state.SkipWithError("wrong number of changed files");
  setCounters(state, self, children, files);
}
BENCHMARK(BM_ChangedFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StageFiles(benchmark::State& state) {
  LargeRepo& repo = LargeRepo::get();
  double self = 0, children = 0;
  std::size_t files = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    korvel::gitx::ResetStaging();
    // Starts at round 1 because the constructor already wrote round 0. Reset, rewrite and listing
    // all run while the clock is paused, and the meter is created only after it resumes.
    repo.rewrite(++round);
    const auto changed = ChangedFiles();
    files = changed.size();
    state.ResumeTiming();
    CpuMeter meter;
    auto staged = korvel::gitx::StageFiles(changed);
    meter.stop(self, children);
    if (!staged) state.SkipWithError(staged.error().message().c_str());
  }
  setCounters(state, self, children, files);
}
BENCHMARK(BM_StageFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 100 MB through the captured pipe, as a large staged diff would come.
void BM_CaptureLargeOutput(benchmark::State& state) {
  double self = 0, children = 0;
  for (auto _ : state) {
    CpuMeter meter;
    auto out = korvel::core::Run({"head", "-c", "100000000", "/dev/zero"});
    meter.stop(self, children);
    // The input is all NUL bytes, so the size check also shows that the capture goes by length and
    // does not stop at a terminator.
    if (!out || out->size() != 100000000u) state.SkipWithError("short capture");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100000000);
  state.counters["self_cpu_s"] = benchmark::Counter(self, benchmark::Counter::kAvgIterations);
  state.counters["child_cpu_s"] = benchmark::Counter(children, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptureLargeOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
