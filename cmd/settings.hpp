#pragma once
// The run's settings from the flags and the environment: pure parsing, no I/O.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/core/error.hpp"

namespace korvel::cmd {

inline constexpr const char* kDefaultHost = "http://127.0.0.1:11434";
inline constexpr const char* kDefaultModel = "qwen3.5:2b";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr const char* kDefaultOpenAIUrl = "http://127.0.0.1:8080/v1";

/// Which kind of model server the run talks to.
enum class Api { kOllama, kOpenAI };

struct Settings {
  std::string Host;
  std::string Model;
  std::chrono::seconds Timeout = kDefaultTimeout;
  bool Auto = false;
  bool Push = false;
  bool NoAutoRefresh = false;
  bool Debug = false;
  /// The commit run only shows its plan: nothing is staged, committed, pushed or stored.
  bool DryRun = false;
  Api Server = Api::kOllama;
  /// Sent to an OpenAI-style server only; never printed.
  std::string ApiKey;
  /// The window to assume when the server does not say its own.
  std::optional<int> Context;
};

/// The four persistent flags as parsed.
struct FlagValues {
  bool autoFlag = false;
  bool pushFlag = false;
  std::string model;
  std::string host;
  bool dryRunFlag = false;
  std::string api;
};

using EnvLookup = std::function<std::string(const std::string&)>;

/// The variable's value when not empty, else the fallback.
[[nodiscard]] std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback);
/// On exactly when the value is exactly "1".
[[nodiscard]] bool envBool(const EnvLookup& env, const std::string& name);
/// The server kind from --api, else GH_KORVEL_API, else Ollama; any value
/// but the two exact names is an error.
[[nodiscard]] core::Result<Api> ChooseApi(const FlagValues& flags, const EnvLookup& env);
/// Settings from the environment and the flags (pre-run steps 1–9). An
/// unknown server kind reads as Ollama here; ChooseApi reports it.
[[nodiscard]] Settings LoadSettings(const FlagValues& flags, const EnvLookup& env);

}  // namespace korvel::cmd
