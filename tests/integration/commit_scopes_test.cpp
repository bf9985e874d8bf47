// Where the commit run's scopes come from: none yet (generate or stop), a
// legacy file, and the .gitignore-driven regeneration.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;

// Looks only at the raw bodies of requests to /api/generate, and one match is enough. With no such
// request the result is false, so a check that a prompt is absent also passes when the model was
// never asked.
bool anyPromptHas(const FakeOllama& ollama, const std::string& needle) {
  for (const auto& request : ollama.requests("/api/generate")) {
    if (request.body.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A CI job without --auto: every group is skipped, and the run says why, once.
TEST(CommitRunScopes, WithoutATerminalTheRunWarnsOnceAndCommitsNothing) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("docs/d.md", "d\n");
  repo.box.commitAll("initial");
  repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("docs/d.md", "d2\n");
  // Untracked and outside both scopes, so the run has a leftover group to skip besides api and
  // docs. The warning count of 1 below covers that group too.
  repo.box.write("notes.txt", "n\n");
  Snapshot before(repo);

  const ProcResult r = repo.runDetached({});
  // Skipping every group is not a failure: the status stays 0, unlike a run that has no scopes to
  // work with.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  EXPECT_EQ(std::count(out.begin(), out.end(), kNoTerminalWarning), 1) << r.out;
  const auto warning = std::find(out.begin(), out.end(), kNoTerminalWarning);
  const auto firstSkip = std::find(out.begin(), out.end(), "  Skipped api");
  // Without this check a missing skip line would go unnoticed: firstSkip would be end(), and a
  // warning found anywhere compares less than end(). Both iterators point into the same vector, so
  // the comparison below is one of line positions.
  ASSERT_NE(firstSkip, out.end()) << r.out;
  EXPECT_LT(warning, firstSkip);
  EXPECT_TRUE(contains(out, "  Skipped docs"));
  EXPECT_TRUE(repo.commitsSince(before.head()).empty());
}

TEST(CommitRunScopes, DeclinedGenerationStopsWithTheHint) {
  // Nothing is seeded here, so the run has no stored scopes and must ask whether to generate them.
  CommitBox repo;
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.write("src/a.go", "a2\n");
  Snapshot before(repo);

  // No terminal: the question answers no.
  const ProcResult r = repo.runDetached({});
  EXPECT_EQ(r.status, 1);
  before.verify();
  // The whole output is compared, blank lines included, so an extra, missing or reordered line
  // fails the test.
  EXPECT_EQ(ownLines(r.out),
            (std::vector<std::string>{"", "⚠ No scopes configured for this repository", "",
                                      "gh-korvel organizes commits by project areas (scopes).", "", kNoTerminalWarning,
                                      "", "Run 'gh korvel init' to configure scopes"}));
  EXPECT_TRUE(repo.commitsSince(before.head()).empty());
  EXPECT_TRUE(repo.ollama.requests().empty());
}

TEST(CommitRunScopes, AcceptedGenerationIsUsedInTheSameRun) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("docs/d.md", "d\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("docs/d.md", "d2\n");
  repo.ollama.queueGenerate(GenerateReply::text(R"({"api": ["src/api/"], "docs": ["docs/"]})"));
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  EXPECT_TRUE(contains(out, "⚠ No scopes configured for this repository")) << r.out;
  EXPECT_TRUE(contains(out, "✓ Saved scopes to database"));
  EXPECT_TRUE(contains(out, "Scopes with changes: api docs"));

  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(repo.subjectOf(commits[0]), "feat(api): update api");
  EXPECT_EQ(repo.filesOf(commits[0]), Files{"src/api/a.go"});
  EXPECT_EQ(repo.subjectOf(commits[1]), "feat(docs): update docs");
  // Saved with the current .gitignore hash, so nothing regenerates next time.
  EXPECT_EQ(repo.storedHash(), gitx::GitignoreHash(repo.root()).hash);
  EXPECT_EQ(repo.ollama.requests("/api/generate").size(), 3u);
}

// Generating the first scopes and checking them for a regeneration both hash
// .gitignore: why it cannot be read is said once per run.
TEST(CommitRunScopes, UnreadableGitignoreIsWarnedAboutOnce) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.write("rules", "*.log\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  std::filesystem::create_symlink("rules", repo.box.repo() + "/.gitignore");
  repo.box.write("src/api/a.go", "a2\n");
  repo.ollama.queueGenerate(GenerateReply::text(R"({"api": ["src/api/"]})"));

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto out = ownLines(r.out);
  const std::string warning = "⚠ .gitignore cannot be read (" + repo.root() + "/.gitignore: is a symbolic link)";
  EXPECT_EQ(std::count(out.begin(), out.end(), warning), 1) << r.out;
  EXPECT_TRUE(contains(out, "✓ Saved scopes to database")) << r.out;
  EXPECT_FALSE(contains(out, "↻ .gitignore changed — regenerating scopes with Ollama...")) << r.out;
  EXPECT_EQ(repo.storedHash(), "");
}

/// The one entry of .github named `prefix` and a stamp, from the repository root.
std::string archiveIn(CommitBox& repo, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(repo.box.repo() + "/.github")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(".github/" + name);
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? "" : found[0];
}

TEST(CommitRunScopes, LegacyFileIsMigratedFirst) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.box.write(".github/scopes.json", R"([{"scope": "api", "path": "src/api/"}])");
  repo.box.write("src/api/a.go", "a2\n");
  Snapshot before(repo, {".github/scopes.json"});

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  const auto out = ownLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "↻ Migrating .github/scopes.json → database") << r.out;
  EXPECT_FALSE(contains(out, "⚠ No scopes configured for this repository"));
  EXPECT_FALSE(std::filesystem::exists(repo.box.repo() + "/.github/scopes.json"));

  // The archive of a file git never tracked is the run's own change: not committed.
  const std::string archive = archiveIn(repo, "scopes.json.migrated.");
  EXPECT_TRUE(contains(out, "  Left out of every commit: the archive " + archive + "; commit or delete it yourself"))
      << r.out;
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u) << r.out;
  EXPECT_EQ(repo.subjectOf(commits[0]), "feat(api): update api");
  EXPECT_EQ(repo.gitQuiet({"status", "--porcelain", "-uall"}), "?? " + archive + "\n");
}

// A committed legacy file is shared: its removal and archive stay out of every
// group (a scope over .github/ included), so the push leaves it to everyone.
TEST(CommitRunScopes, ACommittedLegacyFileStaysOutOfEveryCommitAndThePush) {
  struct Case {
    const char* file;
    const char* content;
  };
  for (const Case& c :
       {Case{"scopes.json", R"([{"scope": "api", "path": "src/api/"}, {"scope": "ci", "path": ".github/"}])"},
        Case{"Repo.toml", "[scopes]\napi = [\"src/api/\"]\nci = [\".github/\"]\n"}}) {
    SCOPED_TRACE(c.file);
    const std::string legacy = std::string(".github/") + c.file;
    CommitBox repo;
    repo.box.write("src/api/a.go", "a\n");
    repo.box.write(".github/workflows/ci.yml", "on: push\n");
    repo.box.write(legacy, c.content);
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.box.git({"push", "-q", "origin", "main"});
    repo.box.write("src/api/a.go", "a2\n");
    repo.box.write(".github/workflows/ci.yml", "on: [push]\n");
    repo.box.write("notes.txt", "n\n");
    Snapshot before(repo, {legacy});

    const ProcResult r = repo.box.run({"--auto"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    before.verify();
    const std::string archive = archiveIn(repo, std::string(c.file) + ".migrated.");
    const auto out = ownLines(r.out);
    EXPECT_EQ(std::count(out.begin(), out.end(),
                         "  Left out of every commit: " + legacy + " (now removed) and its archive " + archive +
                             "; commit or delete them yourself"),
              1)
        << r.out;

    const auto commits = repo.commitsSince(before.head());
    ASSERT_EQ(commits.size(), 3u) << r.out;
    EXPECT_EQ(repo.filesOf(commits[0]), Files{"src/api/a.go"});
    EXPECT_EQ(repo.filesOf(commits[1]), Files{".github/workflows/ci.yml"});
    EXPECT_EQ(repo.filesOf(commits[2]), Files{"notes.txt"});
    // Both stay in the work tree as the migration left them, for the user.
    EXPECT_EQ(repo.gitQuiet({"status", "--porcelain"}), " D " + legacy + "\n?? " + archive + "\n");
    EXPECT_EQ(readFile(repo.box.repo() + "/" + archive), c.content);
    // Pushed, and the shared file is still there for everyone.
    EXPECT_EQ(repo.gitQuiet({"rev-parse", "origin/main"}), repo.gitQuiet({"rev-parse", "HEAD"}));
    EXPECT_EQ(repo.gitQuiet({"show", "origin/main:" + legacy}), c.content);
  }
}

TEST(CommitRunScopes, ChangedGitignoreRegeneratesUnlessSwitchedOff) {
  struct Case {
    const char* name;
    bool switchedOff;
  };
  for (const Case& c : {Case{"regenerates", false}, Case{"switched off", true}}) {
    SCOPED_TRACE(c.name);
    CommitBox repo;
    repo.box.write(".gitignore", "*.log\n");
    repo.box.write("src/a.go", "a\n");
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.seed({{"old", {"src/"}}});
    const std::string oldHash = repo.storedHash();
    ASSERT_EQ(oldHash.size(), 64u);

    repo.box.write(".gitignore", "*.log\n*.tmp\n");
    repo.box.write("src/a.go", "a2\n");
    if (c.switchedOff) {
      repo.box.extra()["GH_KORVEL_NO_AUTO_REFRESH"] = "1";
    } else {
      repo.ollama.queueGenerate(GenerateReply::text(R"({"fresh": ["src/"]})"));
    }
    Snapshot before(repo);

    const ProcResult r = repo.box.run({"--auto"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    before.verify();
    const auto out = ownLines(r.out);
    const bool warned = contains(out, "↻ .gitignore changed — regenerating scopes with Ollama...");
    const auto commits = repo.commitsSince(before.head());
    ASSERT_GE(commits.size(), 1u) << r.out;
    if (c.switchedOff) {
      EXPECT_FALSE(warned);
      EXPECT_FALSE(anyPromptHas(repo.ollama, "Existing scopes (JSON):"));
      EXPECT_EQ(repo.subjectOf(commits[0]), "feat(old): update old");
      EXPECT_EQ(repo.storedHash(), oldHash);
    } else {
      EXPECT_TRUE(warned) << r.out;
      EXPECT_TRUE(anyPromptHas(repo.ollama, "Existing scopes (JSON):"));
      EXPECT_EQ(repo.subjectOf(commits[0]), "feat(fresh): update fresh");
      EXPECT_EQ(repo.storedHash(), gitx::GitignoreHash(repo.root()).hash);
    }
  }
}

TEST(CommitRunScopes, NullStoredHashIsRecordedSilently) {
  CommitBox repo;
  repo.box.write(".gitignore", "*.log\n");
  repo.box.write("src/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"core", {"src/"}}});
  repo.sqlText("UPDATE repositories SET gitignore_hash = NULL");
  ASSERT_EQ(repo.storedHash(), "NULL");
  repo.box.write("src/a.go", "a2\n");
  Snapshot before(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  before.verify();
  EXPECT_FALSE(contains(ownLines(r.out), "↻ .gitignore changed — regenerating scopes with Ollama..."));
  EXPECT_FALSE(anyPromptHas(repo.ollama, "repository scope identifier"));
  EXPECT_EQ(repo.storedHash(), gitx::GitignoreHash(repo.root()).hash);
  const auto commits = repo.commitsSince(before.head());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(repo.subjectOf(commits[0]), "feat(core): update core");
}

}  // namespace
}  // namespace korvel::testing::commitrun
