#pragma once
// A stand-in for the GitHub CLI: a bash script named gh that records every
// call (arguments and where its standard streams pointed), prints what is
// scripted per command and exits with a status scripted per command and label name.

#include <string>
#include <vector>

namespace korvel::testing {

/// Where one call's standard streams pointed, as /proc/<pid>/fd/N resolves ("" when closed).
struct GhStreams {
  std::string in;
  std::string out;
  std::string err;
};

class FakeGh {
 public:
  /// Writes `dir`/bin/gh; its log and exit rules live beside that folder.
  explicit FakeGh(const std::string& dir);

  /// The folder holding gh: put it first on PATH.
  [[nodiscard]] const std::string& binDir() const { return binDir_; }

  /// Calls whose first two arguments are `command` (e.g. "repo view", "label create")
  /// and whose label name is `name` ("" for any) exit with `status`; the latest
  /// matching rule wins, and a call no rule matches exits 0. The label name is the
  /// argument after "--", else the third argument.
  void setExit(const std::string& command, const std::string& name, int status);

  /// Calls whose first two arguments are `command` ("label list") print `out`
  /// and `err` instead of the default lines naming the command.
  void setOutput(const std::string& command, const std::string& out, const std::string& err = "");

  /// The arguments (without "gh") of every call so far, in call order.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;
  /// The standard streams of every call so far, in call order.
  [[nodiscard]] std::vector<GhStreams> streams() const;

 private:
  struct Record {
    std::vector<std::string> args;
    GhStreams streams;
  };
  [[nodiscard]] std::vector<Record> records() const;

  std::string binDir_;
  std::string logPath_;
  std::string exitsPath_;
  std::string repliesDir_;
};

}  // namespace korvel::testing
