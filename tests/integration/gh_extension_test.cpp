// The installed GitHub CLI runs the built binary when the user types "gh korvel".

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

TEST(GhExtension, RealGhRunsTheBinaryAsKorvel) {
  ASSERT_TRUE(fs::exists("/usr/bin/gh")) << "the gh package is not installed (scripts/deps.sh installs it)";
  TempDir tmp;
  const std::string data = tmp / "data";
  const std::string extension = data + "/gh/extensions/gh-korvel";
  fs::create_directories(extension);
  fs::create_symlink(binaryPath(), extension + "/gh-korvel");
  fs::create_directories(tmp / "home");

  const char* path = std::getenv("PATH");
  const Env env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", tmp / "home"},         {"XDG_DATA_HOME", data},
                   {"GH_CONFIG_DIR", tmp / "gh-config"},    {"GH_NO_UPDATE_NOTIFIER", "1"}, {"TERM", "dumb"}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // db-path shows that the arguments and the environment reach the binary too.
  const std::vector<Case> cases = {
      {{"gh", "korvel", "version"}, "gh-korvel v3.0.0\n"},
      {{"gh", "korvel", "db-path"}, data + "/gh-korvel/gh-korvel.sqlite\n"},
  };
  for (const Case& c : cases) {
    const ProcResult r = runProcess(c.args, env, tmp.path());
    EXPECT_EQ(r.status, 0) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

}  // namespace
}  // namespace korvel::testing
