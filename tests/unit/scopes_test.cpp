// Scope name order, the scopes file the editor shows, and the archive step of the legacy migration.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/migrate.hpp"
#include "cmd/scopes.hpp"
#include "tests/integration/scopes_kit.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::cmd {
namespace {
namespace fs = std::filesystem;

TEST(SortedScopeNames, AscendingByteOrder) {
  struct Case {
    core::ScopeMap scopes;
    std::vector<std::string> expected;
  };
  // std::string compares bytes as unsigned values: 9 is 0x39, B 0x42, _ 0x5f, b 0x62 and the first
  // byte of the last name 0xc3. The empty name precedes them.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"api", {}}, {"Zeta", {"z"}}, {"core", {"c"}}}, {"Zeta", "api", "core"}},
      // '_' sits between the capitals and the small letters; bytes above 0x7f come last.
      {{{"\xc3\xa9t\xc3\xa9", {}}, {"_x", {}}, {"b", {}}, {"B", {}}, {"", {}}, {"9", {}}},
       {"", "9", "B", "_x", "b", "\xc3\xa9t\xc3\xa9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sortedScopeNames(c.scopes), c.expected);
}

TEST(ScopesToml, WrittenFormReadsBackAsTheSameMap) {
  const core::ScopeMap scopes = {{"core", {"lib/", "src/core/"}},
                                 {"a b", {"x\"y\\z/"}},
                                 {"\xc3\xa9t\xc3\xa9", {"docs/\xc3\xa9/"}},
                                 {"web-ui_2", {"web/"}}};
  const std::string text = scopesToml(scopes);
  EXPECT_EQ(text,
            "\"a b\" = [\"x\\\"y\\\\z/\"]\n"
            "core = [\"lib/\", \"src/core/\"]\n"
            "web-ui_2 = [\"web/\"]\n"
            "\"\xc3\xa9t\xc3\xa9\" = [\"docs/\xc3\xa9/\"]\n");
  bool empty = true;
  const auto parsed = parseScopesToml(text, empty);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(empty);
  EXPECT_EQ(*parsed, scopes);
}

TEST(ScopesToml, RefusesWhatTheModelsMapMayNotHoldNamingTheLine) {
  struct Case {
    const char* text;
    const char* error;  // "" when the text passes
  };
  const std::vector<Case> cases = {
      {"# a comment\ncore = [\"src/\", \"src/\", \"lib/\"]  # doubled\n", ""},
      {"\n\ncore = \"src/\"\n", "line 3: scope core needs a list of prefixes in brackets, like core = [\"src/core/\"]"},
      {"core = [\"src/\", 3]\n", "line 1: the prefixes of scope core must be quoted"},
      {"core = []\n", "line 1: scope core has no prefixes"},
      {"core = [\"  \"]\n", "line 1: scope core has a blank prefix"},
      {"\"\" = [\"x/\"]\n", "line 1: a scope needs a name"},
      {"\"a\\u001b[31m\" = [\"x/\"]\n", "line 1: the scope name \"a\\033[31m\" holds a control character"},
      {"core = [\"a\\tb/\"]\n", "line 1: a prefix of scope core holds a control character"},
      {"[core]\npaths = [\"x/\"]\n",
       "line 1: scope core needs a list of prefixes in brackets, like core = [\"src/core/\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool empty = true;
    const auto parsed = parseScopesToml(c.text, empty);
    EXPECT_FALSE(empty);
    EXPECT_EQ(parsed ? "" : parsed.error().message(), c.error);
  }
  bool empty = true;
  EXPECT_EQ(*parseScopesToml("core = [\"src/\", \"src/\", \"lib/\"]", empty),
            (core::ScopeMap{{"core", {"lib/", "src/"}}}));
  // A syntax error is TOML's own, with its line.
  const auto broken = parseScopesToml("core = [\"src/\"\n", empty);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("line ")) << broken.error().message();
  for (const char* blank : {"", "\n  \n", "# only\n  # comments\n"}) {
    EXPECT_TRUE(parseScopesToml(blank, empty));
    EXPECT_TRUE(empty) << blank;
  }
}

TEST(ArchiveMigrated, RenamesBesideTheFileWithALocalTimeStamp) {
  testing::TempDir dir;
  const std::string file = dir / "Repo.toml";
  testing::writeFile(file, "[scopes]\n");

  // The clock is read on both sides of the call, so the stamp in the name must lie between the
  // two, give or take a second.
  const std::time_t before = std::time(nullptr);
  const auto archived = archiveMigrated(file);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(archived) << archived.error().message();

  const std::string prefix = file + ".migrated.";
  ASSERT_TRUE(archived->starts_with(prefix)) << *archived;
  const auto stamp = testing::stampTime(archived->substr(prefix.size()));
  ASSERT_TRUE(stamp) << *archived;
  EXPECT_GE(*stamp, before - 1);
  EXPECT_LE(*stamp, after + 1);

  // The old name is gone and the content unchanged: a move, not a copy left beside the original.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::readFile(*archived), "[scopes]\n");
}

TEST(ArchiveMigrated, MissingFileIsAnErrorAndCreatesNothing) {
  testing::TempDir dir;
  const auto archived = archiveMigrated(dir / "scopes.json");
  ASSERT_FALSE(archived);
  // A search, since the message may carry more than the errno text.
  EXPECT_NE(archived.error().message().find("No such file or directory"), std::string::npos)
      << archived.error().message();
  // A failed rename must not leave an archive name behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvel::cmd
