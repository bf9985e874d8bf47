// Scope replies, server error texts and pull statuses are outside text: what
// holds control characters is left out or shown quoted, never obeyed, and a
// reply nested too deep is unparseable rather than a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/scopes_kit.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

using Lines = std::vector<std::string>;
using Scopes = std::map<std::string, std::vector<std::string>>;

// The fake server's address is in the environment before a test can start the binary, so its
// requests go to the queued replies. The one committed file gives the prefix src/api something to
// match.
struct Repo {
  Sandbox box;
  FakeOllama fake;

  Repo() {
    box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
    box.write("src/api/server.go", "package api\n");
    box.commitAll("initial");
  }
  // Git ends the path with a line feed. readStoredRepo looks the path up by equality, so a line
  // feed left on it would match no row.
  std::string root() {
    std::string top = box.git({"rev-parse", "--show-toplevel"});
    while (!top.empty() && top.back() == '\n') top.pop_back();
    return top;
  }
};

bool hasLine(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Searches the raw streams, because plainLines strips CSI sequences and would hide exactly what
// must not be there.
void expectNoEscape(const ProcResult& r) {
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST(ScopesOutsideText, NamesAndPrefixesWithControlsAreLeftOutWithANote) {
  Repo repo;
  repo.fake.queueGenerate(GenerateReply::text("{\"api\": [\"src/api\"]}"));
  ASSERT_EQ(repo.box.run({"--auto", "init"}).status, 0);
  repo.fake.queueGenerate(
      GenerateReply::text("{\"api\": [\"src/api\", \"x\\u001b[2J\"], \"evil\\u001b]0;T\\u0007\": [\"src\"]}"));

  const ProcResult r = repo.box.run({"--auto", "refresh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectNoEscape(r);
  const Lines lines = plainLines(r.out);
  EXPECT_TRUE(hasLine(lines, "  Left out 1 scope name(s) and 1 path prefix(es) holding control characters")) << r.out;
  // Comparing the whole map also shows that the dropped scope left no empty row, since
  // readStoredRepo lists scopes without prefixes too.
  EXPECT_EQ(readStoredRepo(repo.box, repo.root()).scopes, (Scopes{{"api", {"src/api"}}}));
}

TEST(ScopesOutsideText, AReplyNestedTooDeepIsUnparseable) {
  Repo repo;
  // Enough levels to exhaust the stack of a parser that recurses once per bracket. The test wants
  // an ordinary exit with status 1 and a message.
  const std::size_t depth = 200000;
  repo.fake.queueGenerate(GenerateReply::text("{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}"));
  const ProcResult r = repo.box.run({"--auto", "init"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(hasLine(plainLines(r.out), "Could not parse scopes from Ollama's response")) << r.out;
}

TEST(ScopesOutsideText, ServerTextsAreShownQuoted) {
  {
    SCOPED_TRACE("error text");
    Repo repo;
    // In the quoted form ESC becomes the four characters \033 and BEL becomes \a.
    repo.fake.queueGenerate(GenerateReply::failure(500, "runner died\x1b]0;TITLE\x07"));
    const ProcResult r = repo.box.run({"--auto", "init"});
    EXPECT_EQ(r.status, 1);
    expectNoEscape(r);
    EXPECT_TRUE(hasLine(plainLines(r.out), "Ollama failed: \"ollama: runner died\\033]0;TITLE\\a\"")) << r.out;
  }
  {
    SCOPED_TRACE("pull status");
    Repo repo;
    // With no model listed, init has to pull one first, which brings the status text onto the
    // screen.
    repo.fake.setModels({});
    repo.fake.setPull(PullReply::stream({{{"status", "pulling \x1b[2Jmanifest"}}, {{"status", "success"}}}));
    repo.fake.queueGenerate(GenerateReply::text("{\"api\": [\"src/api\"]}"));
    const ProcResult r = repo.box.run({"--auto", "init"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectNoEscape(r);
    EXPECT_TRUE(hasLine(plainLines(r.out), "  \"pulling \\033[2Jmanifest\"")) << r.out;
  }
}

}  // namespace
}  // namespace korvel::testing
