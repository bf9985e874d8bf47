#include "internal/core/cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::core::cleanup {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::string_view kClearLine = "\r\x1b[2K";

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  bool terminalSaved = false;
  int terminalFd = -1;
  termios saved{};
  std::atomic<bool> lineDrawn{false};
  int spawning = 0;
  int critical = 0;
  pid_t child = 0;
  int nextId = 1;
  std::vector<std::pair<int, Step>> steps;
  std::atomic<bool> stopping{false};
  std::atomic<std::thread::id> watcher{};
};

Registry& registry() {
  // Never destroyed: the watcher may still use it while exit() runs destructors.
  static auto* r = new Registry;  // NOLINT(cppcoreguidelines-owning-memory): lives until _exit
  return *r;
}

bool onWatcher() { return std::this_thread::get_id() == registry().watcher; }

[[noreturn]] void park() {
  for (;;) ::pause();
}

// Caller holds the mutex.
void restoreTerminalLocked(Registry& r) {
  if (!r.terminalSaved) return;
  ::tcsetattr(r.terminalFd, TCSANOW, &r.saved);
  r.terminalSaved = false;
}

void writeStderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

[[noreturn]] void handle(int sig) {
  Registry& r = registry();
  std::vector<std::pair<int, Step>> steps;
  {
    std::unique_lock lock(r.mutex);
    // The terminal first: whatever happens next, typing must show again.
    restoreTerminalLocked(r);
    if (r.lineDrawn.exchange(false)) writeStderr(kClearLine);
    r.changed.wait(lock, [&] { return r.critical == 0 && r.spawning == 0; });
    r.stopping = true;
    if (r.child > 0) {
      ::kill(r.child, sig);
      r.changed.wait(lock, [&] { return r.child == 0; });
    }
    steps = r.steps;
  }
  std::reverse(steps.begin(), steps.end());
  for (auto& [id, step] : steps) step(sig);
  {
    std::lock_guard lock(r.mutex);
    restoreTerminalLocked(r);
  }
  ::_exit(128 + sig);
}

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = signalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread watcher([set] {
      registry().watcher = std::this_thread::get_id();
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      handle(sig);
    });
    registry().watcher = watcher.get_id();
    watcher.detach();
  });
}

bool EnterRawMode(int fd, const termios& saved, const termios& raw) {
  ParkIfStopping();
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.stopping && !onWatcher()) {
    lock.unlock();
    park();
  }
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return false;
  r.terminalFd = fd;
  r.saved = saved;
  r.terminalSaved = true;
  return true;
}

void LeaveRawMode() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  restoreTerminalLocked(r);
}

void LineDrawn(bool drawn) { registry().lineDrawn = drawn; }

SpawnScope::SpawnScope() {
  ParkIfStopping();
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.stopping && !onWatcher()) {
    lock.unlock();
    park();
  }
  ++r.spawning;
}

SpawnScope::~SpawnScope() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  --r.spawning;
  r.changed.notify_all();
}

void ChildStarted(pid_t pid) {
  if (onWatcher()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Children of a critical section are left to finish.
  if (r.critical == 0) r.child = pid;
}

void ChildEnded(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.child == pid) {
    r.child = 0;
    r.changed.notify_all();
  }
}

int AddStep(Step step) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const int id = r.nextId++;
  r.steps.emplace_back(id, std::move(step));
  return id;
}

void RemoveStep(int id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.steps.erase(std::remove_if(r.steps.begin(), r.steps.end(), [id](const auto& s) { return s.first == id; }),
                r.steps.end());
}

Critical::Critical() {
  if (onWatcher()) return;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.stopping) {
    lock.unlock();
    park();
  }
  ++r.critical;
}

Critical::~Critical() {
  if (onWatcher()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  --r.critical;
  r.changed.notify_all();
}

bool Stopping() { return registry().stopping; }

bool OnWatcherThread() { return onWatcher(); }

void ParkIfStopping() {
  if (registry().stopping && !onWatcher()) park();
}

}  // namespace korvel::core::cleanup
