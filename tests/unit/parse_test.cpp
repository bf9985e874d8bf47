/*
 * Checks how a scope map is recovered from free-form reply text: ExtractJSONObject cuts out a
 * brace span, ParseScopesResponse turns a whole reply into a map, and CoerceScopeMap decides which
 * members of a loosely typed JSON value survive. An empty optional means nothing usable was found,
 * whereas a name with an empty list still counts as a result. Entries with control characters are
 * left out and tallied in DroppedEntries, and nesting is limited to 64 levels.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/ai/parse.hpp"

namespace korvel::ai {
namespace {

using nlohmann::json;

// Only braces count. In "x}{a{b}c}d{e}" the first '}' opens nothing and is passed over, then the
// depth runs 1, 2, 1, 0 and the span ends there. "{{}" never returns to 0, and the balanced "{}"
// inside it is not tried instead.
TEST(Parse, ExtractJSONObjectFindsTheFirstBalancedSpan) {
  struct Case {
    std::string reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"x}{a{b}c}d{e}", "{a{b}c}"},
      {"{\"a\": \"}\"}", "{\"a\": \"}"},  // quotes are not recognised
      {"{}", "{}"},
      {"{{}", std::nullopt},
      {"no braces", std::nullopt},
      {"}}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ExtractJSONObject(c.reply);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected) << c.reply;
  }
}

// Since the span is cut without regard to quotes, {"core": ["src/}"]} is cut after "src/}, which
// is not JSON, and the reply yields nothing. A later valid object does not rescue an invalid first
// span either.
TEST(Parse, ParseScopesResponse) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<core::ScopeMap> expected;
  };
  const Case cases[] = {
      {"inside prose", "Sure! {\"core\": [\"src/\"]} Hope this helps.", core::ScopeMap{{"core", {"src/"}}}},
      {"inside a fenced block", "```json\n{\n  \"api\": [\"api/\", \"proto/\"],\n  \"docs\": \"docs/\"\n}\n```",
       core::ScopeMap{{"api", {"api/", "proto/"}}, {"docs", {"docs/"}}}},
      {"only the first of two objects", "{\"a\": [\"x\"]}\n{\"b\": [\"y\"]}", core::ScopeMap{{"a", {"x"}}}},
      {"stray closing brace first", "} {\"a\": \"x\"}", core::ScopeMap{{"a", {"x"}}}},
      {"nested object member left out", "{\"a\": {\"b\": [\"c\"]}, \"d\": [\"e\"]}", core::ScopeMap{{"d", {"e"}}}},
      {"empty array kept", "{\"a\": []}", core::ScopeMap{{"a", {}}}},
      {"no braces", "I cannot help with that.", std::nullopt},
      {"brace inside a string", "{\"core\": [\"src/}\"]}", std::nullopt},
      {"first span invalid, later one valid", "{not json} {\"a\": [\"x\"]}", std::nullopt},
      {"unbalanced", "{\"a\": [\"x\"]", std::nullopt},
      {"only a number member", "{\"a\": 1}", std::nullopt},
      {"empty object", "{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseScopesResponse(c.reply), c.expected) << c.name;
}

// Blank elements vanish from a list, but a lone text value becomes a one-element list even when
// blank. Scalars inside a list turn into text: 3.0 gives "3", and 18446744073709551615, the
// largest unsigned 64-bit value, must keep all its digits.
TEST(Parse, CoerceScopeMap) {
  struct Case {
    const char* name;
    json loose;
    std::optional<core::ScopeMap> expected;
  };
  const Case cases[] = {
      {"blank elements dropped, others untrimmed", json::parse(R"({"core": [" ", "", "src/ ", "\t"]})"),
       core::ScopeMap{{"core", {"src/ "}}}},
      {"empty text value", json::parse(R"({"docs": ""})"), core::ScopeMap{{"docs", {""}}}},
      {"blank text value", json::parse(R"({"docs": "  "})"), core::ScopeMap{{"docs", {"  "}}}},
      {"scalars in a list", json::parse(R"({"n": [3, 2.5, 3.0, -7, 18446744073709551615, 1e300, true, false]})"),
       core::ScopeMap{{"n", {"3", "2.5", "3", "-7", "18446744073709551615", "1e+300", "true", "false"}}}},
      {"non-list values left out", json::parse(R"({"a": 1, "b": true, "c": null, "d": {"x": ["y"]}, "e": ["k"]})"),
       core::ScopeMap{{"e", {"k"}}}},
      {"nothing survives", json::parse(R"({"a": 1, "b": false, "c": null})"), std::nullopt},
      {"empty object", json::object(), std::nullopt},
      {"null", json(), std::nullopt},
      {"array", json::parse(R"([["a"]])"), std::nullopt},
      {"text", json("core"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CoerceScopeMap(c.loose), c.expected) << c.name;
}

// A bad name drops its whole member and counts once, without counting its prefixes. A bad text
// value leaves its name behind with an empty list. The check works on characters, not bytes: C2 9B
// is a control character and goes, while C2 A0 stays.
TEST(Parse, CoerceScopeMapLeavesOutControlCharactersAndCountsThem) {
  struct Case {
    const char* name;
    json loose;
    std::optional<core::ScopeMap> expected;
    std::size_t names;
    std::size_t prefixes;
  };
  // nlohmann reads a list of pairs that each start with a string as an object, while {"x/"} stays
  // a one-element array. The NUL case needs the explicit length 2, or the string would end before
  // it.
  const Case cases[] = {
      {"escape in a name", json{{"a\x1b]0;t\x07", {"x/"}}, {"b", {"y/"}}}, core::ScopeMap{{"b", {"y/"}}}, 1, 0},
      {"prefixes with CR, tab, NUL and C1", json{{"a", {"ok/", "x\r", "y\t", std::string("z\0", 2), "q\xc2\x9b"}}},
       core::ScopeMap{{"a", {"ok/"}}}, 0, 4},
      {"text value with an escape", json{{"a", "src\x1b[2J"}}, core::ScopeMap{{"a", {}}}, 0, 1},
      {"everything dropped", json{{"\n", {"x/"}}, {"\x7f", "y/"}}, std::nullopt, 2, 0},
      {"non-list value with a bad name is simply left out", json{{"\x1b", 1}, {"a", {"x/"}}},
       core::ScopeMap{{"a", {"x/"}}}, 0, 0},
      {"no-break space is text", json{{"a\xc2\xa0", {"b\xc2\xa0"}}}, core::ScopeMap{{"a\xc2\xa0", {"b\xc2\xa0"}}}, 0,
       0},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so counts from the case before cannot leak in.
    DroppedEntries dropped;
    EXPECT_EQ(CoerceScopeMap(c.loose, &dropped), c.expected) << c.name;
    EXPECT_EQ(dropped.names, c.names) << c.name;
    EXPECT_EQ(dropped.prefixes, c.prefixes) << c.name;
  }
}

TEST(Parse, ParseScopesResponseCountsWhatItDropped) {
  DroppedEntries dropped;
  const auto got = ParseScopesResponse(R"({"core": ["src/", "a\u001b[2J"], "x\u0007": ["y"]})", &dropped);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(got, (core::ScopeMap{{"core", {"src/"}}}));
  EXPECT_EQ(dropped.names, 1U);
  EXPECT_EQ(dropped.prefixes, 1U);
}

// Builds an object nesting arrays + 1 levels deep: nested(2) is {"a": [["x"]]}.
std::string nested(std::size_t arrays) {
  return "{\"a\": " + std::string(arrays, '[') + "\"x\"" + std::string(arrays, ']') + "}";
}

TEST(Parse, DeepNestingIsUnparseableNotACrash) {
  // The object itself is one level: 63 arrays inside it make 64.
  EXPECT_TRUE(ParseScopesResponse(nested(63)).has_value());
  EXPECT_FALSE(ParseScopesResponse(nested(64)).has_value());
  EXPECT_FALSE(ParseScopesResponse(nested(200000)).has_value());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ParseScopesResponse("{\"a\": [\"" + std::string(1000, '[') + "\\\"\"]}").has_value());
}

TEST(Parse, NestsDeeperThan) {
  struct Case {
    std::string json;
    std::size_t limit;
    bool expected;
  };
  // The limit itself is allowed: "[[]]" reaches 2, which exceeds 1 but not 2. Quoted brackets are
  // skipped, even after an escaped quote or in an unclosed string. In "][[" the stray closer must
  // not lower the depth below zero, or the two openers would only reach 1.
  const Case cases[] = {
      {"{}", 1, false},         {"{}", 0, true},           {"[[]]", 1, true}, {"[[]]", 2, false},
      {R"(["[[["])", 1, false}, {R"(["\"[["])", 1, false}, {"][[", 1, true},  {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(NestsDeeperThan(c.json, c.limit), c.expected) << c.json;
}

// Pins only that null, arrays and objects in a list each keep an entry with some visible text; the
// exact wording is left open.
TEST(Parse, CoerceScopeMapGivesNestedListValuesSomeText) {
  const auto got = CoerceScopeMap(json::parse(R"({"x": [null, [1, "a"], {"k": "v"}, {}]})"));
  ASSERT_TRUE(got.has_value());
  const auto& prefixes = got->at("x");
  ASSERT_EQ(prefixes.size(), 4U);
  for (const auto& prefix : prefixes) EXPECT_NE(prefix.find_first_not_of(" \t\n\r"), std::string::npos) << prefix;
}

}  // namespace
}  // namespace korvel::ai
