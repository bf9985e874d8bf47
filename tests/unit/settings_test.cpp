#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/root.hpp"
#include "cmd/session.hpp"
#include "cmd/settings.hpp"

namespace korvel::cmd {
namespace {

Settings load(const std::map<std::string, std::string>& env, const FlagValues& flags = {}) {
  return LoadSettings(flags, [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(Settings, Defaults) {
  const Settings s = load({});
  EXPECT_EQ(s.Host, "http://127.0.0.1:11434");
  EXPECT_EQ(s.Model, "qwen3.5:2b");
  EXPECT_EQ(s.Timeout, std::chrono::seconds(120));
  EXPECT_FALSE(s.Auto);
  EXPECT_FALSE(s.Push);
  EXPECT_FALSE(s.NoAutoRefresh);
  EXPECT_FALSE(s.Debug);
  EXPECT_FALSE(s.DryRun);
}

TEST(Settings, BooleansAreOnOnlyForExactlyOne) {
  struct Case {
    std::string value;
    bool flag;
    bool expected;
  };
  const Case cases[] = {
      {"1", false, true}, {"true", false, false}, {"yes", false, false}, {"1 ", false, false}, {" 1", false, false},
      {"", false, false}, {"0", true, true},      {"", true, true},      {"01", false, false},
  };
  for (const auto& c : cases) {
    FlagValues flags;
    flags.autoFlag = c.flag;
    flags.pushFlag = c.flag;
    flags.dryRunFlag = c.flag;
    const Settings s = load({{"GH_KORVEL_AUTO", c.value},
                             {"GH_KORVEL_PUSH", c.value},
                             {"GH_KORVEL_NO_AUTO_REFRESH", c.value},
                             {"GH_KORVEL_DEBUG", c.value},
                             {"GH_KORVEL_DRY_RUN", c.value}},
                            flags);
    EXPECT_EQ(s.Auto, c.expected) << "'" << c.value << "' flag=" << c.flag;
    EXPECT_EQ(s.Push, c.expected) << "'" << c.value << "' flag=" << c.flag;
    EXPECT_EQ(s.DryRun, c.expected) << "'" << c.value << "' flag=" << c.flag;
    // These two have no flag: only the environment counts.
    EXPECT_EQ(s.NoAutoRefresh, c.value == "1") << c.value;
    EXPECT_EQ(s.Debug, c.value == "1") << c.value;
  }
}

TEST(Settings, NonEmptyFlagsBeatEnvironmentForHostAndModel) {
  FlagValues flags;
  EXPECT_EQ(load({{"GH_KORVEL_OLLAMA_HOST", "http://env:1"}}, flags).Host, "http://env:1");
  flags.host = "http://flag:2";
  flags.model = "llama3";
  const Settings s = load({{"GH_KORVEL_OLLAMA_HOST", "http://env:1"}, {"GH_KORVEL_MODEL", "env-model"}}, flags);
  EXPECT_EQ(s.Host, "http://flag:2");
  EXPECT_EQ(s.Model, "llama3");
  // An empty flag value changes nothing.
  flags.host.clear();
  flags.model.clear();
  EXPECT_EQ(load({{"GH_KORVEL_MODEL", "env-model"}}, flags).Model, "env-model");
  EXPECT_EQ(load({}, flags).Host, "http://127.0.0.1:11434");
}

// The flag, then our variable, then the server's own one; whichever wins is read in the server's forms.
TEST(Settings, HostComesFromFlagThenOurVariableThenOllamasOwn) {
  struct Case {
    std::string flag;
    std::string ours;
    std::string ollamas;
    std::string host;
  };
  const Case cases[] = {
      {"", "", "", "http://127.0.0.1:11434"},
      {"", "", "10.0.0.5", "http://10.0.0.5:11434"},
      {"", "", "  '0.0.0.0:9000'  ", "http://127.0.0.1:9000"},
      {"", "https://ours", "10.0.0.5", "https://ours:443"},
      {"flag:7", "https://ours", "10.0.0.5", "http://flag:7"},
      {"", "127.0.0.1:11434", "", "http://127.0.0.1:11434"},
  };
  for (const auto& c : cases) {
    FlagValues flags;
    flags.host = c.flag;
    EXPECT_EQ(load({{"GH_KORVEL_OLLAMA_HOST", c.ours}, {"OLLAMA_HOST", c.ollamas}}, flags).Host, c.host)
        << c.flag << " | " << c.ours << " | " << c.ollamas;
  }
}

TEST(Settings, Timeout) {
  const std::pair<std::string, long long> cases[] = {
      {"abc", 120},
      {"0", 120},
      {"-3", 120},
      {" 45", 120},
      {"45 ", 120},
      {"", 120},
      {"+45", 45},
      {"007", 7},
      {"1", 1},
      {"+", 120},
      {"4.5", 120},
      {"9223372036", 9223372036},    // the last whole second of the nanosecond range
      {"9223372037", 120},           // beyond it
      {"9223372036854775807", 120},  // fits in 64 bits, not as nanoseconds
      {"9223372036854775808", 120},  // outside 64 bits
      {"-9223372036854775808", 120},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(load({{"GH_KORVEL_TIMEOUT", value}}).Timeout.count(), seconds) << "'" << value << "'";
  }
}

std::string apiOf(const std::map<std::string, std::string>& env, const std::string& flag) {
  FlagValues flags;
  flags.api = flag;
  auto chosen = ChooseApi(flags, [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  if (!chosen) return chosen.error().message();
  return *chosen == Api::kOpenAI ? "openai" : "ollama";
}

TEST(Settings, ServerKindFlagBeatsEnvironmentAndOnlyTwoExactNames) {
  const struct {
    std::string env;
    std::string flag;
    std::string expected;
  } cases[] = {
      {"", "", "ollama"},
      {"openai", "", "openai"},
      {"ollama", "", "ollama"},
      {"openai", "ollama", "ollama"},
      {"ollama", "openai", "openai"},
      {"OpenAI", "", "unknown model server kind 'OpenAI' in GH_KORVEL_API: use ollama or openai"},
      {"", "vllm", "unknown model server kind 'vllm' in --api: use ollama or openai"},
      {"openai ", "", "unknown model server kind 'openai ' in GH_KORVEL_API: use ollama or openai"},
      {"bogus", "openai", "openai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiOf({{"GH_KORVEL_API", c.env}}, c.flag), c.expected) << "env '" << c.env << "' flag '" << c.flag << "'";
  }
}

TEST(Settings, OpenAIModeReadsItsOwnUrlKeyAndWindowAndNoOllamaHost) {
  const std::map<std::string, std::string> ollamaEnv = {{"GH_KORVEL_OLLAMA_HOST", "http://ollama-env:1"},
                                                        {"OLLAMA_HOST", "http://ollama-plain:2"},
                                                        {"OPENAI_API_KEY", "sk-cloud"}};
  auto env = ollamaEnv;
  env["GH_KORVEL_API"] = "openai";
  Settings s = load(env);
  EXPECT_EQ(s.Server, Api::kOpenAI);
  EXPECT_EQ(s.Host, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.Model, "") << "no default model: the server's one is used";
  EXPECT_EQ(s.ApiKey, "") << "a cloud key is never taken";
  EXPECT_EQ(s.Context, std::nullopt);

  env["GH_KORVEL_OPENAI_URL"] = "http://gpu-box:8000";
  env["GH_KORVEL_API_KEY"] = "team-key";
  env["GH_KORVEL_MODEL"] = "Qwen/Qwen3-1.7B";
  env["GH_KORVEL_CONTEXT"] = "32768";
  s = load(env);
  EXPECT_EQ(s.Host, "http://gpu-box:8000");
  EXPECT_EQ(s.ApiKey, "team-key");
  EXPECT_EQ(s.Model, "Qwen/Qwen3-1.7B");
  EXPECT_EQ(s.Context, 32768);
  FlagValues flags;
  flags.host = "http://flag:9";
  EXPECT_EQ(load(env, flags).Host, "http://flag:9");

  for (const char* bad : {"abc", "0", "-1", " 8", "99999999999"}) {
    env["GH_KORVEL_CONTEXT"] = bad;
    EXPECT_EQ(load(env).Context, std::nullopt) << bad;
  }

  // Ollama mode reads none of the new settings.
  auto plain = ollamaEnv;
  plain["GH_KORVEL_API_KEY"] = "team-key";
  plain["GH_KORVEL_OPENAI_URL"] = "http://gpu-box:8000";
  s = load(plain);
  EXPECT_EQ(s.Server, Api::kOllama);
  EXPECT_EQ(s.Host, "http://ollama-env:1");
  EXPECT_EQ(s.ApiKey, "");
}

TEST(Settings, RepoNameIsTheLastElement) {
  EXPECT_EQ(repoName("/home/u/demo"), "demo");
  EXPECT_EQ(repoName("/demo"), "demo");
  EXPECT_EQ(repoName("demo"), "demo");
}

TEST(Guarded, ExceptionsBecomeErrors) {
  struct Case {
    const char* name;
    std::function<core::Result<>()> body;
    std::optional<std::string> error;  // nothing: success
  };
  const Case cases[] = {
      {"success", [] { return core::Result<>(); }, std::nullopt},
      {"an error passes unchanged", [] { return core::Result<>(core::Fail("refused")); }, "refused"},
      {"out of memory", []() -> core::Result<> { throw std::bad_alloc(); }, "out of memory"},
      {"a library's exception", []() -> core::Result<> { throw std::runtime_error("boom"); },
       "unexpected failure: boom"},
      {"anything else", []() -> core::Result<> { throw 42; }, "unexpected failure"},
  };
  for (const auto& c : cases) {
    const auto got = guarded(c.body);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel::cmd
