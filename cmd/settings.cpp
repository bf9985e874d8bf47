#include "cmd/settings.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "internal/ai/host.hpp"
#include "internal/core/regex.hpp"
#include "internal/core/text.hpp"

namespace korvel::cmd {
namespace {

// A timeout is a signed 64-bit count of nanoseconds; beyond that it is no timeout.
constexpr std::int64_t kMaxTimeoutSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

/// One setting's value and where it came from, for messages.
struct Found {
  std::string value;
  std::string from;
};

/// The environment's value, else git's configuration's; nothing when both are
/// unset or empty. `key` is the name after "korvel.", as the README spells it.
std::optional<Found> lookup(const EnvLookup& env, const GitConfig& config, const char* variable, const char* key) {
  if (variable != nullptr) {
    if (std::string value = env(variable); !value.empty()) return Found{std::move(value), variable};
  }
  if (key != nullptr) {
    const std::string name = std::string("korvel.") + key;
    if (auto it = config.find(core::AsciiLower(name)); it != config.end() && !it->second.empty()) {
      return Found{it->second, "git config " + name};
    }
  }
  return std::nullopt;
}

/// A switch from the environment or git's configuration; `fallback` when neither sets it.
core::Result<bool> switchOf(const EnvLookup& env, const GitConfig& config, const char* variable, const char* key,
                            bool fallback) {
  const auto found = lookup(env, config, variable, key);
  if (!found) return fallback;
  TRY_ASSIGN(const std::optional<bool> on, ParseSwitch(found->value, found->from));
  return on.value_or(fallback);
}

/// Comma-separated commit types, blanks around each dropped.
core::Result<std::vector<std::string>> typesOf(const std::optional<Found>& found) {
  std::vector<std::string> types;
  if (!found) return types;
  static const RE2 word("[a-z][a-z0-9-]*", core::Latin1());
  for (const std::string& piece : core::SplitNonEmpty(found->value, ',')) {
    const std::size_t first = piece.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string type = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    if (!RE2::FullMatch(type, word)) {
      return core::Fail("{} holds '{}': a commit type is lower-case letters, digits and '-'", found->from, type);
    }
    types.push_back(type);
  }
  return types;
}

core::Result<> checkHint(const std::string& hint) {
  if (hint.find_first_of("\r\n") != std::string::npos) return core::Fail("--hint takes one line");
  std::size_t characters = 0;
  for (const char c : hint) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (characters > kMaxHintCharacters) {
    return core::Fail("--hint takes at most {} characters; this one has {}", kMaxHintCharacters, characters);
  }
  return {};
}

core::Result<> checkTicketPattern(const std::optional<Found>& found) {
  if (!found) return {};
  RE2::Options options = core::Latin1();
  options.set_log_errors(false);
  const RE2 pattern(found->value, options);
  if (!pattern.ok()) return core::Fail("{} is no regular expression: {}", found->from, pattern.error());
  if (pattern.NumberOfCapturingGroups() != 1) {
    return core::Fail("{} must have exactly one group (the ticket id); it has {}", found->from,
                      pattern.NumberOfCapturingGroups());
  }
  return {};
}

}  // namespace

GitConfig ParseGitConfig(std::string_view output) {
  GitConfig config;
  for (const std::string& entry : core::SplitNonEmpty(output, '\0')) {
    const std::size_t newline = entry.find('\n');
    if (newline == std::string::npos) {
      config[entry] = "true";
    } else {
      config[entry.substr(0, newline)] = entry.substr(newline + 1);
    }
  }
  return config;
}

std::string envOr(const EnvLookup& env, const std::string& name, const std::string& fallback) {
  std::string value = env(name);
  return value.empty() ? fallback : value;
}

core::Result<std::optional<bool>> ParseSwitch(std::string_view value, std::string_view name) {
  if (value.empty()) return std::nullopt;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (core::EqualsIgnoringCase(value, on)) return true;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (core::EqualsIgnoringCase(value, off)) return false;
  }
  return core::Fail("{} is '{}': use 1, true, yes or on, or 0, false, no or off", name, value);
}

core::Result<std::optional<std::int64_t>> ParsePositive(std::string_view value, std::string_view name, std::int64_t max,
                                                        std::string_view unit) {
  if (value.empty()) return std::nullopt;
  std::int64_t number = 0;
  bool valid = true;
  for (const char c : value) {
    if (c < '0' || c > '9' || number > (max - (c - '0')) / 10) {
      valid = false;
      break;
    }
    number = number * 10 + (c - '0');
  }
  if (!valid || number == 0) {
    return core::Fail("{} is '{}': use a positive whole number of {} (at most {})", name, value, unit, max);
  }
  return number;
}

core::Result<Api> ChooseApi(const FlagValues& flags, const EnvLookup& env, const GitConfig& config) {
  std::optional<Found> found;
  if (!flags.api.empty()) {
    found = Found{flags.api, "--api"};
  } else {
    found = lookup(env, config, "GH_KORVEL_API", "api");
  }
  if (!found) return Api::kOllama;
  const std::string kind = core::AsciiLower(found->value);
  if (kind == "ollama") return Api::kOllama;
  if (kind == "openai") return Api::kOpenAI;
  return core::Fail("unknown model server kind '{}' in {}: use ollama or openai", found->value, found->from);
}

namespace {

/// The run's switches; each variable or key read the way it is named.
core::Result<> loadSwitches(Settings& s, const FlagValues& flags, const EnvLookup& env, const GitConfig& config) {
  // Never from git's configuration: a global one would commit, or pretend to, everywhere without a question.
  TRY_ASSIGN(s.Auto, switchOf(env, {}, "GH_KORVEL_AUTO", nullptr, false));
  TRY_ASSIGN(s.DryRun, switchOf(env, {}, "GH_KORVEL_DRY_RUN", nullptr, false));
  TRY_ASSIGN(s.Debug, switchOf(env, {}, "GH_KORVEL_DEBUG", nullptr, false));
  s.Auto = s.Auto || flags.autoFlag;
  s.DryRun = s.DryRun || flags.dryRunFlag;
  TRY_ASSIGN(s.Push, switchOf(env, config, "GH_KORVEL_PUSH", "push", false));
  TRY_ASSIGN(const bool pushUnlessOff, switchOf(env, config, "GH_KORVEL_PUSH", "push", true));
  s.NoPush = !pushUnlessOff && !flags.pushFlag;
  s.Push = s.Push || flags.pushFlag;
  // The variables say "no", the keys say "yes": each is read the way it is named.
  TRY_ASSIGN(s.NoAutoRefresh, switchOf(env, {}, "GH_KORVEL_NO_AUTO_REFRESH", nullptr, false));
  if (env("GH_KORVEL_NO_AUTO_REFRESH").empty()) {
    TRY_ASSIGN(const bool refresh, switchOf(env, config, nullptr, "autoRefresh", true));
    s.NoAutoRefresh = !refresh;
  }
  TRY_ASSIGN(s.NoPrefetch, switchOf(env, {}, "GH_KORVEL_NO_PREFETCH", nullptr, false));
  if (env("GH_KORVEL_NO_PREFETCH").empty()) {
    TRY_ASSIGN(const bool prefetch, switchOf(env, config, nullptr, "prefetch", true));
    s.NoPrefetch = !prefetch;
  }
  return {};
}

}  // namespace

core::Result<Settings> LoadSettings(const FlagValues& flags, const EnvLookup& env, const GitConfig& config) {
  // A key in a file that may be shared or committed is no place for a secret.
  if (config.contains("korvel.apikey")) {
    return core::Fail(
        "korvel.apiKey is not read from git's configuration: set GH_KORVEL_API_KEY in the environment instead, and "
        "remove the key with 'git config --unset korvel.apiKey' (add --global where it was set globally)");
  }
  Settings s;
  TRY_ASSIGN(s.Server, ChooseApi(flags, env, config));
  auto valueOf = [&](const char* variable, const char* key) {
    auto found = lookup(env, config, variable, key);
    return found ? std::move(found->value) : std::string();
  };
  if (s.Server == Api::kOpenAI) {
    // The Ollama variables are not read here, and there is no default model:
    // such a server serves what it was started with.
    s.Host = valueOf("GH_KORVEL_OPENAI_URL", "openaiUrl");
    if (s.Host.empty()) s.Host = kDefaultOpenAIUrl;
    s.Model = valueOf("GH_KORVEL_MODEL", "model");
    s.ApiKey = env("GH_KORVEL_API_KEY");
  } else {
    // Ollama's own variable comes last, so a user whose server is set up elsewhere needs nothing more.
    s.Host = valueOf("GH_KORVEL_OLLAMA_HOST", "host");
    if (s.Host.empty()) s.Host = envOr(env, "OLLAMA_HOST", kDefaultHost);
    s.Model = valueOf("GH_KORVEL_MODEL", "model");
    if (s.Model.empty()) s.Model = kDefaultModel;
  }
  if (!flags.host.empty()) s.Host = flags.host;
  // Ollama's host forms (default port 11434) would be wrong for another server's URL.
  if (s.Server == Api::kOllama) s.Host = ai::NormalizeHost(s.Host);
  if (!flags.model.empty()) s.Model = flags.model;

  if (auto found = lookup(env, config, "GH_KORVEL_TIMEOUT", "timeout")) {
    TRY_ASSIGN(const auto seconds, ParsePositive(found->value, found->from, kMaxTimeoutSeconds, "seconds"));
    s.Timeout = std::chrono::seconds(*seconds);
  }
  if (auto found = lookup(env, config, "GH_KORVEL_CONTEXT", "context")) {
    TRY_ASSIGN(const auto window, ParsePositive(found->value, found->from, std::numeric_limits<int>::max(), "tokens"));
    s.Context = static_cast<int>(*window);
    s.ContextFrom = found->from;
  }

  TRY(loadSwitches(s, flags, env, config));

  TRY_ASSIGN(s.Body, switchOf(env, config, "GH_KORVEL_BODY", "body", false));
  s.Body = s.Body || flags.bodyFlag;
  s.Language = flags.language.empty() ? valueOf("GH_KORVEL_LANGUAGE", "language") : flags.language;
  if (s.Language.find_first_of("\r\n") != std::string::npos) {
    return core::Fail("the language is one line, such as German or de");
  }
  if (auto found = lookup(env, config, nullptr, "instructions")) {
    s.Instructions = found->value;
    s.InstructionsNamed = true;
  }
  TRY_ASSIGN(s.Types, typesOf(lookup(env, config, nullptr, "types")));
  TRY_ASSIGN(s.Ticket, switchOf(env, config, nullptr, "ticket", false));
  const auto pattern = lookup(env, config, nullptr, "ticketPattern");
  TRY(checkTicketPattern(pattern));
  if (pattern) s.TicketPattern = pattern->value;
  TRY(checkHint(flags.hint));
  s.Hint = flags.hint;
  return s;
}

}  // namespace korvel::cmd
