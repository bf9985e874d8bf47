/*
 * Starts a child on a new pseudo-terminal and talks to it through the master descriptor. spawn and
 * fork both go through forkOnPty and hand the master and the pid to a Pty, which holds them until
 * its destructor. Reading happens in pump, which appends to output_; send, waitFor, waitExit and
 * drain call it, so the child's output keeps flowing while they wait. closed_ says the terminal
 * has ended and exited_ that there is no child left to wait for; they are kept apart because
 * either can come first.
 */
#include "tests/support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace korvel::testing {
namespace {

using std::chrono::milliseconds;

// The order decides conflicts: a name in both `unset` and `env` is removed first and then set, so
// it ends up set.
std::map<std::string, std::string> childEnvironment(const PtyOptions& options) {
  std::map<std::string, std::string> env;
  if (options.inheritEnv) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view item(*entry);
      const std::size_t eq = item.find('=');
      // An entry without '=' has no name to store it under. The split is at the first '=', so
      // "A=b=c" becomes A with the value "b=c".
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
  for (const std::string& name : options.unset) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  return env;
}

// execve takes a path: look the program up on the child's PATH, not ours.
std::string resolve(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::stringstream dirs(it == env.end() ? "/usr/bin:/bin" : it->second);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Nothing found: the bare name is passed on, and a failing execve then reports it from the
  // child.
  return program;
}

// The child starts as a user's program would: default signal handling, nothing blocked.
void resetSignals() {
  // execve resets handled signals by itself but leaves ignored ones ignored, so those have to be
  // put back here.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::signal(sig, SIG_DFL);
  }
  // The mask of blocked signals survives execve too.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the child, where stderr is the pty, so the message reaches the parent's output(). _exit
// skips the exit handlers inherited from the test process.
void childFail(const char* what, const std::string& subject) {
  const std::string message = std::string(what) + " " + subject + ": " + std::strerror(errno) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message.data(), message.size());
  ::_exit(127);
}

// Never negative, because poll takes a negative timeout as "wait for ever". Parts of a millisecond
// are cut off: 0.9 ms left counts as 0.
std::chrono::milliseconds remaining(Pty::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Pty::Clock::now());
  return std::max(left, milliseconds(0));
}

pid_t forkOnPty(int* master, const PtyOptions& options) {
  // Unflushed stdio of the test process would otherwise be written a second
  // time by the child, onto the pty.
  std::fflush(nullptr);
  // The size is handed to forkpty so that it is already in place when the child first asks for it.
  winsize ws{};
  ws.ws_col = options.columns;
  ws.ws_row = options.rows;
  return ::forkpty(master, nullptr, nullptr, &ws);
}

// poll takes an int. A longer wait is cut to 1,000,000 ms, and waitFor's loop simply polls again.
int pollTimeout(milliseconds wait) { return static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1'000'000)); }

}  // namespace

std::unique_ptr<Pty> Pty::spawn(const std::vector<std::string>& argv, const PtyOptions& options) {
  if (argv.empty()) return nullptr;
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  const auto env = childEnvironment(options);
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must not grow from here on: a reallocation would
  // leave them dangling. The same goes for argCopy and args.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  std::vector<char*> args;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  const std::string program = resolve(argv.front(), env);

  int master = -1;
  const pid_t pid = forkOnPty(&master, options);
  if (pid < 0) return nullptr;
  // A successful execve and childFail both never return, so what follows this block runs in the
  // parent alone.
  if (pid == 0) {
    resetSignals();
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) childFail("chdir", options.cwd);
    ::execve(program.c_str(), args.data(), envp.data());
    childFail("exec", program);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // pump relies on O_NONBLOCK to learn from EAGAIN that the buffer is empty. FD_CLOEXEC keeps the
  // master out of programs started later. The constructor is private, so make_unique cannot call
  // it.
  return std::unique_ptr<Pty>(new Pty(master, pid));
}

// `fn` works on the child's copy of memory: what it changes there is not seen by the test, which
// gets only the terminal output and the exit status.
std::unique_ptr<Pty> Pty::fork(const std::function<int()>& fn, const PtyOptions& options) {
  int master = -1;
  const pid_t pid = forkOnPty(&master, options);
  if (pid < 0) return nullptr;
  if (pid == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) childFail("chdir", options.cwd);
    // Same precedence as childEnvironment: inherited, then unset, then env.
    if (!options.inheritEnv) ::clearenv();
    for (const std::string& name : options.unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    int code = 126;
    try {
      code = fn();
    } catch (...) {
      code = 126;
    }
    // _exit does not flush stdio, so text that `fn` left in a buffer would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Pty>(new Pty(master, pid));
}

Pty::~Pty() {
  // Once the child is reaped its pid may belong to another process, so it is signalled only before
  // that. forkpty makes the child a session leader, so -pid_ also reaches what it started in its
  // group.
  if (!exited_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  ::close(master_);
}

// true means the terminal may still deliver something, even if this pass read nothing; callers
// keep their own deadline.
bool Pty::pump(milliseconds wait) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, pollTimeout(wait));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  // Reads until EAGAIN, not just once: 10000 waiting bytes need at least three rounds of this
  // buffer.
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // EIO (or 0): every slave descriptor is closed and the buffer is empty.
    closed_ = true;
    return false;
  }
}

void Pty::reap(bool block) {
  if (exited_) return;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // With WNOHANG a result of 0 means the child still runs; exited_ then stays false.
    if (r == pid_) {
      exited_ = true;
      // exit(3) gives 3; a child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    } else if (r < 0) {
      exited_ = true;  // not our child any more (or never was): nothing left to wait for
    }
    return;
  }
}

bool Pty::send(std::string_view bytes) {
  // One deadline covers the whole call, however many partial writes it takes.
  const auto deadline = Clock::now() + kDefaultTimeout;
  while (!bytes.empty()) {
    if (closed_) return false;
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    // The child's input queue is full: keep its output flowing so it can catch up.
    if (remaining(deadline).count() == 0) return false;
    pump(milliseconds(10));
  }
  return true;
}

bool Pty::waitFor(std::string_view needle, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searched before looking at closed_ or the time, so text already collected matches even after
    // the terminal closed. In "a> b> " the needle "> " is found at 1, moving cursor_ to 3, then at
    // 4, moving it to 6.
    const std::size_t at = output_.find(needle, cursor_);
    if (at != std::string::npos) {
      cursor_ = at + needle.size();
      return true;
    }
    if (closed_ || remaining(deadline).count() == 0) return false;
    pump(remaining(deadline));
  }
}

int Pty::waitExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Short slices, because a child can exit while another process holds the terminal open, and
    // poll would not wake for that.
    const milliseconds slice = std::min(remaining(deadline), milliseconds(20));
    if (closed_) {
      ::usleep(static_cast<useconds_t>(slice.count()) * 1000);  // nothing to read; just wait for the exit
    } else {
      pump(slice);
    }
    reap(false);
    if (exited_) break;
    if (remaining(deadline).count() == 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // Reaping records a status from the kill, but the caller gets -1 so that a timeout can be
      // told from an ordinary end.
      reap(true);
      drain();
      return -1;
    }
  }
  drain();
  return status_;
}

void Pty::drain() {
  // Whatever the child wrote before it ended is still in the pty's buffer.
  for (;;) {
    const std::size_t before = output_.size();
    // The size check ends the loop when the terminal stays open but has nothing more to give.
    if (!pump(milliseconds(0)) || output_.size() == before) return;
  }
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Drops only the "\r" directly before "\n": "\r\r\n" becomes "\r\n".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    // A lone ESC at the very end is dropped.
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    if (kind == '[') {
      // CSI: parameters and intermediates, then one final byte 0x40..0x7e.
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      // Rests on the final byte, which the loop's ++i then passes. An unfinished sequence swallows
      // the rest of the text.
      i = j;
    } else if (kind == ']') {
      // OSC: ends with BEL or ESC backslash.
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\a' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
        ++j;
      // Ends on the backslash or on the BEL, so the terminator is removed with the sequence.
      i = (j < text.size() && text[j] == '\x1b') ? j + 1 : j;
    } else {
      i += 1;  // two-byte form such as ESC 7
    }
  }
  return out;
}

}  // namespace korvel::testing
