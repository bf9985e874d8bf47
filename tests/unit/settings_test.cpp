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

using Vars = std::map<std::string, std::string>;

EnvLookup lookupIn(const Vars& env) {
  return [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

core::Result<Settings> tryLoad(const Vars& env, const FlagValues& flags = {}, const GitConfig& config = {}) {
  return LoadSettings(flags, lookupIn(env), config);
}

Settings load(const Vars& env, const FlagValues& flags = {}, const GitConfig& config = {}) {
  auto loaded = tryLoad(env, flags, config);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return loaded ? *loaded : Settings{};
}

std::string errorOf(const Vars& env, const GitConfig& config = {}) {
  auto loaded = tryLoad(env, {}, config);
  return loaded ? "accepted" : loaded.error().message();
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

constexpr const char* kSwitchValues = "use 1, true, yes or on, or 0, false, no or off";

// Every switch, in the environment and in git's configuration, takes git's spellings in any case.
TEST(Settings, SwitchesTakeGitsSpellings) {
  const std::pair<std::string, std::optional<bool>> spellings[] = {
      {"1", true},
      {"true", true},
      {"yes", true},
      {"on", true},
      {"TRUE", true},
      {"Yes", true},
      {"oN", true},
      {"0", false},
      {"false", false},
      {"no", false},
      {"off", false},
      {"OFF", false},
      {"False", false},
      {"nO", false},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"01", std::nullopt},
      {"2", std::nullopt},
      {"y", std::nullopt},
      {"enabled", std::nullopt},
      {"true\n", std::nullopt},
  };
  // variable, key (empty: none), the setting, whether the variable says "no"
  struct Switch {
    const char* variable;
    const char* key;
    bool Settings::*field;
    bool inverted;
  };
  const Switch switches[] = {
      {"GH_KORVEL_AUTO", "", &Settings::Auto, false},
      {"GH_KORVEL_PUSH", "korvel.push", &Settings::Push, false},
      {"GH_KORVEL_DRY_RUN", "", &Settings::DryRun, false},
      {"GH_KORVEL_DEBUG", "", &Settings::Debug, false},
      {"GH_KORVEL_BODY", "korvel.body", &Settings::Body, false},
      {"GH_KORVEL_NO_AUTO_REFRESH", "korvel.autorefresh", &Settings::NoAutoRefresh, true},
      {"GH_KORVEL_NO_PREFETCH", "korvel.prefetch", &Settings::NoPrefetch, true},
      {"", "korvel.ticket", &Settings::Ticket, false},
  };
  for (const Switch& sw : switches) {
    for (const auto& [value, on] : spellings) {
      const bool invalid = !value.empty() && !on;
      if (*sw.variable != '\0') {
        auto got = tryLoad({{sw.variable, value}});
        if (invalid) {
          ASSERT_FALSE(got) << sw.variable << "='" << value << "'";
          EXPECT_EQ(got.error().message(), std::string(sw.variable) + " is '" + value + "': " + kSwitchValues);
        } else {
          ASSERT_TRUE(got) << sw.variable << "='" << value << "'";
          // Unset leaves the default: off, which for the two "no" variables means the thing is done.
          EXPECT_EQ((*got).*sw.field, on.value_or(false)) << sw.variable << "='" << value << "'";
        }
      }
      if (*sw.key != '\0') {
        auto got = tryLoad({}, {}, {{sw.key, value}});
        if (invalid) {
          ASSERT_FALSE(got) << sw.key << "='" << value << "'";
          EXPECT_NE(got.error().message().find(" is '" + value + "': " + kSwitchValues), std::string::npos)
              << got.error().message();
        } else {
          ASSERT_TRUE(got) << sw.key << "='" << value << "'";
          const bool expected = sw.inverted ? !on.value_or(true) : on.value_or(false);
          EXPECT_EQ((*got).*sw.field, expected) << sw.key << "='" << value << "'";
        }
      }
    }
  }
  // The key is named as the README spells it.
  EXPECT_EQ(errorOf({}, {{"korvel.autorefresh", "maybe"}}),
            std::string("git config korvel.autoRefresh is 'maybe': ") + kSwitchValues);
}

// Flag, environment, git's configuration (git has already put its own files
// in order), OLLAMA_HOST for the host, the default; empty counts as unset.
TEST(Settings, PrecedenceOfFlagEnvironmentConfigurationAndDefault) {
  struct Case {
    const char* name;
    FlagValues flags;
    Vars env;
    GitConfig config;
    std::string model;
    std::string host;
    bool push;
  };
  FlagValues flagged;
  flagged.model = "flag-model";
  flagged.host = "flag:1";
  flagged.pushFlag = true;
  const GitConfig config = {{"korvel.model", "config-model"}, {"korvel.host", "config:3"}, {"korvel.push", "true"}};
  const Vars env = {{"GH_KORVEL_MODEL", "env-model"},
                    {"GH_KORVEL_OLLAMA_HOST", "env:2"},
                    {"GH_KORVEL_PUSH", "no"},
                    {"OLLAMA_HOST", "ollama:4"}};
  const Case cases[] = {
      {"the flags beat everything", flagged, env, config, "flag-model", "http://flag:1", true},
      {"the environment beats git's configuration, a switch turned off included",
       {},
       env,
       config,
       "env-model",
       "http://env:2",
       false},
      {"git's configuration beats OLLAMA_HOST and the defaults",
       {},
       {{"OLLAMA_HOST", "ollama:4"}},
       config,
       "config-model",
       "http://config:3",
       true},
      {"OLLAMA_HOST beats the default host",
       {},
       {{"OLLAMA_HOST", "ollama:4"}},
       {},
       "qwen3.5:2b",
       "http://ollama:4",
       false},
      {"nothing set: the defaults", {}, {}, {}, "qwen3.5:2b", "http://127.0.0.1:11434", false},
      {"empty values count as unset",
       {},
       {{"GH_KORVEL_MODEL", ""}, {"GH_KORVEL_PUSH", ""}},
       {{"korvel.model", ""}, {"korvel.host", ""}, {"korvel.push", ""}},
       "qwen3.5:2b",
       "http://127.0.0.1:11434",
       false},
  };
  for (const Case& c : cases) {
    const Settings s = load(c.env, c.flags, c.config);
    EXPECT_EQ(s.Model, c.model) << c.name;
    EXPECT_EQ(s.Host, c.host) << c.name;
    EXPECT_EQ(s.Push, c.push) << c.name;
  }
}

TEST(Settings, NotFromGitsConfiguration) {
  // A global korvel.auto would commit everywhere without a question.
  const Settings s = load({}, {}, {{"korvel.auto", "true"}, {"korvel.dryrun", "true"}, {"korvel.debug", "true"}});
  EXPECT_FALSE(s.Auto);
  EXPECT_FALSE(s.DryRun);
  EXPECT_FALSE(s.Debug);
  EXPECT_EQ(errorOf({}, {{"korvel.apikey", "secret"}})
                .find("korvel.apiKey is not read from git's configuration: set "
                      "GH_KORVEL_API_KEY in the environment instead"),
            0u);
}

TEST(Settings, NewSettingsFromFlagsEnvironmentAndConfiguration) {
  FlagValues flags;
  flags.bodyFlag = true;
  flags.language = "de";
  flags.hint = "the login page timed out for slow users";
  Settings s = load({{"GH_KORVEL_LANGUAGE", "French"}}, flags);
  EXPECT_TRUE(s.Body);
  EXPECT_EQ(s.Language, "de");
  EXPECT_EQ(s.Hint, "the login page timed out for slow users");
  EXPECT_EQ(s.Instructions, ".github/gh-korvel.md");
  EXPECT_FALSE(s.InstructionsNamed);

  s = load({}, {},
           {{"korvel.language", "German"},
            {"korvel.instructions", "docs/commits.md"},
            {"korvel.types", " wip,deps , ,release-notes"},
            {"korvel.ticket", "yes"},
            {"korvel.ticketpattern", "^team/([0-9]+)"}});
  EXPECT_EQ(s.Language, "German");
  EXPECT_EQ(s.Instructions, "docs/commits.md");
  EXPECT_TRUE(s.InstructionsNamed);
  EXPECT_EQ(s.Types, (std::vector<std::string>{"wip", "deps", "release-notes"}));
  EXPECT_TRUE(s.Ticket);
  EXPECT_EQ(s.TicketPattern, "^team/([0-9]+)");

  EXPECT_EQ(errorOf({}, {{"korvel.types", "feat,Big Change"}}),
            "git config korvel.types holds 'Big Change': a commit type is lower-case letters, digits and '-'");
  EXPECT_EQ(errorOf({}, {{"korvel.ticketpattern", "[A-Z]+-[0-9]+"}}),
            "git config korvel.ticketPattern must have exactly one group (the ticket id); it has 0");
  EXPECT_NE(errorOf({}, {{"korvel.ticketpattern", "(unclosed"}}).find("is no regular expression"), std::string::npos);
  flags = {};
  flags.hint = std::string(200, 'x');
  EXPECT_TRUE(tryLoad({}, flags));
  flags.hint = std::string(201, 'x');
  EXPECT_EQ(tryLoad({}, flags).error().message(), "--hint takes at most 200 characters; this one has 201");
  flags.hint = "two\nlines";
  EXPECT_EQ(tryLoad({}, flags).error().message(), "--hint takes one line");
}

TEST(Settings, GitConfigOutputIsReadAsGitPrintsIt) {
  using namespace std::string_literals;
  const std::string output =
      "korvel.model\nqwen3:4b\0korvel.push\0korvel.model\nlater\0"s + "korvel.language\nGerman\nand more\0"s;
  const GitConfig config = ParseGitConfig(output);
  EXPECT_EQ(config.at("korvel.model"), "later") << "the last value is the one git would use";
  EXPECT_EQ(config.at("korvel.push"), "true") << "a key without a value is true, as git reads it";
  EXPECT_EQ(config.at("korvel.language"), "German\nand more");
  EXPECT_TRUE(ParseGitConfig("").empty());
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

// A timeout or window is a positive whole number, or an error naming where it came from.
TEST(Settings, NumbersArePositiveWholeNumbers) {
  const std::pair<std::string, long long> accepted[] = {
      {"1", 1}, {"45", 45}, {"007", 7}, {"9223372036", 9223372036},  // the last whole second of the nanosecond range
  };
  for (const auto& [value, seconds] : accepted) {
    EXPECT_EQ(load({{"GH_KORVEL_TIMEOUT", value}}).Timeout.count(), seconds) << "'" << value << "'";
  }
  EXPECT_EQ(load({{"GH_KORVEL_TIMEOUT", ""}}).Timeout.count(), 120);
  EXPECT_EQ(load({}, {}, {{"korvel.timeout", "30"}}).Timeout.count(), 30);
  EXPECT_EQ(load({{"GH_KORVEL_TIMEOUT", "45"}}, {}, {{"korvel.timeout", "30"}}).Timeout.count(), 45);
  for (const char* value : {"abc", "0", "-3", "1.5", "+45", " 45", "45 ", "9223372037", "99999999999999999999"}) {
    EXPECT_EQ(errorOf({{"GH_KORVEL_TIMEOUT", value}}),
              std::string("GH_KORVEL_TIMEOUT is '") + value +
                  "': use a positive whole number of seconds (at most 9223372036)");
  }
  EXPECT_EQ(errorOf({}, {{"korvel.context", "4k"}}),
            "git config korvel.context is '4k': use a positive whole number of tokens (at most 2147483647)");
  EXPECT_EQ(errorOf({{"GH_KORVEL_CONTEXT", "0"}}),
            "GH_KORVEL_CONTEXT is '0': use a positive whole number of tokens (at most 2147483647)");
}

std::string apiOf(const Vars& env, const std::string& flag, const GitConfig& config = {}) {
  FlagValues flags;
  flags.api = flag;
  auto chosen = ChooseApi(flags, lookupIn(env), config);
  if (!chosen) return chosen.error().message();
  return *chosen == Api::kOpenAI ? "openai" : "ollama";
}

TEST(Settings, ServerKindFlagBeatsEnvironmentAndConfigurationInAnyCase) {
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
      {"OpenAI", "", "openai"},
      {"", "OLLAMA", "ollama"},
      {"", "vllm", "unknown model server kind 'vllm' in --api: use ollama or openai"},
      {"openai ", "", "unknown model server kind 'openai ' in GH_KORVEL_API: use ollama or openai"},
      {"bogus", "openai", "openai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiOf({{"GH_KORVEL_API", c.env}}, c.flag), c.expected) << "env '" << c.env << "' flag '" << c.flag << "'";
  }
  EXPECT_EQ(apiOf({}, "", {{"korvel.api", "openai"}}), "openai");
  EXPECT_EQ(apiOf({{"GH_KORVEL_API", "ollama"}}, "", {{"korvel.api", "openai"}}), "ollama");
  EXPECT_EQ(apiOf({}, "", {{"korvel.api", "vllm"}}),
            "unknown model server kind 'vllm' in git config korvel.api: use ollama or openai");
}

TEST(Settings, OpenAIModeReadsItsOwnUrlKeyAndWindowAndNoOllamaHost) {
  const Vars ollamaEnv = {{"GH_KORVEL_OLLAMA_HOST", "http://ollama-env:1"},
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

  EXPECT_EQ(load({{"GH_KORVEL_API", "openai"}}, {}, {{"korvel.openaiurl", "http://cfg:1"}}).Host, "http://cfg:1");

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
  // A name without a slash is its own last element.
  EXPECT_EQ(repoName("demo"), "demo");
}

TEST(Guarded, ExceptionsBecomeErrors) {
  struct Case {
    const char* name;
    std::function<core::Result<>()> body;
    std::optional<std::string> error;  // nothing: success
  };
  // bad_alloc is itself a std::exception, so it has to be told apart from the general case to get
  // its short message. 42 is no std::exception at all, so there is no text to add after
  // "unexpected failure". The lambdas that only throw name their return type, which would
  // otherwise be void.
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
