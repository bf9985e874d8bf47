#pragma once
// Entry, settings, the open store, the repository guard and the shared model.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/ai/fitting.hpp"
#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/git.hpp"

namespace korvel::cmd {

inline constexpr const char* kDefaultHost = "http://127.0.0.1:11434";
inline constexpr const char* kDefaultModel = "qwen3.5:2b";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr const char* kDefaultOpenAIUrl = "http://127.0.0.1:8080/v1";

/// Which kind of model server the run talks to.
enum class Api { kOllama, kOpenAI };

struct Command;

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

/// Filled once by the pre-run step, then only read.
[[nodiscard]] const Settings& settings();
/// The store opened by the pre-run step.
[[nodiscard]] db::Store& store();
/// Whether there is an open store: a dry run opens only an existing one.
[[nodiscard]] bool hasStore();

/// The repository root, after making it the working directory (git's
/// relative path variables made absolute first). Outside a work tree: prints
/// why (gitx::WorkTreeRoot) and returns ErrAborted. For a command whose table
/// entry needs the run lock, takes it: held by another run, an error naming
/// that run's process id.
[[nodiscard]] core::Result<std::string> requireGit();
/// status.showUntrackedFiles, read once; when it hides untracked files, says
/// so once, faint.
[[nodiscard]] gitx::Untracked untrackedFiles();
/// Makes the shared model exist and be ready (once per successful check).
[[nodiscard]] core::Result<> ensureAI();
/// Makes `model` the shared model as it is, without a readiness check; a
/// later ensureAI then does nothing.
void setSharedModel(std::unique_ptr<ai::Model> model);
/// Where the Ollama model's vocabulary is kept between runs, beside the database.
[[nodiscard]] std::string vocabularyCache();
/// The shared model; only after a successful ensureAI.
[[nodiscard]] const ai::Model& sharedModel();
/// How messages name the server: "Ollama", or "the model server at URL" for
/// an OpenAI-style one; `capital` starts a sentence with it.
[[nodiscard]] std::string serverName(bool capital = false);
/// "Ollama's response", or "the response of the model server at URL".
[[nodiscard]] std::string serverResponse();
/// The shared model's prompt fitting; only after a successful ensureAI.
[[nodiscard]] ai::Fitting& sharedFitting();
/// Readiness questions and notes on the console.
[[nodiscard]] ai::ReadyHooks consoleHooks();

/// The root's long description (shows the database path).
[[nodiscard]] std::string longHelp();
/// The help page of one row of the command table, as --help prints it; only while Execute runs.
[[nodiscard]] std::string helpPage(const Command& command);

/// Runs the whole command line and ends the process with status 1 after any
/// error, also after an exception that escaped a run step.
void Execute(const std::string& version, int argc, char** argv);
/// `body`'s result; an exception escaping it becomes an error ("out of memory"
/// for std::bad_alloc).
[[nodiscard]] core::Result<> guarded(const std::function<core::Result<>()>& body) noexcept;

/// The version text given to Execute.
[[nodiscard]] const std::string& version();

/// The last element of a repository root.
[[nodiscard]] std::string repoName(const std::string& root);

}  // namespace korvel::cmd
