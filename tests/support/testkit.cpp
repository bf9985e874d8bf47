/*
 * Runs programs with a fully controlled environment and builds throwaway git worlds on top of
 * that. runProcess does the work: sh, Sandbox::git and Sandbox::run only put together its
 * arguments, and it returns once both output pipes have ended and the child is reaped. A Sandbox
 * keeps all its paths inside its TempDir, so they go away together, or stay together when the test
 * failed.
 */
#include "tests/support/testkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // Outside a running test there is no current test info, and the folder is then removed.
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr && ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept temp folder of failed test: %s\n", path_.c_str());
    return;
  }
  // Read-only git objects and odd modes must not stop the clean-up.
  sh("chmod -R u+rwx . 2>/dev/null", path_, {{"PATH", "/usr/bin:/bin"}});
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// posix_spawnp searches the caller's PATH; look the program up on the child's.
std::string resolve(const std::string& program, const Env& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  // Without a PATH nothing is searched, and the bare name goes on to posix_spawn.
  std::stringstream dirs(it == env.end() ? "" : it->second);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

ProcResult runProcess(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                      const std::string& input) {
  ProcResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  // The copies made by dup2 lose O_CLOEXEC, so the child keeps just its three streams. Were it to
  // inherit the write end of its own stdin, it would never see the end of its input.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Takes effect in the child; the test's own working directory stays as it is.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envStrings is complete before pointers into it are taken, since growing it could move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // A session of its own: no controlling terminal, so a question can never reach
  // the developer's terminal and always counts as declined.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  const std::string program = resolve(argv.at(0), env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's copies of the child's ends are closed by now. With the write ends still open
  // here, the reads below would never reach end of file.
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // posix_spawn returns the error number itself. status stays -1, a value no exited child gives.
    result.err = std::strerror(rc);
    return result;
  }

  std::size_t written = 0;
  int inFd = inPipe[1];
  // Closing at once lets a child that reads stdin see the end of input straight away.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  // One loop serves all three pipes. Writing the whole input first could deadlock: the child
  // blocks on a full output pipe while we block on its full stdin. For the same reason the input
  // end is non-blocking.
  while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
    pollfd p[3];
    // Maps a poll slot to its stream: 0 stdout, 1 stderr, 2 stdin. Closed streams get no slot, so
    // once stdout has ended, slot 0 holds stderr and which[0] is 1.
    int which[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (inFd >= 0) {
      p[n] = {inFd, POLLOUT, 0};
      which[n++] = 2;
    }
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event counts, not only the requested ones: a hang-up arrives as POLLHUP, and the read
      // that follows returns 0 and closes the stream.
      if (p[k].revents == 0) continue;
      if (which[k] == 2) {
        const ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // reader gone
        // Reached when all input is written or when writing was given up; closing tells the child
        // that no more will come.
        if (written == input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fds[which[k]], buf, sizeof buf);
      if (r > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  int status = 0;
  // Waiting comes after the pipes are read to their end, so the child cannot be stuck on a full
  // pipe here.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Ended by SIGTERM (15) gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcResult sh(const std::string& script, const std::string& cwd, const Env& env) {
  return runProcess({"/bin/sh", "-c", script}, env, cwd);
}

std::string binaryPath() { return KORVEL_BINARY; }

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // If the file could not be opened, nothing is inserted and the result is "".
  s << in.rdbuf();
  return s.str();
}

Sandbox::Sandbox() {
  fs::create_directories(home());
  fs::create_directories(repo());
  writeFile(home() + "/.gitconfig",
            "[user]\n\tname = Test User\n\temail = test@example.com\n"
            "[init]\n\tdefaultBranch = main\n"
            "[commit]\n\tgpgsign = false\n"
            "[advice]\n\tdetachedHead = false\n");
  // Needs the folders and .gitconfig from above: git reads init.defaultBranch from there, and that
  // names the branch main.
  git({"init", "-q"});
}

Env Sandbox::env() const {
  const char* path = std::getenv("PATH");
  Env env{{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", home()},
          {"XDG_DATA_HOME", dataHome()},
          {"TERM", "dumb"},
          {"LANG", "C.UTF-8"},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
  // Merged last, so an extra variable also replaces a default such as HOME or TERM.
  for (const auto& [k, v] : extra_) env[k] = v;
  return env;
}

std::string Sandbox::git(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = runProcess(argv, env(), cwd.empty() ? repo() : cwd);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the output
  // is returned after a failure too.
  EXPECT_EQ(r.status, 0) << "git" << joined << "\n" << r.err;
  return r.out;
}

void Sandbox::write(const std::string& relative, const std::string& content) {
  writeFile(repo() + "/" + relative, content);
}

// With nothing to commit git exits non-zero, which fails the test through git().
void Sandbox::commitAll(const std::string& message) {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

void Sandbox::addOrigin() {
  // Run from root(), so the bare repository lies beside the work tree. Nothing is pushed, so
  // origin starts out empty.
  git({"init", "-q", "--bare", tmp_ / "origin.git"}, root());
  git({"remote", "add", "origin", tmp_ / "origin.git"});
}

// Unlike git(), a non-zero status does not fail the test; judging the result is left to the
// caller.
ProcResult Sandbox::run(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, env(), cwd.empty() ? repo() : cwd, input);
}

}  // namespace korvel::testing
