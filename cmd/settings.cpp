#include "cmd/settings.hpp"

#include <cstdint>
#include <limits>

#include "internal/ai/host.hpp"

namespace korvel::cmd {
namespace {

// A timeout is a signed 64-bit count of nanoseconds; beyond that it counts as unparsable.
constexpr std::int64_t kMaxTimeoutSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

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

}  // namespace korvel::cmd
