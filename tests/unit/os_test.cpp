// The shared OS and text helpers: the bounded reader's refusals, the output
// pump's failures, and the byte-level text functions.

#include "internal/core/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/process.hpp"
#include "internal/core/text.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::core {
namespace {

using korvel::testing::TempDir;
using korvel::testing::writeFile;

TEST(ReadFileBounded, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  TempDir dir;
  writeFile(dir / "small", std::string("a\0b", 3));
  writeFile(dir / "exact", std::string(16, 'x'));
  writeFile(dir / "over", std::string(17, 'x'));
  writeFile(dir / "empty", "");
  ASSERT_EQ(::symlink((dir / "small").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: opening it blocking would hang
  ::mkdir((dir / "folder").c_str(), 0700);

  struct Case {
    std::string name;
    std::string content;  // when it is read
    std::string error;    // the error's text after the path, "" when it is read
  };
  const std::vector<Case> cases = {
      {"small", std::string("a\0b", 3), ""},
      {"exact", std::string(16, 'x'), ""},
      {"empty", "", ""},
      {"over", "", ": larger than 16 bytes"},
      {"link", "", ": is a symbolic link"},
      {"zero", "", ": is a symbolic link"},
      {"dangling", "", ": is a symbolic link"},
      {"fifo", "", ": not a regular file"},
      {"folder", "", ": not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    auto read = ReadFileBounded(path, 16);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, c.content) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message(), path + c.error) << c.name;
      EXPECT_FALSE(read.error().Is(ErrNoSuchFile)) << c.name;
    }
  }
  EXPECT_FALSE(ReadFileBounded("/dev/zero", 16)) << "a device is not a regular file";
}

TEST(ReadFileBounded, AMissingFileIsRecognisable) {
  TempDir dir;
  auto missing = ReadFileBounded(dir / "absent", 16);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchFile));
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "absent") + ": No such file or directory");
  // A missing folder on the way is as absent as a missing file.
  EXPECT_TRUE(ReadFileBounded(dir / "absent/inner", 16).error().Is(ErrNoSuchFile));
}

TEST(Pump, AFailedReadIsAnErrorNotAShortCapture) {
  TempDir dir;
  // A directory is always "readable" to poll, and read() on it fails: a stand-in
  // for an output pipe that breaks mid-way.
  for (const bool onStderr : {false, true}) {
    Fd in;
    Fd broken(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(broken.valid());
    Fd none;
    std::string captured;
    std::string errors;
    auto pumped = onStderr ? Pump(in, nullptr, none, captured, broken, &errors)
                           : Pump(in, nullptr, broken, captured, none, nullptr);
    ASSERT_FALSE(pumped) << "stderr: " << onStderr;
    EXPECT_EQ(pumped.error().message(), "reading the output: Is a directory");
    EXPECT_FALSE(broken.valid()) << "closed on the way out";
  }
}

TEST(Text, HexCaseFoldingAndByteOrder) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(Hex(bytes, sizeof bytes, HexCase::kUpper), "000FA0FF");
  EXPECT_EQ(Hex(bytes, 0), "");

  EXPECT_TRUE(EqualsIgnoringCase("Scopes", "sCOPES"));
  EXPECT_FALSE(EqualsIgnoringCase("scopes", "scope"));
  EXPECT_FALSE(EqualsIgnoringCase("\xc3\x84", "\xc3\xa4")) << "only ASCII letters fold";
  EXPECT_FALSE(EqualsIgnoringCase("@", "`")) << "0x40 and 0x60 are not a case pair";
  EXPECT_EQ(AsciiLower("HTTPS://\xc3\x84Z@["), "https://\xc3\x84z@[");

  // Upper before lower, and bytes above 0x7f after everything ASCII, whatever char's signedness.
  EXPECT_TRUE(ByteLess("Zed", "api"));
  EXPECT_TRUE(ByteLess("zzz", "\xc3\xa9"));
  EXPECT_TRUE(ByteLess("ab", "abc"));
  EXPECT_FALSE(ByteLess("abc", "abc"));
}

}  // namespace
}  // namespace korvel::core
