// Scope name order and the archive step of the legacy migration.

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
