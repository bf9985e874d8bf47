// `refresh`: the current and the regenerated scopes, both questions, and what
// is stored afterwards; and the automatic regeneration a commit run makes when
// .gitignore changed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/scopes_kit.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

using Lines = std::vector<std::string>;
using Scopes = std::map<std::string, std::vector<std::string>>;

// The tests pass this path to readStoredRepo to find the repository's entry, so git's trailing
// newline has to go. It is asked from git because git resolves symbolic links, and the sandbox's
// own path may be spelled differently.
std::string rootOf(Sandbox& box) {
  std::string root = box.git({"rev-parse", "--show-toplevel"});
  while (!root.empty() && root.back() == '\n') root.pop_back();
  return root;
}

// A repository configured through `init` with api and docs.
struct Configured {
  Sandbox box;
  FakeOllama fake;
  std::string root;

  // The fake's URL and the reply must be in place before `init` runs, as that run takes the reply.
  // It also leaves one /api/generate request on record, so a test that refreshes once expects a
  // count of 2. EXPECT is used because gtest's fatal assertions do not work in a constructor.
  Configured() {
    box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
    box.write(".gitignore", "build/\n");
    box.write("src/api/server.go", "package api\n");
    box.write("docs/guide.md", "# Guide\n");
    // No scope covers web, which leaves a folder that later replies can turn into a new one.
    box.write("web/index.html", "<p>hi</p>\n");
    box.commitAll("initial");
    // docs comes first here, yet kHeading lists api first: the scopes are shown by name, not in
    // the order of the reply.
    fake.queueGenerate(GenerateReply::text("{\"docs\": [\"docs\"], \"api\": [\"src/api\"]}"));
    const ProcResult init = box.run({"init"});
    EXPECT_EQ(init.status, 0) << init.out << init.err;
    root = rootOf(box);
  }
  // The request made by `init` is included, so 1 means that the command under test asked for
  // nothing.
  std::size_t generateCount() const { return fake.requests("/api/generate").size(); }
};

// What `refresh` prints before its first question. Tests copy it and append the lines of their own
// run. It fits only a store untouched since Configured() ran; the test that adds a scope by hand
// spells out its own heading.
const Lines kHeading{"Refreshing scopes for repo...", "", "Current scopes:", "  • api: src/api", "  • docs: docs", ""};

TEST(Refresh, AutoModeRegeneratesFromTheCurrentScopesAndSavesThem) {
  Configured c;
  c.box.write(".gitignore", "build/\n*.log\n");  // a pending automatic regeneration that refresh settles
  // cmd/server is not a folder of this repository, but the scope is shown and saved with it all
  // the same.
  c.fake.queueGenerate(GenerateReply::text("{\"api\": [\"src/api\", \"cmd/server\"], \"web\": [\"web\"]}"));

  const ProcResult r = c.box.run({"--auto", "refresh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Lines expected = kHeading;
  // The changes follow from stored and proposed maps, in order of scope name. api gains
  // cmd/server, and its folders are printed sorted although the reply has src/api first; docs is
  // missing from the reply, so it is removed; web is new.
  expected.insert(expected.end(), {
                                      "Analyzing repository with Ollama...",
                                      "",
                                      "✓ Generated updated scopes",
                                      "",
                                      "Changes:",
                                      "  ~ changed api: src/api → cmd/server, src/api",
                                      "  - removed docs: docs",
                                      "  + added web: web",
                                      "",
                                      "✓ Updated scopes",
                                  });
  EXPECT_EQ(plainLines(r.out), expected);

  const auto generated = c.fake.requests("/api/generate");
  // Entry 0 is the request from `init` and entry 1 the one from `refresh`. The assertion guards
  // the index below.
  ASSERT_EQ(generated.size(), 2u);
  const std::string prompt = nlohmann::json::parse(generated[1].body).value("prompt", "");
  // One search across both parts pins their order and wording: the stored scopes as indented JSON,
  // then the sorted file tree, which also lists files outside all scopes.
  EXPECT_NE(prompt.find("Existing scopes (JSON):\n"
                        "{\n  \"api\": [\n    \"src/api\"\n  ],\n  \"docs\": [\n    \"docs\"\n  ]\n}\n"
                        "\nThe repository structure may have changed (e.g. its .gitignore was edited).\n"
                        "Updated repository file tree (one repo-relative path per line):\n\n"
                        ".gitignore\ndocs/guide.md\nsrc/api/server.go\nweb/index.html\n"),
            std::string::npos)
      << prompt;

  const StoredRepo stored = readStoredRepo(c.box, c.root);
  EXPECT_EQ(stored.scopes, (Scopes{{"api", {"cmd/server", "src/api"}}, {"web", {"web"}}}));
  // The hash saved is that of the edited file, so a later commit run finds no change left to act
  // on.
  EXPECT_EQ(stored.hash, sha256Of(c.box, ".gitignore"));
}

TEST(Refresh, ShowsOnlyWhatChangesAndTheScopesAreTheModelsAgain) {
  Configured c;
  // Adding a single scope marks the whole map as set by hand, which the heading below then says.
  // The path keeps its slash as typed, unlike the folders from the model.
  ASSERT_EQ(c.box.run({"scopes", "add", "web", "web/"}).status, 0);
  ASSERT_TRUE(storedByHand(c.box, c.root));
  // Against the stored map, api is the same and is only counted, docs gains guides, and the web
  // folder moves to ui. A rename is not recognised: it shows as ui added and web removed.
  c.fake.queueGenerate(
      GenerateReply::text("{\"api\": [\"src/api\"], \"docs\": [\"docs\", \"guides\"], \"ui\": [\"web\"]}"));

  const ProcResult r = c.box.run({"--auto", "refresh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(plainLines(r.out),
            (Lines{"Refreshing scopes for repo...", "", "Current scopes (set by hand):", "  • api: src/api",
                   "  • docs: docs", "  • web: web/", "", "Analyzing repository with Ollama...", "",
                   "✓ Generated updated scopes", "", "Changes:", "  ~ changed docs: docs → docs, guides",
                   "  + added ui: web", "  - removed web: web/", "  1 unchanged", "", "✓ Updated scopes"}));
  // Saving the model's map clears the mark, and with it what holds back automatic regeneration.
  EXPECT_FALSE(storedByHand(c.box, c.root));

  // The same map again: nothing to show or ask, and nothing changes.
  c.fake.queueGenerate(
      GenerateReply::text("{\"api\": [\"src/api\"], \"docs\": [\"guides\", \"docs\"], \"ui\": [\"web\"]}"));
  // The folders of docs come in the other order this time and still count as unchanged, so the
  // comparison does not depend on their order.
  const ProcResult again = c.box.run({"--auto", "refresh"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const Lines lines = plainLines(again.out);
  // As these are the last two lines, no question and no note about updated scopes can have
  // followed them.
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"Changes:", "  None: the model proposes the scopes there are"}));
}

TEST(Refresh, DecliningTheFirstQuestionAsksNoModel) {
  Configured c;
  // The kit runs the binary without a controlling terminal, so the question answers no.
  const ProcResult r = c.box.run({"refresh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Lines expected = kHeading;
  expected.push_back(kNoTerminalWarning);
  // Declining is not an error, hence the status of 0 above.
  expected.push_back("Cancelled");
  EXPECT_EQ(plainLines(r.out), expected);
  EXPECT_EQ(c.generateCount(), 1u);
}

TEST(Refresh, DecliningTheSecondQuestionLeavesTheStoreAlone) {
  // In the prompt Ctrl+C arrives as the byte 0x03 and counts as a no: the run still prints its
  // closing line and exits with 0.
  for (const std::string key : {"n", "\x03"}) {
    SCOPED_TRACE(key == "n" ? "n" : "Ctrl+C");
    Configured c;
    const StoredRepo before = readStoredRepo(c.box, c.root);
    c.fake.queueGenerate(GenerateReply::text("{\"web\": [\"web\"]}"));
    // A real pseudo-terminal is needed here, because without one the first question answers itself
    // with no and the second is never reached.
    PtyOptions options;
    options.cwd = c.box.repo();
    options.env = c.box.env();
    // Only the sandbox's variables are passed on, so settings of the machine running the tests
    // cannot point the binary elsewhere.
    options.inheritEnv = false;
    auto pty = Pty::spawn({binaryPath(), "refresh"}, options);
    ASSERT_NE(pty, nullptr);
    ASSERT_TRUE(pty->waitFor("Refresh scopes based on current structure?")) << pty->output();
    // Enter takes the default, which is yes for this question. Each key is sent only after its
    // question has appeared, so it cannot be taken as the answer to something else.
    pty->send("\r");
    ASSERT_TRUE(pty->waitFor("Apply these changes?")) << pty->output();
    // The single key decides; no Enter follows it.
    pty->send(key);
    EXPECT_EQ(pty->waitExit(std::chrono::seconds(20)), 0) << pty->output();

    const std::string out = StripAnsi(pty->output());
    EXPECT_NE(out.find("Changes:\n  - removed api: src/api\n  - removed docs: docs\n  + added web: web\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("Changes not applied\n")) << out;
    // One request from `init` and one from `refresh`: the model was asked, and only the saving was
    // declined.
    EXPECT_EQ(c.generateCount(), 2u);
    const StoredRepo after = readStoredRepo(c.box, c.root);
    EXPECT_EQ(after.scopes, before.scopes);
    EXPECT_EQ(after.hash, before.hash);
  }
}

TEST(Refresh, FailedGenerationAbortsAndKeepsTheScopes) {
  Configured c;
  const StoredRepo before = readStoredRepo(c.box, c.root);
  // The request itself succeeds and only the text is useless. `refresh` then fails with status 1,
  // whereas a commit run given such a reply keeps its scopes and still exits with 0.
  c.fake.queueGenerate(GenerateReply::text("sorry, no JSON today"));
  const ProcResult r = c.box.run({"--auto", "refresh"});
  EXPECT_EQ(r.status, 1);
  Lines expected = kHeading;
  expected.insert(expected.end(),
                  {"Analyzing repository with Ollama...", "Could not parse scopes from Ollama's response"});
  EXPECT_EQ(plainLines(r.out), expected);
  EXPECT_EQ(readStoredRepo(c.box, c.root).scopes, before.scopes);
}

TEST(Refresh, UnconfiguredRepositoryIsRefusedBeforeTheServerIsAsked) {
  Sandbox box;
  FakeOllama fake;
  box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
  box.write("a.txt", "a\n");
  const ProcResult r = box.run({"--auto", "refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(plainLines(r.out), (Lines{"Repository not configured — run 'gh korvel init' first"}));
  // The check takes in every path, so not even a request to look for the server or its models was
  // made.
  EXPECT_TRUE(fake.requests().empty());

  // box.root() is used in place of box.repo() to start the binary outside the repository.
  const ProcResult outside = runProcess({binaryPath(), "refresh"}, box.env(), box.root());
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(plainLines(outside.out), (Lines{"Not in a git repository"}));
}

TEST(Refresh, EmptyFileTreeSendsNoRequest) {
  // Scopes come from a legacy file that git ignores, so the tree stays empty.
  Sandbox box;
  FakeOllama fake;
  box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
  // The exclude file hides .github without adding a file of its own to the tree, which a
  // .gitignore would do.
  box.write(".git/info/exclude", ".github/\n");
  box.write(".github/scopes.json", "[{\"scope\": \"api\", \"path\": \"src/api\"}]");
  // `init` takes its scopes from the legacy file, a list of scope and path pairs, so no reply is
  // queued and the last check covers this run as well.
  ASSERT_EQ(box.run({"--auto", "init"}).status, 0);

  const ProcResult r = box.run({"--auto", "refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(plainLines(r.out), (Lines{"Refreshing scopes for repo...", "", "Current scopes:", "  • api: src/api", "",
                                      "No tracked or untracked files to analyze"}));
  EXPECT_TRUE(fake.requests("/api/generate").empty());
}

// Scope prompts and commit message prompts go to the same endpoint, so they are told apart by a
// phrase of the scope prompt. If that wording changes, the count drops to 0 and the tests below
// fail.
std::size_t scopeRequests(const FakeOllama& fake) {
  std::size_t n = 0;
  for (const auto& request : fake.requests("/api/generate")) {
    if (nlohmann::json::parse(request.body).value("prompt", "").find("repository scope identifier") !=
        std::string::npos)
      ++n;
  }
  return n;
}

// The lines from the regeneration warning on, as many as `expected` holds; empty when there is no warning.
Lines regenerationLines(const std::string& out, std::size_t count) {
  const Lines lines = plainLines(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "↻ .gitignore changed — regenerating scopes with Ollama...") {
      // The end is capped at the output's length. With 10 lines, the warning at index 8 and a
      // count of 5, the result is the last 2 lines, and the comparison fails without reading past
      // the end.
      return Lines(lines.begin() + static_cast<std::ptrdiff_t>(i),
                   lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + count)));
    }
  }
  return {};
}

TEST(AutomaticRefresh, FollowsTheGitignoreHash) {
  const std::string warning = "↻ .gitignore changed — regenerating scopes with Ollama...";
  struct Case {
    const char* name;
    std::optional<std::string> gitignoreAtInit;  // nothing: no file
    std::optional<std::string> gitignoreNow;
    // Nothing is queued for the cases in which no regeneration is due.
    std::optional<GenerateReply> reply;  // the scope reply of the commit run
    Lines expected;                      // from the warning on; empty: no regeneration
    Scopes scopesAfter;
  };
  // The cases share one start: `init` stores core with src. Those that succeed end with fresh, and
  // all the others must still hold core.
  const std::vector<Case> cases = {
      {"changed and regenerated",
       "*.log\n",
       "*.log\n*.tmp\n",
       GenerateReply::text("{\"fresh\": [\"src\"]}"),
       {warning, "Analyzing repository with Ollama...", "✓ Scopes updated:", "  • fresh: src", ""},
       {{"fresh", {"src"}}}},
      {"deleted counts as a change",
       "*.log\n",
       std::nullopt,
       GenerateReply::text("{\"fresh\": [\"src\"]}"),
       {warning, "Analyzing repository with Ollama...", "✓ Scopes updated:", "  • fresh: src", ""},
       {{"fresh", {"src"}}}},
      {"changed, regeneration fails",
       "*.log\n",
       "*.tmp\n",
       GenerateReply::failure(500, "out of memory"),
       {warning, "Analyzing repository with Ollama...", "Ollama failed: ollama: out of memory",
        "  Keeping existing scopes (regeneration failed)", ""},
       {{"core", {"src"}}}},
      {"changed, unparseable reply",
       "*.log\n",
       "*.tmp\n",
       GenerateReply::text("no idea"),
       {warning, "Analyzing repository with Ollama...", "Could not parse scopes from Ollama's response",
        "  Keeping existing scopes (regeneration failed)", ""},
       {{"core", {"src"}}}},
      {"absent then and now", std::nullopt, std::nullopt, std::nullopt, {}, {{"core", {"src"}}}},
      {"unchanged", "*.log\n", "*.log\n", std::nullopt, {}, {{"core", {"src"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    FakeOllama fake;
    box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
    if (c.gitignoreAtInit) box.write(".gitignore", *c.gitignoreAtInit);
    box.write("src/a.go", "a\n");
    box.commitAll("initial");
    box.addOrigin();
    fake.queueGenerate(GenerateReply::text("{\"core\": [\"src\"]}"));
    ASSERT_EQ(box.run({"init"}).status, 0);
    const std::string root = rootOf(box);
    const StoredRepo before = readStoredRepo(box, root);

    // A file that is absent both times needs no step. The unchanged case writes the same text
    // again, which shows that the content decides and not the time of writing.
    if (c.gitignoreNow) {
      box.write(".gitignore", *c.gitignoreNow);
    } else if (c.gitignoreAtInit) {
      std::filesystem::remove(box.repo() + "/.gitignore");
    }
    // Gives the commit run something to commit.
    box.write("src/a.go", "a2\n");
    // The run asks for scopes before it asks for commit messages, so the queued reply goes to the
    // regeneration.
    if (c.reply) fake.queueGenerate(*c.reply);

    const ProcResult r = box.run({"--auto"});
    // A failed regeneration does not fail the commit run.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(regenerationLines(r.out, c.expected.size()), c.expected) << r.out;
    // For the cases without expected lines, this is the check that shows nothing was regenerated:
    // the one request is from `init`. A regeneration makes it 2, also when it fails.
    EXPECT_EQ(scopeRequests(fake), c.expected.empty() ? 1u : 2u);
    const StoredRepo after = readStoredRepo(box, root);
    EXPECT_EQ(after.scopes, c.scopesAfter);
    // Worked out from the case itself: the failures expect lines but end with the scopes they
    // began with, and the quiet cases expect no lines. A new case that succeeds therefore needs a
    // reply other than core with src, or it would be taken for one that saved nothing. After a
    // save with .gitignore deleted, the stored hash is the empty string.
    const bool saved = !c.expected.empty() && c.scopesAfter != before.scopes;
    // A failed regeneration keeps the old hash, so the next run tries again.
    EXPECT_EQ(after.hash,
              saved ? std::optional<std::string>(c.gitignoreNow ? sha256Of(box, ".gitignore") : "") : before.hash);
  }
}

// Scopes set by hand are not replaced behind the user's back: each commit run
// says .gitignore changed until a refresh answers it.
TEST(AutomaticRefresh, HandMadeScopesAreKeptAndTheRunSaysToRefresh) {
  Sandbox box;
  FakeOllama fake;
  box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
  box.write(".gitignore", "*.log\n");
  box.write("src/a.go", "a\n");
  box.commitAll("initial");
  box.addOrigin();
  fake.queueGenerate(GenerateReply::text("{\"core\": [\"src\"]}"));
  ASSERT_EQ(box.run({"init"}).status, 0);
  // This marks the scopes as set by hand; without it the runs below would regenerate them.
  ASSERT_EQ(box.run({"scopes", "add", "app", "src/"}).status, 0);
  const std::string root = rootOf(box);
  const StoredRepo before = readStoredRepo(box, root);

  box.write(".gitignore", "*.log\n*.tmp\n");
  // .gitignore is edited once, before both runs. That the second still reports the change shows
  // that the first left the stored hash alone. The source file differs each time so that both runs
  // have something to commit.
  for (const char* change : {"a2\n", "a3\n"}) {
    box.write("src/a.go", change);
    const ProcResult r = box.run({"--auto"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = plainLines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "↻ .gitignore changed — the scopes were set by hand and are kept; run 'gh korvel refresh' to "
                        "regenerate them"),
              lines.end())
        << r.out;
    // A count of 1 is enough to tell whether the other warning is there; a count of 0 would give
    // an empty list in either case.
    EXPECT_TRUE(regenerationLines(r.out, 1).empty()) << r.out;
  }
  EXPECT_EQ(scopeRequests(fake), 1u);
  const StoredRepo after = readStoredRepo(box, root);
  EXPECT_EQ(after.scopes, before.scopes);
  // The old hash has to stay, since the difference from it is what brings the notice back on each
  // run.
  EXPECT_EQ(after.hash, before.hash);
  EXPECT_TRUE(storedByHand(box, root));
}

}  // namespace
}  // namespace korvel::testing
