#pragma once
// Child processes without a shell: posix_spawnp, always reaped.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"
#include "internal/core/os.hpp"

namespace korvel::core {

enum class Mode {
  kCaptured,     ///< stdout collected and returned, stderr to /dev/null (or RunOptions::errors)
  kPassthrough,  ///< stdout and stderr inherited: the child writes to the terminal
  kStatusOnly,   ///< stdout to /dev/null, stderr too (or RunOptions::errors)
  /// stdin and stdout are RunOptions::terminal, stderr inherited, SIGINT and
  /// SIGQUIT at their defaults: for an interactive program such as an editor.
  kTerminal,
};

struct RunOptions {
  Mode mode = Mode::kCaptured;
  /// Bytes fed to the child's stdin (written while its output is read, so a full
  /// pipe cannot deadlock); nullptr gives the child /dev/null.
  const std::string* input = nullptr;
  /// Where the child's stderr goes in the kCaptured and kStatusOnly modes:
  /// collected here (replacing what it held) instead of /dev/null, for callers
  /// that show git's own reason when it refuses.
  std::string* errors = nullptr;
  /// The terminal descriptor of Mode::kTerminal.
  int terminal = -1;
};

/// Runs argv[0] (looked up on PATH) to its end in the current directory.
/// Success: the captured stdout (empty for the other modes).
/// Error: "exit status N" for a non-zero exit, "killed by signal N" for a
/// signal, or the errno text when the program cannot be started.
[[nodiscard]] Result<std::string> Run(const std::vector<std::string>& argv, const RunOptions& options = {});
/// Run with the "NAME=value" entries of `overrides` set for the child over the process environment.
/// Either way the child never gets GH_KORVEL_API_KEY: hooks, editors and gh are not the model server.
[[nodiscard]] Result<std::string> Run(const std::vector<std::string>& argv, const RunOptions& options,
                                      const std::vector<std::string>& overrides);

/// Writes `input` into `in` while it collects `out` into `captured` and `err`
/// into `*errors`, until the input is all written (or refused) and both outputs
/// have ended; closes all three. Any of them may be invalid (nothing to write or
/// read); a null `input` or `errors` closes its descriptor unused. A failed poll
/// or read is an error: what came before it is not the whole output.
[[nodiscard]] Result<> Pump(Fd& in, const std::string* input, Fd& out, std::string& captured, Fd& err,
                            std::string* errors);

/// Whether `program` names an executable file on PATH (or is a path to one).
[[nodiscard]] bool OnSearchPath(const std::string& program);

}  // namespace korvel::core
