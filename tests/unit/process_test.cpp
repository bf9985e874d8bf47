/*
 * Runs real child processes through core::Run and checks what comes back: the captured stdout, the
 * collected stderr, or an error whose message says how the child ended. The options hold a Mode,
 * then a pointer to the input, then a pointer to a string that receives stderr; environment
 * overrides follow as a separate argument. Several tests change state of the whole test process,
 * such as variables, descriptors, the signal mask or a timer, and put it back before an ASSERT on
 * the outcome can return early. The lookup done by OnSearchPath is covered here too.
 */
#include "internal/core/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace korvel::core {
namespace {

using korvel::testing::readFile;
using korvel::testing::TempDir;
using korvel::testing::writeFile;

TEST(ProcessRun, CapturesStdoutBytesExactlyAndDropsStderr) {
  auto out = core::Run({"sh", "-c", "printf 'a\\0b\\n'; echo noise >&2"});
  ASSERT_TRUE(out) << out.error().message();
  // The explicit length is needed because a string built from the bare literal would stop at the
  // NUL. The child's printf turns \0 into that byte, so four bytes are expected.
  EXPECT_EQ(*out, std::string("a\0b\n", 4));
}

TEST(ProcessRun, PassesArgumentsWithoutAShell) {
  // printf reuses its format for each further argument and puts a bar after it, which makes the
  // borders visible. The five arguments give five bars: the blank does not split `a b`, the shell
  // characters stay literal, and the empty last argument still counts.
  auto out = core::Run({"printf", "%s|", "a b", "$HOME", "*", "`id`", ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a b|$HOME|*|`id`||");
}

TEST(ProcessRun, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    Mode mode;
    std::string error;  // "" for success
  };
  // The shell signals itself through $$, so the direct child dies by the signal. Exit 128 must
  // stay an exit status, although shells use numbers above 128 to report a death by signal.
  const std::vector<Case> cases = {
      {"exit 0", Mode::kCaptured, ""},
      {"exit 1", Mode::kCaptured, "exit status 1"},
      {"exit 3", Mode::kStatusOnly, "exit status 3"},
      {"exit 128", Mode::kPassthrough, "exit status 128"},
      {"kill -TERM $$", Mode::kCaptured, "killed by signal 15"},
      {"kill -KILL $$", Mode::kStatusOnly, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    auto out = core::Run({"sh", "-c", c.script}, {c.mode, nullptr});
    if (c.error.empty()) {
      EXPECT_TRUE(out) << c.script << ": " << out.error().message();
    } else {
      // Stops here on an unexpected success, since the next line reads error(), which a successful
      // result does not hold.
      ASSERT_FALSE(out) << c.script;
      EXPECT_EQ(out.error().message(), c.error) << c.script;
    }
  }
}

// stderr is kept only when the caller asks for it, and apart from stdout;
// a child that floods both pipes must not hang the runner either.
TEST(ProcessRun, CollectsStderrWhenAskedWithoutMixingItIntoStdout) {
  struct Case {
    const char* script;
    Mode mode;
    bool ok;
    std::string out;
    std::string errors;
  };
  // 300 KiB is well past the 64 KiB a Linux pipe holds by default. The child floods stderr before
  // it writes any stdout, so a runner that read stdout to its end first would block for good.
  const std::string flood(300 * 1024, 'e');
  const std::vector<Case> cases = {
      {"echo out; echo 'fatal: no' >&2; exit 128", Mode::kStatusOnly, false, "", "fatal: no\n"},
      {"echo out; echo warn >&2", Mode::kCaptured, true, "out\n", "warn\n"},
      {"echo out", Mode::kCaptured, true, "out\n", ""},
      {"head -c 307200 /dev/zero | tr '\\0' e >&2; head -c 307200 /dev/zero | tr '\\0' o", Mode::kCaptured, true,
       std::string(300 * 1024, 'o'), flood},
  };
  for (const auto& c : cases) {
    // Starts out non-empty to show that Run replaces old content: the case that writes nothing to
    // stderr expects an empty string.
    std::string errors = "left over from before";
    auto out = core::Run({"/bin/sh", "-c", c.script}, {c.mode, nullptr, &errors});
    EXPECT_EQ(out.has_value(), c.ok) << c.script;
    if (out) {
      EXPECT_EQ(*out, c.out) << c.script;
    }
    // Checked for failed runs too: with exit 128 the caller gets an error as the result and still
    // needs the stderr text.
    EXPECT_EQ(errors, c.errors) << c.script;
  }
}

TEST(ProcessRun, GivesTheErrnoTextWhenTheProgramCannotStart) {
  TempDir dir;
  // This file exists without execute permission, so starting it fails with EACCES, where the two
  // missing programs give ENOENT.
  writeFile(dir / "plain", "not a program\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"korvel-no-such-program", "No such file or directory"},
      {dir / "missing", "No such file or directory"},
      {dir / "plain", "Permission denied"},
  };
  for (const auto& [program, error] : cases) {
    for (Mode mode : {Mode::kCaptured, Mode::kPassthrough, Mode::kStatusOnly}) {
      auto out = core::Run({program}, {mode, nullptr});
      ASSERT_FALSE(out) << program;
      EXPECT_EQ(out.error().message(), error) << program;
    }
  }
}

TEST(ProcessRun, ChildrenNeverSeeTheApiKey) {
  ::setenv("GH_KORVEL_API_KEY", "sk-child-secret", 1);
  ::setenv("GH_KORVEL_API_KEY_NOTE", "kept", 1);
  auto plain = core::Run({"env"});
  // Passing overrides must not bring the key back, so the same checks run on a child with them and
  // on one without.
  auto overridden = core::Run({"env"}, {}, {"EXTRA=1"});
  ::unsetenv("GH_KORVEL_API_KEY");
  ::unsetenv("GH_KORVEL_API_KEY_NOTE");
  for (const auto* out : {&plain, &overridden}) {
    ASSERT_TRUE(*out) << out->error().message();
    EXPECT_EQ((*out)->find("sk-child-secret"), std::string::npos) << **out;
    // Only that variable: one that merely starts like it is passed on.
    EXPECT_NE((*out)->find("GH_KORVEL_API_KEY_NOTE=kept"), std::string::npos) << **out;
  }
  EXPECT_NE(overridden->find("EXTRA=1"), std::string::npos);
}

TEST(ProcessRun, StdinIsTheNullDeviceUnlessInputIsGiven) {
  // /proc/self/fd/0 is a link to whatever the child's stdin was opened on, so readlink prints that
  // path.
  auto linked = core::Run({"readlink", "/proc/self/fd/0"});
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked, "/dev/null\n");

  const std::string input = "line one\nline two";
  auto echoed = core::Run({"cat"}, {Mode::kCaptured, &input});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, input);

  // An empty input is a valid pointer to no bytes: cat must see end of file at once instead of
  // waiting.
  const std::string empty;
  auto none = core::Run({"cat"}, {Mode::kCaptured, &empty});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
}

// Both directions at once, each far beyond a pipe's buffer: a runner that
// writes all input before reading any output hangs here.
TEST(ProcessRun, LargeInputAndLargeOutputDoNotDeadlock) {
  std::string paths;
  // Gives 100000 lines of 21 to 25 bytes, 2488890 bytes in all.
  for (int i = 0; i < 100000; ++i) paths += "src/module" + std::to_string(i) + "/file.cpp\n";
  std::string bulk(24u << 20, 'x');
  // Puts a letter at the start of each 4096-byte block: block 0 gets a, block 1 gets b, block 26
  // gets a again. A block swapped with its neighbour then changes the content, which a plain run
  // of x would hide.
  for (std::size_t i = 0; i < bulk.size(); i += 4096) bulk[i] = static_cast<char>('a' + (i / 4096) % 26);

  for (const std::string* input : {&paths, &bulk}) {
    auto out = core::Run({"cat"}, {Mode::kCaptured, input});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), input->size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes long, on a
    // mismatch.
    EXPECT_TRUE(*out == *input);
  }
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotKillUs) {
  // 8 MiB cannot fit into the pipe, so input is still unwritten when the child exits. Writing to a
  // pipe without a reader raises SIGPIPE, whose default action would end the test process.
  const std::string input(8u << 20, 'y');
  auto ok = core::Run({"true"}, {Mode::kStatusOnly, &input});
  EXPECT_TRUE(ok) << ok.error().message();
  auto failed = core::Run({"sh", "-c", "head -c 10 >/dev/null; exit 4"}, {Mode::kCaptured, &input});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 4");
}

// Points our own stdout and stderr at a file while `body` runs.
template <class Body>
std::string withOutputTo(const std::string& path, Body body) {
  // Text still buffered would otherwise be written after the switch and end up in the file.
  fflush(stdout);
  fflush(stderr);
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  // Both streams are pointed at this one open file and share its offset, so lines from either are
  // appended and do not overwrite each other.
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, STDOUT_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  body();
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  return readFile(path);
}

TEST(ProcessRun, ModesDecideWhereTheChildWrites) {
  TempDir dir;
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2"};
  struct Case {
    Mode mode;
    std::string result;
    std::string terminal;
  };
  const std::vector<Case> cases = {
      {Mode::kCaptured, "out\n", ""},
      {Mode::kPassthrough, "", "out\nerr\n"},
      {Mode::kStatusOnly, "", ""},
  };
  for (const auto& c : cases) {
    // Run's result leaves the lambda through this variable, because withOutputTo returns the text
    // of the file.
    Result<std::string> out = std::string();
    const std::string terminal = withOutputTo(dir / "terminal", [&] { out = core::Run(argv, {c.mode, nullptr}); });
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.result);
    EXPECT_EQ(terminal, c.terminal);
  }
}

// A signal handler without SA_RESTART makes poll and waitpid fail with EINTR.
TEST(ProcessRun, SurvivesInterruptingSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  // An empty handler is enough, but there must be one: the default action of SIGALRM ends the
  // process, and an ignored signal interrupts no call.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  // First alarm after 5000 microseconds, then one every 5 ms, so a child that sleeps 0.2 s spans
  // about 40 of them.
  itimerval timer{{0, 5000}, {0, 5000}};
  ::setitimer(ITIMER_REAL, &timer, nullptr);

  auto captured = core::Run({"sh", "-c", "sleep 0.2; echo done"});
  auto status = core::Run({"sleep", "0.2"}, {Mode::kStatusOnly, nullptr});

  // A zero timer disarms. This comes before the old handler is restored, or a late alarm could
  // meet the default action.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(*captured, "done\n");
  EXPECT_TRUE(status) << status.error().message();
}

TEST(ProcessOnSearchPath, FindsOnlyExecutableRegularFiles) {
  TempDir dir;
  writeFile(dir / "bin/tool", "#!/bin/sh\n");
  ::chmod((dir / "bin/tool").c_str(), 0755);
  writeFile(dir / "bin/plain", "data\n");
  ::mkdir((dir / "bin/folder").c_str(), 0755);
  ::chmod((dir / "bin/folder").c_str(), 0755);

  const char* oldPath = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer from getenv.
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", ("/nonexistent::" + dir / "bin").c_str(), 1);
  // Names without a slash are looked up in PATH, which now lacks the system directories, so sh is
  // not found; names with a slash are tested as paths. The folder has execute bits and is still
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tool", true},    {"plain", false},          {"folder", false},           {"sh", false},
      {"", false},       {dir / "bin/tool", true},  {dir / "bin/folder", false}, {dir / "bin/plain", false},
      {"/bin/sh", true}, {"korvel-missing", false},
  };
  for (const auto& [program, found] : cases) EXPECT_EQ(OnSearchPath(program), found) << program;
  ::setenv("PATH", saved.c_str(), 1);
  // Found again once PATH is restored, so the answer follows the current value.
  EXPECT_TRUE(OnSearchPath("sh"));
}

TEST(ProcessRun, ChildStartsWithNoSignalBlockedOrIgnored) {
  // The signal watcher blocks these in every thread; a child must still be interruptible.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigset_t old;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // grep reads its own status. Blocked and ignored signals survive both fork and exec, so it shows
  // what the shell was started with.
  auto out = core::Run({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("SigBlk:\t0000000000000000"), std::string::npos) << *out;
  // SIGPIPE (ignored by us) is back to its default too: bit 13 of SigIgn.
  const auto ign = out->find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label is 8 characters long, so the 16 hex digits start at ign + 8. Signal n is bit n - 1
  // counted from zero: SIGPIPE is 13, which makes the tested mask 0x1000.
  const unsigned long long mask = std::stoull(out->substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << *out;
}

TEST(ProcessRun, EnvironmentOverridesReplaceOrAddVariables) {
  ::setenv("KORVEL_TEST_VAR", "outer", 1);
  auto out = core::Run({"sh", "-c", "echo \"$KORVEL_TEST_VAR|$KORVEL_TEST_NEW\""}, {},
                       {"KORVEL_TEST_VAR=inner", "KORVEL_TEST_NEW=new"});
  ::unsetenv("KORVEL_TEST_VAR");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "inner|new\n");
}

}  // namespace
}  // namespace korvel::core
