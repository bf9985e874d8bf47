#include "internal/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/core/cleanup.hpp"
#include "internal/core/noncopyable.hpp"

extern char** environ;

namespace korvel::core {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("{}", std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

/// The child's descriptor set-up. A step that fails is remembered, and the
/// child is then not started: it would run with the wrong stdin or stdout.
class FileActions : NonCopyable {
 public:
  FileActions() : error_(posix_spawn_file_actions_init(&actions_)), ready_(error_ == 0) {}
  ~FileActions() {
    if (ready_) posix_spawn_file_actions_destroy(&actions_);
  }
  void dup2(int from, int to) {
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
  }
  /// 0, or the errno value of the first step that failed.
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
  bool ready_ = false;
};

// Big reads appended to the result: a 100 MB diff costs one copy per byte plus
// the string's geometric growth, and no zero-filling of buffers ahead of time.
constexpr std::size_t kReadSize = 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;

/// The descriptors a child's stdin, stdout and stderr become; -1 leaves ours.
struct Streams {
  int in;
  int out;
  int err;
};

Streams streamsFor(const RunOptions& options, int stdinSource, int captureSink, int devNull, int stderrTarget) {
  switch (options.mode) {
    case Mode::kCaptured: return {stdinSource, captureSink, stderrTarget};
    case Mode::kStatusOnly: return {stdinSource, devNull, stderrTarget};
    case Mode::kPassthrough: return {stdinSource, -1, -1};
    case Mode::kTerminal: return {options.terminal, options.terminal, -1};
  }
  return {stdinSource, -1, -1};
}

/// posix_spawnattr_t with a destructor. The child starts with no signal
/// blocked and the default action for the ones we take over, so it can be
/// interrupted (our own mask blocks them for the signal watcher).
class SpawnAttributes : NonCopyable {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

// Kept from every child: hooks, the editor and gh run code the key was never meant for.
constexpr std::string_view kWithheld[] = {"GH_KORVEL_API_KEY="};

/// The process environment with `overrides` ("NAME=value") put in place of, or
/// beside, its entries, and without the withheld variables.
std::vector<char*> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    if (std::any_of(std::begin(kWithheld), std::end(kWithheld),
                    [&](std::string_view name) { return item.starts_with(name); })) {
      continue;
    }
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      const std::size_t eq = o.find('=');
      return item.size() > eq && item.compare(0, eq + 1, o, 0, eq + 1) == 0;
    });
    if (!replaced) env.push_back(*entry);
  }
  for (const std::string& o : overrides) env.push_back(const_cast<char*>(o.c_str()));
  env.push_back(nullptr);
  return env;
}

/// Appends what `from` has to `into`; closes `from` at its end. A failed read is
/// an error: taking what came so far as the whole output would pass a cut-off
/// capture as success.
Result<> drainInto(Fd& from, char* scratch, std::string& into) {
  const ssize_t n = ::read(from.get(), scratch, kReadSize);
  if (n > 0) {
    into.append(scratch, static_cast<std::size_t>(n));
  } else if (n == 0) {
    from.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    return Fail("reading the output: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace

Result<> Pump(Fd& in, const std::string* input, Fd& out, std::string& captured, Fd& err, std::string* errors) {
  std::string_view pending = input != nullptr ? std::string_view(*input) : std::string_view();
  if (input == nullptr) in.reset();  // nothing to write
  if (errors == nullptr) err.reset();
  // Uninitialised, and only when there is output to take.
  std::unique_ptr<char[]> scratch(out.valid() || err.valid() ? new char[kReadSize] : nullptr);
  if (in.valid()) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  if (out.valid()) ::fcntl(out.get(), F_SETPIPE_SZ, kPipeSize);  // fewer wake-ups; best effort
  Result<> outcome;
  while (outcome && (in.valid() || out.valid() || err.valid())) {
    pollfd fds[3];
    nfds_t count = 0;
    if (in.valid()) fds[count++] = {in.get(), POLLOUT, 0};
    if (out.valid()) fds[count++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[count++] = {err.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      outcome = Fail("waiting for the output: {}", std::strerror(errno));
      break;
    }
    for (nfds_t i = 0; i < count && outcome; ++i) {
      if (fds[i].revents == 0) continue;
      if (in.valid() && fds[i].fd == in.get()) {
        const ssize_t n = ::write(in.get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        // EPIPE: the child stopped reading; it decides the outcome by its exit status.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
      } else if (out.valid() && fds[i].fd == out.get()) {
        outcome = drainInto(out, scratch.get(), captured);
      } else if (errors != nullptr && err.valid() && fds[i].fd == err.get()) {
        outcome = drainInto(err, scratch.get(), *errors);
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();
  return outcome;
}

namespace {

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  return Run(argv, options, {});
}

Result<std::string> Run(const std::vector<std::string>& argv, const RunOptions& options,
                        const std::vector<std::string>& overrides) {
  // A child that exits before reading all its input must give us EPIPE, not kill us.
  [[maybe_unused]] static const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  if (argv.empty()) return Fail("no program to run");

  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return Fail("{}", std::strerror(errno));

  Pipe input;
  if (options.input != nullptr) {
    TRY_ASSIGN(input, makePipe());
  }
  Pipe output;
  if (options.mode == Mode::kCaptured) {
    TRY_ASSIGN(output, makePipe());
  }
  Pipe errorPipe;
  if (options.errors != nullptr && options.mode != Mode::kPassthrough && options.mode != Mode::kTerminal) {
    options.errors->clear();
    TRY_ASSIGN(errorPipe, makePipe());
  }
  const int stderrTarget = errorPipe.write.valid() ? errorPipe.write.get() : devNull.get();

  if (options.mode == Mode::kTerminal && options.terminal < 0) return Fail("no terminal for the program");
  const int stdinSource = input.read.valid() ? input.read.get() : devNull.get();
  const Streams streams = streamsFor(options, stdinSource, output.write.get(), devNull.get(), stderrTarget);
  FileActions actions;
  actions.dup2(streams.in, STDIN_FILENO);
  if (streams.out >= 0) actions.dup2(streams.out, STDOUT_FILENO);
  if (streams.err >= 0) actions.dup2(streams.err, STDERR_FILENO);

  if (actions.error() != 0) return Fail("setting up the child's input and output: {}", std::strerror(actions.error()));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const SpawnAttributes attributes;
  std::vector<char*> env = environmentWith(overrides);
  pid_t pid = -1;
  int spawnError = 0;
  {
    // A signal now either finds the child recorded, or comes before the start and parks us.
    const cleanup::SpawnScope scope;
    spawnError = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), env.data());
    if (spawnError == 0) cleanup::ChildStarted(pid);
  }
  // Our copies of the child's ends must go, or end-of-file never arrives.
  input.read.reset();
  output.write.reset();
  errorPipe.write.reset();
  devNull.reset();
  if (spawnError != 0) return Fail("{}", std::strerror(spawnError));

  std::string captured;
  // Reaped whatever the pump says: with our ends closed the child cannot block on them.
  const Result<> pumped = Pump(input.write, options.input, output.read, captured, errorPipe.read, options.errors);
  const int status = waitFor(pid);
  cleanup::ChildEnded(pid);
  if (status < 0) return Fail("{}", std::strerror(errno));
  TRY(pumped);
  if (WIFSIGNALED(status)) {
    // A child writing to our own output died of it: that output is gone for us too.
    if (WTERMSIG(status) == SIGPIPE && options.mode == Mode::kPassthrough) cleanup::OutputClosed();
    cleanup::ChildSignalled(WTERMSIG(status));
    return Fail("killed by signal {}", WTERMSIG(status));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail("exit status {}", WEXITSTATUS(status));
  return captured;
}

bool OnSearchPath(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return isExecutableFile(program);
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    // What posix_spawnp searches when PATH is unset.
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, path.data(), path.size());
    path.resize(std::strlen(path.c_str()));
  }
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);  // an empty entry is the current directory
    candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace korvel::core
