#include "internal/core/scope_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::core {
namespace {

// Nested prefixes, as a scope generator writes them.
const ScopeMap kNested = {
    {"ccache", {"src/ccache/"}},
    {"core", {"src/ccache/core/"}},
    {"storage", {"src/ccache/storage/", "doc/storage"}},
    {"util", {"src/ccache/util/"}},
    {"Alpha", {"lib/"}},
    {"beta", {"lib/"}},
    {"docs", {"doc/"}},
};

TEST(ScopeMap, TheLongestMatchingPrefixOwnsAFile) {
  const struct {
    const char* path;
    const char* owner;
  } cases[] = {
      {"src/ccache/main.cpp", "ccache"},
      {"src/ccache/core/a.cpp", "core"},
      {"src/ccache/storage/local/x.cpp", "storage"},
      {"src/ccache/utility.cpp", "ccache"},  // "util/" needs its slash
      {"doc/storage.md", "storage"},         // a prefix need not end at a folder
      {"doc/intro.md", "docs"},
      {"lib/x.c", "Alpha"},  // equal lengths: the first name in byte order
      {"src2/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OwningScope(kNested, c.path), c.owner) << c.path;
}

TEST(ScopeMap, FilesOwnedByKeepsOrderAndLeavesOtherOwnersOut) {
  const std::vector<std::string> files = {"src/ccache/z.cpp", "src/ccache/core/a.cpp", "src/ccache/a.cpp", "x"};
  EXPECT_EQ(FilesOwnedBy(kNested, "ccache", files), (std::vector<std::string>{"src/ccache/z.cpp", "src/ccache/a.cpp"}));
  EXPECT_EQ(FilesOwnedBy(kNested, "core", files), (std::vector<std::string>{"src/ccache/core/a.cpp"}));
  EXPECT_TRUE(FilesOwnedBy(kNested, "util", files).empty());
}

TEST(ScopeMap, ScopeHoldingAllIsTheMostSpecificThatHoldsEveryPath) {
  const struct {
    std::vector<std::string> paths;
    const char* scope;
  } cases[] = {
      {{"src/ccache/core/a.cpp", "src/ccache/core/b.cpp"}, "core"},
      {{"src/ccache/core/a.cpp", "src/ccache/util/b.cpp"}, "ccache"},
      {{"src/ccache/core/a.cpp", "README.md"}, ""},
      {{"lib/a.c"}, "Alpha"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeHoldingAll(kNested, c.paths), c.scope) << c.paths.size();
}

}  // namespace
}  // namespace korvel::core
