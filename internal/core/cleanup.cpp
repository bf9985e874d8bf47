#include "internal/core/cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::core::cleanup {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// How long a child's death by a signal may precede this process's own copy of it.
constexpr auto kOwnSignalWait = std::chrono::milliseconds(300);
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
  // Children run by several threads at once (a request prepared ahead runs git beside the run's own).
  std::vector<pid_t> children;
  int nextId = 1;
  std::vector<std::pair<int, Step>> steps;
  std::atomic<bool> stopping{false};
  std::atomic<std::thread::id> watcher{};
  bool watching = false;
  int interruptsIgnored = 0;
  // The watcher's wait includes SIGINT and SIGQUIT.
  bool interruptsArmed = true;
  // Our output went away: the watcher handles it as SIGPIPE at its next wake.
  std::atomic<bool> outputClosed{false};
  // The watcher has taken a signal (set before it is handled).
  std::atomic<bool> received{false};
};

// Critical sections of the calling thread: only its own children are left to finish.
thread_local int tCritical = 0;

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

// Sent to the process to make the watcher wait again with another set.
int wakeSignal() { return SIGRTMIN; }

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  sigaddset(&set, wakeSignal());
  return set;
}

// The set the watcher waits on now: without the interrupts while they are ignored.
sigset_t watchedSet(Registry& r) {
  sigset_t set = signalSet();
  std::lock_guard lock(r.mutex);
  r.interruptsArmed = r.interruptsIgnored == 0;
  if (!r.interruptsArmed) {
    sigdelset(&set, SIGINT);
    sigdelset(&set, SIGQUIT);
  }
  r.changed.notify_all();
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
    for (const pid_t child : r.children) ::kill(child, sig);
    r.changed.wait(lock, [&] { return r.children.empty(); });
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

// The registry's lock; a thread other than the watcher that finds a signal
// being handled parks for good instead.
std::unique_lock<std::mutex> lockOrPark(Registry& r) {
  ParkIfStopping();
  std::unique_lock lock(r.mutex);
  if (r.stopping && !onWatcher()) {
    lock.unlock();
    park();
  }
  return lock;
}

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = signalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread watcher([] {
      Registry& r = registry();
      r.watcher = std::this_thread::get_id();
      int sig = 0;
      for (;;) {
        const sigset_t watched = watchedSet(r);
        if (::sigwait(&watched, &sig) != 0) continue;
        if (sig != wakeSignal()) {
          r.received = true;
          break;
        }
        if (r.outputClosed) {
          r.received = true;
          sig = SIGPIPE;
          break;
        }
      }
      handle(sig);
    });
    registry().watcher = watcher.get_id();
    {
      std::lock_guard lock(registry().mutex);
      registry().watching = true;
    }
    watcher.detach();
  });
}

bool EnterRawMode(int fd, const termios& saved, const termios& raw) {
  Registry& r = registry();
  const std::unique_lock lock = lockOrPark(r);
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

// An interrupt the watcher has taken cannot be handed back, so the watcher
// stops taking them before the child starts; those that come meanwhile stay
// pending and are dropped at the end. One that comes later is the user's own.
InterruptsIgnored::InterruptsIgnored() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  ++r.interruptsIgnored;
  if (!r.watching) return;
  ::kill(::getpid(), wakeSignal());
  r.changed.wait(lock, [&] { return !r.interruptsArmed || r.stopping; });
}

InterruptsIgnored::~InterruptsIgnored() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGQUIT);
    const timespec now{};
    while (::sigtimedwait(&interrupts, nullptr, &now) > 0) {
    }
    --r.interruptsIgnored;
    if (!r.watching) return;
  }
  ::kill(::getpid(), wakeSignal());
}

SpawnScope::SpawnScope() {
  Registry& r = registry();
  const std::unique_lock lock = lockOrPark(r);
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
  if (tCritical == 0) r.children.push_back(pid);
}

void ChildEnded(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = std::find(r.children.begin(), r.children.end(), pid);
  if (it != r.children.end()) {
    r.children.erase(it);
    r.changed.notify_all();
  }
}

void ChildSignalled(int sig) {
  if (onWatcher() || tCritical > 0) return;
  if (std::find(std::begin(kSignals), std::end(kSignals), sig) == std::end(kSignals)) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (!r.watching) return;
    // An interrupt that comes while it is ignored belongs to the child alone.
    if ((sig == SIGINT || sig == SIGQUIT) && r.interruptsIgnored > 0) return;
  }
  // The terminal signals the whole group at once, but the child may be reaped
  // before this process sees its own copy: give it a moment to arrive, or the
  // run would go on and tear down what the watcher's steps still need.
  const auto deadline = std::chrono::steady_clock::now() + kOwnSignalWait;
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    if (r.received || (::sigpending(&pending) == 0 && sigismember(&pending, sig) == 1)) park();
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  const std::unique_lock lock = lockOrPark(r);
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
  ++tCritical;
}

Critical::~Critical() {
  if (onWatcher()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  --r.critical;
  --tCritical;
  r.changed.notify_all();
}

void OutputClosed() {
  if (onWatcher()) return;
  Registry& r = registry();
  {
    const std::unique_lock lock = lockOrPark(r);
    // Without a watcher there is nothing to settle: end as the signal would.
    if (!r.watching) ::_exit(128 + SIGPIPE);
    r.outputClosed = true;
  }
  ::kill(::getpid(), wakeSignal());
  // Work that must not be cut in half goes on; the watcher waits for its end.
  if (tCritical > 0) return;
  park();
}

bool Stopping() { return registry().stopping; }

bool OnWatcherThread() { return onWatcher(); }

void ParkIfStopping() {
  if (registry().stopping && !onWatcher()) park();
}

}  // namespace korvel::core::cleanup
