#include "cmd/root.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "cmd/clispec.hpp"
#include "cmd/commands.hpp"
#include "internal/ai/host.hpp"
#include "internal/ai/http.hpp"
#include "internal/ai/ollama.hpp"
#include "internal/ai/openai.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/core/os.hpp"
#include "internal/gitx/env.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runlock.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

// A timeout is a signed 64-bit count of nanoseconds; beyond that it counts as unparsable.
constexpr std::int64_t kMaxTimeoutSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

std::string gVersion;
Settings gSettings;
std::unique_ptr<db::Store> gStore;
std::unique_ptr<ai::Model> gModel;
// What the fitting learns about the shared model's counts; lives beside it.
std::unique_ptr<ai::Fitting> gFitting;
// The command chosen on the command line, set before its pre-run step.
const Command* gRunning = nullptr;

/// The parser and the variables it fills; lives until the process ends, for the help pages.
struct CommandLine {
  CommandLine();
  CLI::App app;
  FlagValues flags;
  std::string argument;
};
std::unique_ptr<CommandLine> gLine;
std::unique_ptr<gitx::RunLock> gRunLock;
std::optional<gitx::Untracked> gUntracked;

// Decimal with an optional sign, digits only; nothing when malformed or out of range.
std::optional<std::int64_t> parseInt64(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so INT64_MIN fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// "--model=" followed by a word must not swallow that word as the value.
std::vector<std::string> splitEmptyAssignments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model=" || arg == "--host=" || arg == "--api=") {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

core::Result<> preRun(const Command& command, const FlagValues& flags) {
  TRY(ChooseApi(flags, core::EnvValue));
  gSettings = LoadSettings(flags, core::EnvValue);
  ui::SetAutoMode(gSettings.Auto);
  // A dry run must not change anything, and only the commit run knows how to show a plan.
  if (gSettings.DryRun && !command.isRoot() && command.has(Needs::kRepoLock)) {
    return core::Fail("{} has no dry run: run it without --dry-run and GH_KORVEL_DRY_RUN", command.usage);
  }
  if (!command.has(Needs::kStore)) return {};
  if (gSettings.DryRun && command.isRoot()) {
    TRY_ASSIGN(gStore, db::Store::OpenReadOnly());
    return {};
  }
  TRY_ASSIGN(gStore, db::Store::Open());
  if (gStore->HadLegacyDuckDB) {
    ui::Warnf(
        "Found a legacy DuckDB database (gh-korvel.db) — it cannot be migrated; scopes will regenerate on 'gh korvel "
        "init'");
  }
  return {};
}

// A blank line between a description and the usage line below it.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }
};

/// The parser's wording for arguments nobody takes, in the order given.
std::string notExpected(const std::vector<std::string>& words) {
  std::string text =
      words.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
  for (const std::string& word : words) text += " " + word;
  return text;
}

[[noreturn]] void finish(const core::Result<>& result) {
  gRunLock.reset();
  if (gStore) {
    (void)gStore->Close();
    gStore.reset();
  }
  if (result) std::exit(0);
  if (!result.error().Is(core::ErrAborted)) ui::Errorf("%s", ui::Quote(result.error().message()));
  std::exit(1);
}

// The root's flags as every subcommand's help lists them below its own options.
std::string globalFlagsFooter(const CLI::App& root) {
  std::string footer = "\nGlobal flags:";
  for (const CLI::Option* option : root.get_options()) {
    if (option == root.get_help_ptr() || option == root.get_version_ptr()) continue;
    std::string name = option->get_name();
    if (const std::string type = option->get_type_name(); !type.empty()) name += " " + type;
    footer += fmt::format("\n  {:<18}{}", name, option->get_description());
  }
  return footer;
}

CommandLine::CommandLine() : app("", "gh-korvel") {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-v,--version", "gh-korvel " + gVersion, "version for gh-korvel");
  app.set_help_flag("-h,--help", "help for gh-korvel");
  app.add_flag("--auto", flags.autoFlag, "skip all confirmation prompts");
  app.add_flag("--push", flags.pushFlag, "auto-push after committing");
  app.add_option("--model", flags.model, "override the Ollama model tag")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--host", flags.host, "override the Ollama server URL")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--dry-run", flags.dryRunFlag, "show what a commit run would do, changing nothing");
  app.add_option("--api", flags.api, "model server kind: ollama or openai")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Persistent flags: a subcommand passes what it does not know up to the root.
  app.fallthrough();
  app.require_subcommand(0, 1);
  for (const Command& command : Commands()) {
    if (command.isRoot()) continue;
    const std::string name(command.name);
    CLI::App* sub = app.add_subcommand(name, std::string(command.summary));
    sub->fallthrough();
    sub->set_help_flag("-h,--help", "help for " + name);
    if (!command.argument.empty()) {
      sub->add_option(std::string(command.argument), argument, std::string(command.argumentHelp));
    }
  }
}

const Command& parsedCommand(CLI::App& app) {
  const std::vector<CLI::App*> parsed = app.get_subcommands();
  return *FindCommand(parsed.empty() ? "" : parsed.back()->get_name());
}

/// The command the arguments select; ends the process after --help, --version or a parse error.
const Command& parse(CommandLine& line, const std::vector<std::string>& args) {
  // Words after "--" are positional arguments, which no command takes; they are
  // refused with the parser's leftovers, all in the order given.
  const auto separator = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> extras(separator == args.end() ? args.end() : separator + 1, args.end());
  std::vector<std::string> reversed(std::make_reverse_iterator(separator), args.rend());  // CLI11 takes them in reverse
  // Leftovers are refused here: CLI11's own message would list them back to front.
  line.app.allow_extras();
  try {
    line.app.parse(reversed);
    const std::vector<std::string> leftovers = line.app.remaining(true);
    extras.insert(extras.begin(), leftovers.begin(), leftovers.end());
    if (!extras.empty()) finish(core::Fail("{}", notExpected(extras)));
  } catch (const CLI::CallForHelp&) {
    ui::Write(helpPage(parsedCommand(line.app)));
    finish({});
  } catch (const CLI::CallForVersion& e) {
    // Subcommands pass unknown flags up to the root, but the version flag is the root's alone.
    if (const Command& command = parsedCommand(line.app); !command.isRoot()) {
      std::string flag = "--version";
      for (const auto& arg : args) {
        if (arg == "-v" || arg == "--version") flag = arg;
      }
      finish(core::Fail("unknown flag for {}: {}", command.name, flag));
    }
    ui::Write(std::string(e.what()) + "\n");
    finish({});
  } catch (const CLI::ParseError& e) {
    finish(core::Fail("{}", e.what()));
  }
  return parsedCommand(line.app);
}

}  // namespace

std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback) {
  std::string value = env(name);
  return value.empty() ? fallback : value;
}

bool envBool(const EnvLookup& env, const std::string& name) { return env(name) == "1"; }

core::Result<Api> ChooseApi(const FlagValues& flags, const EnvLookup& env) {
  const std::string value = flags.api.empty() ? env("GH_KORVEL_API") : flags.api;
  if (value.empty() || value == "ollama") return Api::kOllama;
  if (value == "openai") return Api::kOpenAI;
  const char* from = flags.api.empty() ? "GH_KORVEL_API" : "--api";
  return core::Fail("unknown model server kind '{}' in {}: use ollama or openai", value, from);
}

Settings LoadSettings(const FlagValues& flags, const EnvLookup& env) {
  Settings s;
  s.Server = ChooseApi(flags, env).value_or(Api::kOllama);
  if (s.Server == Api::kOpenAI) {
    // The Ollama variables are not read here, and there is no default model:
    // such a server serves what it was started with.
    s.Host = envOr(env, "GH_KORVEL_OPENAI_URL", kDefaultOpenAIUrl);
    s.Model = env("GH_KORVEL_MODEL");
    s.ApiKey = env("GH_KORVEL_API_KEY");
    if (auto window = parseInt64(env("GH_KORVEL_CONTEXT"));
        window && *window > 0 && *window <= std::numeric_limits<int>::max()) {
      s.Context = static_cast<int>(*window);
    }
  } else {
    // Ollama's own variable comes last, so a user whose server is set up elsewhere needs nothing more.
    s.Host = envOr(env, "GH_KORVEL_OLLAMA_HOST", envOr(env, "OLLAMA_HOST", kDefaultHost));
    s.Model = envOr(env, "GH_KORVEL_MODEL", kDefaultModel);
  }
  if (!flags.host.empty()) s.Host = flags.host;
  // Ollama's host forms (default port 11434) would be wrong for another server's URL.
  if (s.Server == Api::kOllama) s.Host = ai::NormalizeHost(s.Host);
  if (!flags.model.empty()) s.Model = flags.model;
  auto seconds = parseInt64(env("GH_KORVEL_TIMEOUT"));
  if (!seconds || *seconds <= 0 || *seconds > kMaxTimeoutSeconds) seconds = kDefaultTimeout.count();
  s.Timeout = std::chrono::seconds(*seconds);
  s.Auto = envBool(env, "GH_KORVEL_AUTO") || flags.autoFlag;
  s.Push = envBool(env, "GH_KORVEL_PUSH") || flags.pushFlag;
  s.NoAutoRefresh = envBool(env, "GH_KORVEL_NO_AUTO_REFRESH");
  s.Debug = envBool(env, "GH_KORVEL_DEBUG");
  s.DryRun = envBool(env, "GH_KORVEL_DRY_RUN") || flags.dryRunFlag;
  return s;
}

const Settings& settings() { return gSettings; }
db::Store& store() { return *gStore; }
bool hasStore() { return gStore != nullptr; }
const std::string& version() { return gVersion; }

std::string repoName(const std::string& root) {
  const auto slash = root.find_last_of('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

/// One run per repository for the commands that change it.
core::Result<> lockRepository() {
  if (gRunLock) return {};
  TRY_ASSIGN(gRunLock, gitx::RunLock::Take());
  // A signal ends the process without finish(): the file goes with it.
  (void)core::cleanup::AddStep([](int) { gRunLock.reset(); });
  return {};
}

core::Result<std::string> requireGit() {
  // Relative GIT_DIR and friends name places from here; after the chdir they would name others.
  gitx::MakeGitPathsAbsolute();
  auto found = gitx::WorkTreeRoot();
  if (!found) {
    ui::Errorf("%s", ui::Quote(found.error().message()));
    return core::Fail(core::ErrAborted);
  }
  const std::string root = std::move(*found);
  // Every later git run and file read is then relative to the root, wherever we started.
  if (::chdir(root.c_str()) != 0) return core::Fail("changing to {}: {}", root, std::strerror(errno));
  // The table says which commands change the repository: those hold its lock from here to the end.
  if (gRunning != nullptr && gRunning->has(Needs::kRepoLock) && !gSettings.DryRun) TRY(lockRepository());
  return root;
}

std::string serverName(bool capital) {
  if (gSettings.Server == Api::kOllama) return "Ollama";
  const std::string url = ai::http::withoutCredentials(ai::openAIBase(gSettings.Host));
  return (capital ? "The model server at " : "the model server at ") + url;
}

std::string serverResponse() {
  if (gSettings.Server == Api::kOllama) return "Ollama's response";
  return "the response of " + serverName();
}

// The model layer's texts carry the server's words (pull statuses, model
// names): shown through Quote, the indentation kept outside the quotes.
std::string shown(std::string_view text) {
  const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
  return std::string(text.substr(0, indent)) + ui::Quote(text.substr(indent));
}

gitx::Untracked untrackedFiles() {
  if (!gUntracked) {
    gUntracked = gitx::UntrackedSetting();
    if (*gUntracked == gitx::Untracked::kHidden) {
      ui::Dimf("Untracked files are left out: status.showUntrackedFiles is no");
    }
  }
  return *gUntracked;
}

ai::ReadyHooks consoleHooks() {
  return ai::ReadyHooks{
      .confirm = [](const std::string& question) { return ui::Confirm(shown(question)); },
      .warn = [](const std::string& text) { ui::Warnf("%s", shown(text)); },
      .note = [](const std::string& text) { ui::Dimf("%s", shown(text)); },
      .success = [](const std::string& text) { ui::Successf("%s", shown(text)); },
  };
}

core::Result<> ensureAI() {
  // The table says which commands reach the model; a run step that disagrees is a fault here.
  if (gRunning != nullptr && !gRunning->has(Needs::kModel)) {
    return core::Fail("{} asked for the model without declaring it", gRunning->usage);
  }
  if (gModel) return {};
  std::unique_ptr<ai::Model> model;
  if (gSettings.Server == Api::kOpenAI) {
    model = std::make_unique<ai::OpenAIModel>(ai::OpenAISettings{
        .url = gSettings.Host,
        .model = gSettings.Model,
        .timeout = gSettings.Timeout,
        .apiKey = gSettings.ApiKey,
        .context = gSettings.Context,
    });
  } else {
    auto ollama = std::make_unique<ai::OllamaModel>(gSettings.Host, gSettings.Model, gSettings.Timeout);
    // Beside the database: fetched once per model version, loaded in milliseconds after.
    ollama->setVocabularyCache(vocabularyCache());
    model = std::move(ollama);
  }
  TRY(model->EnsureReady(consoleHooks()));
  setSharedModel(std::move(model));
  return {};
}

std::string vocabularyCache() { return db::Dir() + "/vocabulary.bin"; }

void setSharedModel(std::unique_ptr<ai::Model> model) {
  gFitting = model ? std::make_unique<ai::Fitting>(*model) : nullptr;
  gModel = std::move(model);
}

const ai::Model& sharedModel() { return *gModel; }

ai::Fitting& sharedFitting() { return *gFitting; }

std::string longHelp() {
  return fmt::format(
      "AI-powered scoped git commits driven by a local Ollama model.\n"
      "\n"
      "Scopes map Conventional Commit scope names to path prefixes. They are\n"
      "generated from the repository file tree by the model, stored in a local\n"
      "SQLite database, and auto-regenerate whenever .gitignore changes.\n"
      "Legacy .github/Repo.toml or scopes.json files are auto-migrated on first run.\n"
      "\n"
      "Database:\n"
      "  {}\n"
      "\n"
      "Environment:\n"
      "  GH_KORVEL_OLLAMA_HOST      Ollama server URL (default {})\n"
      "  GH_KORVEL_MODEL            Model tag (default {})\n"
      "  GH_KORVEL_TIMEOUT          Per-request timeout in seconds (default {})\n"
      "  GH_KORVEL_AUTO=1           Skip all confirmation prompts\n"
      "  GH_KORVEL_PUSH=1           Auto-push after commits\n"
      "  GH_KORVEL_NO_AUTO_REFRESH=1  Don't auto-regenerate scopes on .gitignore change\n"
      "  GH_KORVEL_NO_PREFETCH=1    Don't write the next group's message while one is read\n"
      "  GH_KORVEL_DEBUG=1          Print raw model output on parse failure\n"
      "  GH_KORVEL_DRY_RUN=1        Show what a commit run would do, changing nothing\n"
      "\n"
      "OpenAI-style servers (llama.cpp's llama-server, vLLM, LM Studio):\n"
      "  GH_KORVEL_API              Server kind: ollama or openai (default ollama; --api)\n"
      "  GH_KORVEL_OPENAI_URL       Server URL (default {}; --host)\n"
      "  GH_KORVEL_API_KEY          Key sent to that server as a bearer token\n"
      "  GH_KORVEL_CONTEXT          Window in tokens when the server does not say (default {})",
      db::Path(), kDefaultHost, kDefaultModel, kDefaultTimeout.count(), kDefaultOpenAIUrl, ai::kDefaultOpenAIWindow);
}

CliSpec DescribeCommandLine() {
  const CommandLine line;
  return Describe(line.app);
}

std::string helpPage(const Command& command) {
  CLI::App& app = gLine->app;
  // The long description and the flags' footer are made only for a page that is shown.
  CLI::App* target = &app;
  if (command.isRoot()) {
    app.description(longHelp());
  } else {
    target = app.get_subcommand(std::string(command.name));
    target->footer(globalFlagsFooter(app));
  }
  // App::help() would describe whichever subcommand was parsed (`help` itself): render directly.
  return target->get_formatter()->make_help(target, std::string(command.usage), CLI::AppFormatMode::Normal);
}

core::Result<> guarded(const std::function<core::Result<>()>& body) noexcept {
  // Short texts: they fit a string's own buffer, so building them allocates nothing.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return core::Fail(core::Error("out of memory"));
  } catch (const std::exception& e) {
    try {
      return core::Fail("unexpected failure: {}", e.what());
    } catch (...) {
      return core::Fail(core::Error("unexpected failure"));
    }
  } catch (...) {
    return core::Fail(core::Error("unexpected failure"));
  }
}

void Execute(const std::string& versionText, int argc, char** argv) {
  // Whatever escapes a run step still ends in the error style and status 1.
  finish(guarded([&]() -> core::Result<> {
    gVersion = versionText;
    // Before any thread exists, so that every thread leaves the signals to the watcher.
    core::cleanup::Install();
    gLine = std::make_unique<CommandLine>();
    const Command& command = parse(*gLine, splitEmptyAssignments(argc, argv));
    gRunning = &command;
    if (auto ready = preRun(command, gLine->flags); !ready) finish(ready);
    return command.run(Invocation{gLine->argument});
  }));
}

}  // namespace korvel::cmd
