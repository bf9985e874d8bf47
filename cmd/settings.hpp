#pragma once
// The run's settings from the flags, the environment and git's configuration:
// pure parsing, no I/O.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.hpp"

namespace korvel::cmd {

inline constexpr const char* kDefaultHost = "http://127.0.0.1:11434";
inline constexpr const char* kDefaultModel = "qwen3.5:2b";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr const char* kDefaultOpenAIUrl = "http://127.0.0.1:8080/v1";
/// The team's conventions, relative to the work tree's root, unless korvel.instructions names another file.
inline constexpr const char* kDefaultInstructions = ".github/gh-korvel.md";
/// The longest hint, in characters (code points).
inline constexpr std::size_t kMaxHintCharacters = 200;

/// Which kind of model server the run talks to.
enum class Api { kOllama, kOpenAI };

struct Settings {
  std::string Host;
  std::string Model;
  std::chrono::seconds Timeout = kDefaultTimeout;
  bool Auto = false;
  bool Push = false;
  /// The push is switched off (GH_KORVEL_PUSH or korvel.push false, no
  /// --push): not even an auto run pushes, so its commits stay undoable.
  bool NoPush = false;
  bool NoAutoRefresh = false;
  bool Debug = false;
  /// The commit run only shows its plan: nothing is staged, committed, pushed or stored.
  bool DryRun = false;
  Api Server = Api::kOllama;
  /// Sent to an OpenAI-style server only; never printed.
  std::string ApiKey;
  /// The window to assume when the server does not say its own.
  std::optional<int> Context;
  /// Where the window in Context came from ("GH_KORVEL_CONTEXT" or "korvel.context"), for the dry run.
  std::string ContextFrom;
  /// The next group's message is not written while the current one is read.
  bool NoPrefetch = false;
  /// The model is asked for a body below the header.
  bool Body = false;
  /// The language descriptions and bodies are written in; "" for the model's choice.
  std::string Language;
  /// The instructions file, relative to the work tree's root.
  std::string Instructions = kDefaultInstructions;
  /// Whether korvel.instructions named the file (a missing one is then worth a word).
  bool InstructionsNamed = false;
  /// The repository's own commit types, beyond the Conventional Commits ones.
  std::vector<std::string> Types;
  /// A ticket id from the branch name becomes a trailer.
  bool Ticket = false;
  /// The regular expression (one group) that finds it; "" for the default ones.
  std::string TicketPattern;
  /// One line of context for every group's prompt.
  std::string Hint;
};

/// The persistent flags as parsed.
struct FlagValues {
  bool autoFlag = false;
  bool pushFlag = false;
  std::string model;
  std::string host;
  bool dryRunFlag = false;
  std::string api;
  bool bodyFlag = false;
  std::string language;
  std::string hint;
};

using EnvLookup = std::function<std::string(const std::string&)>;

/// git's configuration under korvel.*, as one read gave it: each key as git
/// prints it (section and name in lower case) with its last value, which is
/// the one that counts in git's own order (system, global, local, worktree).
using GitConfig = std::map<std::string, std::string>;

/// The entries of `git config -z --get-regexp` output ("key\nvalue\0" each;
/// a key set without "=" has no line feed and reads as true, as git reads it).
[[nodiscard]] GitConfig ParseGitConfig(std::string_view output);

/// The variable's value when not empty, else the fallback.
[[nodiscard]] std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback);
/// A switch as git spells it: 1, true, yes, on or 0, false, no, off, in any
/// case; nothing for "". Anything else (blanks around a value included) is an
/// error naming `name` and the values it takes.
[[nodiscard]] core::Result<std::optional<bool>> ParseSwitch(std::string_view value, std::string_view name);
/// A positive whole number (digits only, at most `max`); nothing for "".
[[nodiscard]] core::Result<std::optional<std::int64_t>> ParsePositive(std::string_view value, std::string_view name,
                                                                      std::int64_t max, std::string_view unit);
/// The server kind from --api, else GH_KORVEL_API, else korvel.api, else
/// Ollama; the names are taken in any case, anything else is an error.
[[nodiscard]] core::Result<Api> ChooseApi(const FlagValues& flags, const EnvLookup& env, const GitConfig& config = {});
/// Settings from the flags, the environment and git's configuration, in that
/// order (OLLAMA_HOST below the configuration, then the defaults); an empty
/// value counts as unset. A value that is no value of its setting, and a
/// korvel.apiKey in git's configuration, are errors.
[[nodiscard]] core::Result<Settings> LoadSettings(const FlagValues& flags, const EnvLookup& env,
                                                  const GitConfig& config = {});

}  // namespace korvel::cmd
