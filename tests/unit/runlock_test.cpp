#include "internal/gitx/runlock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/testkit.hpp"

namespace korvel::gitx {
namespace {

using korvel::testing::readFile;
using korvel::testing::TempDir;
using korvel::testing::writeFile;

TEST(RunLock, HeldLockRefusesNamingTheHolderAndIsGoneAfterwards) {
  TempDir dir;
  const std::string path = dir / RunLock::kFileName;
  {
    auto held = RunLock::TakeFile(path);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
    // flock belongs to the open file: a second open in the same process conflicts like another run.
    auto second = RunLock::TakeFile(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "Another gh-korvel run (process " + std::to_string(::getpid()) + ") is working in this repository");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = RunLock::TakeFile(path);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(RunLock, StaleFileOfAKilledRunIsTakenOver) {
  TempDir dir;
  const std::string path = dir / RunLock::kFileName;
  writeFile(path, "999999999\n");  // no lock on it: its run is gone
  auto held = RunLock::TakeFile(path);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace korvel::gitx
