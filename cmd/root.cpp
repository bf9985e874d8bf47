#include "cmd/root.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "cmd/commands.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

constexpr std::int64_t kDefaultTimeoutSeconds = 120;
// A timeout is a signed 64-bit count of nanoseconds; beyond that it counts as unparsable.
constexpr std::int64_t kMaxTimeoutSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

std::string gVersion;
Settings gSettings;
std::unique_ptr<db::Store> gStore;
std::optional<ai::Client> gClient;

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
    if (arg == "--model=" || arg == "--host=") {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

core::Result<> preRun(const std::string& commandName, const FlagValues& flags) {
  gSettings = LoadSettings(flags, processEnv);
  ui::SetAutoMode(gSettings.Auto);
  if (commandName == "help" || commandName == "version") return {};
  auto opened = db::Store::Open();
  if (!opened) return tl::unexpected(std::move(opened).error());
  gStore = std::move(*opened);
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

void execute(const std::string& versionText, int argc, char** argv);

[[noreturn]] void finish(const core::Result<>& result) {
  if (gStore) {
    (void)gStore->Close();
    gStore.reset();
  }
  if (result) std::exit(0);
  if (!result.error().Is(core::ErrAborted)) ui::Errorf("%s", ui::Quote(result.error().message()));
  std::exit(1);
}

}  // namespace

std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback) {
  std::string value = env(name);
  return value.empty() ? fallback : value;
}

bool envBool(const EnvLookup& env, const std::string& name) { return env(name) == "1"; }

std::string processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

Settings LoadSettings(const FlagValues& flags, const EnvLookup& env) {
  Settings s;
  s.Host = envOr(env, "GH_KORVEL_OLLAMA_HOST", kDefaultHost);
  s.Model = envOr(env, "GH_KORVEL_MODEL", kDefaultModel);
  if (!flags.host.empty()) s.Host = flags.host;
  if (!flags.model.empty()) s.Model = flags.model;
  auto seconds = parseInt64(envOr(env, "GH_KORVEL_TIMEOUT", "120"));
  if (!seconds || *seconds <= 0 || *seconds > kMaxTimeoutSeconds) seconds = kDefaultTimeoutSeconds;
  s.Timeout = std::chrono::seconds(*seconds);
  s.Auto = envBool(env, "GH_KORVEL_AUTO") || flags.autoFlag;
  s.Push = envBool(env, "GH_KORVEL_PUSH") || flags.pushFlag;
  s.NoAutoRefresh = envBool(env, "GH_KORVEL_NO_AUTO_REFRESH");
  s.Debug = envBool(env, "GH_KORVEL_DEBUG");
  return s;
}

const Settings& settings() { return gSettings; }
db::Store& store() { return *gStore; }
const std::string& version() { return gVersion; }

std::string repoName(const std::string& root) {
  const auto slash = root.find_last_of('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

core::Result<std::string> requireGit() {
  std::string root;
  if (gitx::IsRepo()) root = gitx::RepoRoot();
  // Inside .git or a bare repository git says "not a work tree" with status 0: no root.
  if (root.empty()) {
    ui::Errorf("Not in a git repository");
    return core::Fail(core::ErrAborted);
  }
  // Every later git run and file read is then relative to the root, wherever we started.
  if (::chdir(root.c_str()) != 0) return core::Fail("changing to {}: {}", root, std::strerror(errno));
  return root;
}

core::Result<> ensureAI() {
  if (gClient) return {};
  auto client = ai::Client::New(gSettings.Host, gSettings.Model, gSettings.Timeout);
  TRY(client.EnsureReady());
  gClient = std::move(client);
  return {};
}

const ai::Client& sharedClient() { return *gClient; }

std::string longHelp() {
  return "AI-powered scoped git commits driven by a local Ollama model.\n"
         "\n"
         "Scopes map Conventional Commit scope names to path prefixes. They are\n"
         "generated from the repository file tree by the model, stored in a local\n"
         "SQLite database, and auto-regenerate whenever .gitignore changes.\n"
         "Legacy .github/Repo.toml or scopes.json files are auto-migrated on first run.\n"
         "\n"
         "Database:\n"
         "  " + db::Path() + "\n"
         "\n"
         "Environment:\n"
         "  GH_KORVEL_OLLAMA_HOST      Ollama server URL (default " + std::string(kDefaultHost) + ")\n"
         "  GH_KORVEL_MODEL            Model tag (default qwen3.5:2b)\n"
         "  GH_KORVEL_TIMEOUT          Per-request timeout in seconds (default 120)\n"
         "  GH_KORVEL_AUTO=1           Skip all confirmation prompts\n"
         "  GH_KORVEL_PUSH=1           Auto-push after commits\n"
         "  GH_KORVEL_NO_AUTO_REFRESH=1  Don't auto-regenerate scopes on .gitignore change\n"
         "  GH_KORVEL_DEBUG=1          Print raw model output on parse failure";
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
  finish(guarded([&]() -> core::Result<> {
    execute(versionText, argc, argv);
    return {};
  }));
}

namespace {

void execute(const std::string& versionText, int argc, char** argv) {
  gVersion = versionText;

  CLI::App app(longHelp(), "gh-korvel");
  app.formatter(std::make_shared<HelpFormatter>());
  FlagValues flags;
  app.set_version_flag("-v,--version", "gh-korvel " + gVersion, "version for gh-korvel");
  app.set_help_flag("-h,--help", "help for gh-korvel");
  app.add_flag("--auto", flags.autoFlag, "skip all confirmation prompts");
  app.add_flag("--push", flags.pushFlag, "auto-push after committing");
  app.add_option("--model", flags.model, "override the Ollama model tag")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--host", flags.host, "override the Ollama server URL")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Persistent flags: a subcommand passes what it does not know up to the root.
  app.fallthrough();
  app.require_subcommand(0, 1);

  struct Command {
    const char* name;
    const char* summary;
  };
  static constexpr Command kCommands[] = {
      {"init", "Generate scopes for this repository from its file tree"},
      {"refresh", "Regenerate scopes from the current repository structure"},
      {"list", "List all configured repositories"},
      {"remove", "Remove the current repository from the database"},
      {"sync", "Sync scopes to GitHub labels"},
      {"db-path", "Print the database file path"},
      {"version", "Print the version"},
      {"help", "Help about any command"},
  };
  const std::string globalFlags =
      "\nGlobal flags:\n"
      "  --auto            skip all confirmation prompts\n"
      "  --push            auto-push after committing\n"
      "  --model TEXT      override the Ollama model tag\n"
      "  --host TEXT       override the Ollama server URL";
  std::string helpTopic;
  for (const auto& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    sub->fallthrough();
    sub->set_help_flag("-h,--help", std::string("help for ") + command.name);
    sub->footer(globalFlags);
    if (std::string_view(command.name) == "help") sub->add_option("command", helpTopic, "the command to describe");
  }

  // App::help() would describe whichever subcommand was parsed (`help` itself): render directly.
  const auto helpFor = [&app](CLI::App* target) {
    const std::string usage = target == &app ? "gh-korvel" : "gh-korvel " + target->get_name();
    return target->get_formatter()->make_help(target, usage, CLI::AppFormatMode::Normal);
  };

  const std::vector<std::string> raw = splitEmptyAssignments(argc, argv);
  std::vector<std::string> reversed(raw.rbegin(), raw.rend());  // CLI11 takes arguments in reverse
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &app;
    for (CLI::App* sub : app.get_subcommands()) target = sub;
    ui::Write(helpFor(target));
    finish({});
  } catch (const CLI::CallForVersion& e) {
    // Subcommands pass unknown flags up to the root, but the version flag is the root's alone.
    if (const auto parsed = app.get_subcommands(); !parsed.empty()) {
      std::string flag = "--version";
      for (const auto& arg : raw) {
        if (arg == "-v" || arg == "--version") flag = arg;
      }
      finish(core::Fail("unknown flag for {}: {}", parsed.front()->get_name(), flag));
    }
    ui::Write(std::string(e.what()) + "\n");
    finish({});
  } catch (const CLI::ParseError& e) {
    finish(core::Fail("{}", e.what()));
  }

  const std::vector<CLI::App*> selected = app.get_subcommands();
  const std::string name = selected.empty() ? "" : selected.front()->get_name();
  if (auto ready = preRun(name.empty() ? "gh-korvel" : name, flags); !ready) finish(ready);

  core::Result<> result;
  if (name.empty()) {
    result = runCommit();
  } else if (name == "init") {
    result = runInit();
  } else if (name == "refresh") {
    result = runRefresh();
  } else if (name == "list") {
    result = runList();
  } else if (name == "remove") {
    result = runRemove();
  } else if (name == "sync") {
    result = runSync();
  } else if (name == "db-path") {
    runDbPath();
  } else if (name == "version") {
    runVersion();
  } else if (name == "help") {
    if (helpTopic.empty()) {
      ui::Write(helpFor(&app));
    } else if (CLI::App* sub = [&]() -> CLI::App* {
                 try {
                   return app.get_subcommand(helpTopic);
                 } catch (const CLI::OptionNotFound&) {
                   return nullptr;
                 }
               }()) {
      ui::Write(helpFor(sub));
    } else {
      result = core::Fail("Unknown help topic \"{}\"", helpTopic);
    }
  }
  finish(result);
}

}  // namespace

}  // namespace korvel::cmd
