/*
 * Checks AbsoluteGitPath, which turns the path in a git environment variable into an absolute one
 * for a given starting directory. The variable's name matters as much as its value: a:b is one
 * path for GIT_OBJECT_DIRECTORY, while GIT_ALTERNATE_OBJECT_DIRECTORIES is split at its unquoted
 * colons.
 */
#include "internal/gitx/env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::gitx {
namespace {

TEST(GitEnvironment, RelativePathsBecomeAbsoluteAgainstTheStartingDirectory) {
  struct Case {
    const char* name;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"GIT_DIR", "../.git", "/w/src/../.git"},
      {"GIT_WORK_TREE", "..", "/w/src/.."},
      {"GIT_INDEX_FILE", "idx", "/w/src/idx"},
      {"GIT_DIR", "/abs/.git", "/abs/.git"},
      {"GIT_COMMON_DIR", "./common", "/w/src/./common"},
      {"GIT_OBJECT_DIRECTORY", "a:b", "/w/src/a:b"},  // one path, colon and all
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "objs:/abs/objs:../more", "/w/src/objs:/abs/objs:/w/src/../more"},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "objs:\"quoted:path\":rest", "/w/src/objs:\"quoted:path\":rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(AbsoluteGitPath(c.name, c.value, "/w/src"), c.expected);
  }
  // The root already ends in a slash, so the join must not give "//x".
  EXPECT_EQ(AbsoluteGitPath("GIT_DIR", "x", "/"), "/x");
}

}  // namespace
}  // namespace korvel::gitx
