#pragma once
// Drives a program, or a function of the test process, on a fresh
// pseudo-terminal: what it writes is collected, keys are sent to it, and every
// wait ends at a deadline so a stuck child cannot hang the suite.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

struct PtyOptions {
  /// Working directory of the child; empty: the test's own.
  std::string cwd;
  /// Variables set in the child (over the inherited ones, or alone, see inheritEnv).
  std::map<std::string, std::string> env;
  /// Variables removed from the inherited environment.
  std::vector<std::string> unset;
  /// false: the child sees exactly `env`.
  bool inheritEnv = true;
  unsigned short columns = 120;
  unsigned short rows = 40;
};

class Pty {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  /// Runs argv (argv[0] looked up on the child's PATH) with the pty as its
  /// controlling terminal and all three standard streams. nullptr when the pty
  /// or the fork cannot be made; an exec failure shows as exit status 127 and a
  /// message in output().
  [[nodiscard]] static std::unique_ptr<Pty> spawn(const std::vector<std::string>& argv, const PtyOptions& options = {});
  /// Forks the test process and runs `fn` in the child on the pty; the child
  /// ends with _exit(fn()) (an escaping exception: status 126). The options
  /// apply as for spawn; the environment is changed in the child itself.
  [[nodiscard]] static std::unique_ptr<Pty> fork(const std::function<int()>& fn, const PtyOptions& options = {});

  /// Kills the child's process group if it still runs, and reaps it.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  /// Types `bytes` on the terminal. false when they could not all be written.
  bool send(std::string_view bytes);
  /// Reads until `needle` appears after the end of the previous match (or the
  /// start), the timeout passes, or the terminal closes. The next waitFor looks
  /// past this match, so repeated prompts are found one after another.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = kDefaultTimeout);
  /// Reads until the child has exited and its output is drained. Returns the
  /// exit status, 128+signal when a signal ended it, or -1 when the timeout
  /// passed (the child's process group is then killed and reaped).
  int waitExit(std::chrono::milliseconds timeout = kDefaultTimeout);

  /// Every byte read so far.
  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// The master side, e.g. for tcgetattr on the pair.
  [[nodiscard]] int masterFd() const { return master_; }

 private:
  Pty(int master, pid_t pid) : master_(master), pid_(pid) {}
  // One read pass: waits up to `wait` for data, appends what is there.
  // false once the terminal is closed on the child's side.
  bool pump(std::chrono::milliseconds wait);
  void reap(bool block);
  // Reads what is buffered without waiting.
  void drain();

  int master_;
  pid_t pid_;
  bool exited_ = false;
  bool closed_ = false;
  int status_ = -1;
  std::size_t cursor_ = 0;
  std::string output_;
};

/// `text` without terminal escape sequences (CSI, OSC and two-byte ESC forms),
/// with the terminal's "\r\n" turned back into "\n"; a lone "\r" stays.
[[nodiscard]] std::string StripAnsi(std::string_view text);

}  // namespace korvel::testing
