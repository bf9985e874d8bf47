#pragma once
// What end-to-end tests share: temp folders kept on failure, the built binary
// run as a user would, and throwaway git repositories.

#include <map>
#include <string>
#include <vector>

namespace korvel::testing {

using Env = std::map<std::string, std::string>;

/// What the binary says at its first question when there is no terminal to ask on.
inline constexpr const char* kNoTerminalWarning =
    "No terminal to ask on: every question is answered no, so nothing is committed without --auto";

/// A fresh folder under $TMPDIR (default /tmp); removed unless the current test failed,
/// in which case its path is printed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  /// path()/relative
  [[nodiscard]] std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

struct ProcResult {
  int status = -1;  ///< exit status, or 128+signal
  std::string out;
  std::string err;
};

/// Runs argv (argv[0] looked up on env's PATH) in `cwd` with exactly `env` as the
/// environment, `input` on stdin, capturing both outputs. Never uses a shell.
ProcResult runProcess(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                      const std::string& input = "");
/// `/bin/sh -c script` in `cwd` with `env`: for test set-up only.
ProcResult sh(const std::string& script, const std::string& cwd, const Env& env);

/// The path of the built gh-korvel binary.
[[nodiscard]] std::string binaryPath();

/// Writes `content` to `path`, creating parent folders.
void writeFile(const std::string& path, const std::string& content);
/// The whole file, or "" when unreadable.
[[nodiscard]] std::string readFile(const std::string& path);

/// A user's world: HOME, XDG_DATA_HOME and a git repository, all inside one
/// TempDir. Git sees only the config written here.
class Sandbox {
 public:
  Sandbox();
  [[nodiscard]] const std::string& root() const { return tmp_.path(); }
  /// The work tree (root()/repo), a git repository on branch main.
  [[nodiscard]] std::string repo() const { return tmp_ / "repo"; }
  [[nodiscard]] std::string home() const { return tmp_ / "home"; }
  [[nodiscard]] std::string dataHome() const { return tmp_ / "data"; }
  /// The environment the binary and git run with: PATH, HOME, XDG_DATA_HOME,
  /// TERM=dumb, GIT_CONFIG_NOSYSTEM=1, LANG=C.UTF-8, plus extra().
  [[nodiscard]] Env env() const;
  /// Extra variables merged into env() (e.g. GH_KORVEL_OLLAMA_HOST).
  Env& extra() { return extra_; }

  /// git with `args` in the work tree (or `cwd`); fails the test on a non-zero exit.
  std::string git(const std::vector<std::string>& args, const std::string& cwd = "");
  /// Writes a file below the work tree.
  void write(const std::string& relative, const std::string& content);
  /// Stages everything and commits it with `message`.
  void commitAll(const std::string& message);
  /// Creates root()/origin.git (bare) and adds it as remote origin.
  void addOrigin();
  /// The built binary with `args`, in the work tree (or `cwd`), with env().
  ProcResult run(const std::vector<std::string>& args, const std::string& cwd = "", const std::string& input = "");

 private:
  TempDir tmp_;
  Env extra_;
};

}  // namespace korvel::testing
