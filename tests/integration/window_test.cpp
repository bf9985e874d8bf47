// Prompts against the model's window, end to end: the built binary, a real
// repository and the fake server counting every prompt with the vocabulary it
// serves (and failing the test on any prompt over its window).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/diff_fixtures.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace korvel::testing::commitrun {
namespace {

namespace fs = std::filesystem;

// A repository with one scope whose change is far over the commit window:
// many files of code, a generated bundle and a lock file.
void writeLargeChange(CommitBox& repo) {
  // Both files are committed before the bulk is written, so the later lock file is a change to a
  // tracked file while the 60 parts are new. main.cpp also gives the first test a tracked file to
  // edit for its follow-up runs.
  repo.box.write("src/app/main.cpp", "int main() {}\n");
  repo.box.write("Cargo.lock", "# lock\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  // One scope claims both the folder and the lock file, so the whole change forms a single group
  // and the tests can expect a single generate request.
  repo.seed({{"app", {"src/app/", "Cargo.lock"}}});
  for (int i = 0; i < 60; ++i) {
    std::string body;
    for (int line = 0; line < 120; ++line) {
      body += "static int value_" + std::to_string(line) + " = compute(" + std::to_string(i * line) + ", \"x\");\n";
    }
    repo.box.write("src/app/part" + std::to_string(i) + ".cpp", body);
  }
  std::string lock;
  for (int i = 0; i < 300; ++i) lock += "[[package]]\nname = \"crate" + std::to_string(i) + "\"\nversion = \"1.0\"\n\n";
  repo.box.write("Cargo.lock", lock);
}

// Colour codes are stripped before splitting, so the starts_with checks see the text itself at the
// start of a line.
std::vector<std::string> plain(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& line : lines(StripAnsi(out))) kept.push_back(line);
  return kept;
}

TEST(Window, AnOversizedGroupIsShortenedToTheRealVocabularysCountAndSaysSo) {
  CommitBox repo;
  repo.ollama.setShow(qwen3ShowReply());
  writeLargeChange(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto out = plain(r.out);
  // The note is located by its fixed beginning because the rest of the line depends on what was
  // shortened. Keeping the iterator lets the checks below look at the lines on either side of it.
  const auto note = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.starts_with("  Diff shortened to fit the model's 8,192-token window: ");
  });
  ASSERT_NE(note, out.end()) << r.out;
  EXPECT_EQ(*(note - 1), "Generating commit message...");
  EXPECT_TRUE(std::next(note)->starts_with("╭")) << "the note comes right before the message panel";

  const auto generated = repo.ollama.requests("/api/generate");
  ASSERT_EQ(generated.size(), 1u);
  const auto body = nlohmann::json::parse(generated[0].body);
  // With truncate off the server is asked not to cut the prompt silently, so making it fit is left
  // to the binary.
  EXPECT_EQ(body.at("truncate"), false);
  const std::string prompt = body.at("prompt");
  // Shortening may drop a file's lines but not its header: each of the 60 parts must still be
  // named in the prompt.
  for (int i = 0; i < 60; ++i) {
    EXPECT_NE(prompt.find("diff --git a/src/app/part" + std::to_string(i) + ".cpp "), std::string::npos) << i;
  }
  EXPECT_NE(prompt.find("Use this scope: app\n### Git Diff\n"), std::string::npos);
  // Filled to most of the window, as the server counts it.
  const auto counts = repo.ollama.promptCounts();
  ASSERT_EQ(counts.size(), 1u);
  // The two bounds work together: at most 8,096 tokens proves the prompt fits with room left, and
  // at least 7,000 proves the diff wasn't cut much further than needed.
  EXPECT_LE(counts[0], 8192u - 96);
  EXPECT_GE(counts[0], 7000u);

  // The vocabulary was asked for in full once, and is kept beside the database.
  const auto shows = repo.ollama.requests("/api/show");
  ASSERT_EQ(shows.size(), 1u);
  // The whole body is compared, so an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(nlohmann::json::parse(shows[0].body), nlohmann::json({{"model", "qwen3.5:2b"}, {"verbose", true}}));
  EXPECT_TRUE(fs::exists(repo.box.dataHome() + "/gh-korvel/vocabulary.bin"));

  // The next run loads it from there; a new model version fetches it again.
  repo.box.write("src/app/main.cpp", "int main() { return 1; }\n");
  ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
  // The fake server's request list runs across all runs of the test, so a total still at 1 means
  // the second run sent no show request.
  EXPECT_EQ(repo.ollama.requests("/api/show").size(), 1u);
  // The digest changes while the test leaves the model's name alone, so the second show request
  // proves that the kept vocabulary is tied to the digest.
  repo.ollama.setDigest("1b9c377a21343fe4302f82f6cb2f169dd6a0e522223dc99c7e41f93c7f84274");
  repo.box.write("src/app/main.cpp", "int main() { return 2; }\n");
  ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
  EXPECT_EQ(repo.ollama.requests("/api/show").size(), 2u);
}

// The team's instructions are counted first and kept whole: only the diff gives way.
TEST(Window, InstructionsStayWholeWhenTheDiffIsShortened) {
  CommitBox repo;
  repo.ollama.setShow(qwen3ShowReply());
  std::string instructions;
  for (int i = 0; i < 40; ++i) instructions += "Rule " + std::to_string(i) + ": name the module a change is in.\n";
  // This is written before writeLargeChange makes the initial commit, so that the instructions
  // needn't be part of the pending change being described.
  repo.box.write(".github/gh-korvel.md", instructions);
  writeLargeChange(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(StripAnsi(r.out).find("  Diff shortened to fit the model's 8,192-token window: "), std::string::npos)
      << r.out;
  const auto generated = repo.ollama.requests("/api/generate");
  ASSERT_EQ(generated.size(), 1u);
  const std::string prompt = nlohmann::json::parse(generated[0].body).at("prompt");
  // The match runs from one heading to the next with the full text between them, so a dropped,
  // reordered or shortened rule would break it.
  EXPECT_NE(prompt.find("### Team conventions (.github/gh-korvel.md)\n" + instructions + "\n### Git Diff\n"),
            std::string::npos)
      << prompt.substr(0, 4000);
  for (int i = 0; i < 60; ++i) {
    EXPECT_NE(prompt.find("diff --git a/src/app/part" + std::to_string(i) + ".cpp "), std::string::npos) << i;
  }
  const auto counts = repo.ollama.promptCounts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_LE(counts[0], 8192u - 96) << "the instructions were counted with the rest";
  EXPECT_GE(counts[0], 6500u) << "the diff still fills most of the window";
}

// A group whose list of files alone is far over the window: git is never
// asked for its patch, and the prompt lists the files from git's own counts.
TEST(Window, AGroupTooLargeToNameItsFilesIsListedFromGitsCountsAndItsPatchNeverMade) {
  CommitBox repo;
  repo.ollama.setShow(qwen3ShowReply());
  // Forty distinct lines give the moved file real content, and writing the same bytes to new.txt
  // later makes an exact rename.
  std::string moved;
  for (int line = 0; line < 40; ++line) moved += "entry " + std::to_string(line) + " of the moved file\n";
  repo.box.write("src/app/old.txt", moved);
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"app", {"src/app/"}}});
  constexpr int kFiles = 2000;
  // Integer division puts 100 files in each folder: file 250 lands in part2, and the last, 1999,
  // in part19.
  for (int i = 0; i < kFiles; ++i) {
    repo.box.write("src/app/part" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt", "new\n");
  }
  fs::remove(repo.box.repo() + "/src/app/old.txt");
  repo.box.write("src/app/new.txt", moved);
  const std::string trace = repo.box.root() + "/trace.txt";
  // Git appends each command it runs to this file. Setting it after the setup keeps the setup's
  // own git calls out of the trace.
  repo.box.extra()["GIT_TRACE"] = trace;

  // The dry run reads the group as the run does.
  const ProcResult plan = repo.box.run({"--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_NE(StripAnsi(plan.out).find(" of 8192 tokens (estimated); the diff would be shortened to fit\n"),
            std::string::npos)
      << plan.out;

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The 2,001 are the 2,000 new files plus the move, which counts as one file.
  EXPECT_NE(StripAnsi(r.out).find("  Diff shortened to fit the model's 8,192-token window: 2,001 of 2,001 files "
                                  "summarized"),
            std::string::npos)
      << r.out;
  const auto generated = repo.ollama.requests("/api/generate");
  ASSERT_EQ(generated.size(), 1u);
  const std::string prompt = nlohmann::json::parse(generated[0].body).at("prompt");
  EXPECT_NE(prompt.find("### Git Diff\n[Too many files to list; changed files per folder:]\n"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("\nsrc/app/part0/ (100 files)\n"), std::string::npos) << prompt;
  // No patch header at all may appear, since the group is described by folder counts alone.
  EXPECT_EQ(prompt.find("diff --git"), std::string::npos);
  const auto counts = repo.ollama.promptCounts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_LE(counts[0], 8192u - 96);

  std::size_t diffs = 0;
  for (const std::string& line : lines(readFile(trace))) {
    if (line.find(" --src-prefix=a/ ") == std::string::npos && !line.ends_with(" --src-prefix=a/ --dst-prefix=b/")) {
      continue;
    }
    ++diffs;
    // With --numstat -z git prints line counts per file, separated by NUL bytes, and no patch
    // text.
    EXPECT_NE(line.find(" --numstat -z"), std::string::npos) << "a patch was made: " << line;
  }
  // Without this the loop above would pass on a trace holding no matching command. Two is the
  // least, one for the dry run and one for the real run.
  EXPECT_GE(diffs, 2u) << "the dry run's and the run's own" << readFile(trace);
  // Everything went into the one commit, the rename with it.
  EXPECT_EQ(lines(repo.box.git({"diff-tree", "-r", "--no-renames", "--name-only", "--no-commit-id", "HEAD"})).size(),
            kFiles + 2u);
  // With --no-renames the move counts as a removal and an addition, hence kFiles + 2 above. With
  // -M git pairs them again, which shows both halves are in the same commit.
  EXPECT_NE(repo.box.git({"show", "--stat", "-M", "HEAD"}).find("src/app/{old.txt => new.txt}"), std::string::npos);
  EXPECT_EQ(repo.box.git({"status", "--porcelain"}), "");
}

TEST(Window, APromptRefusedAsTooLongIsSentOnceMoreShorter) {
  CommitBox repo;
  writeLargeChange(repo);
  // The queued replies are served in order: the first prompt is refused as too long, and the
  // second gets the message.
  repo.ollama.queueGenerate(GenerateReply::overflow());
  repo.ollama.queueGenerate(GenerateReply::text("feat(app): add the parts"));

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("feat(app): add the parts"), std::string::npos) << r.out;
  const auto counts = repo.ollama.promptCounts();
  ASSERT_EQ(counts.size(), 2u);
  // The refused prompt is counted too, so counts[0] is the first try and counts[1] the retry.
  // After a first try of 8,000 tokens the retry may hold at most 8,000 * 4 / 5 + 13 = 6,413.
  EXPECT_LE(counts[1], counts[0] * 4 / 5 + 13);
}

TEST(Window, AServerThatSawLessThanWasSentIsNamedAfterTheMessage) {
  CommitBox repo;
  writeLargeChange(repo);
  GenerateReply cut = GenerateReply::text("feat(app): add the parts");
  // The reply reports far fewer prompt tokens than this large change needs, as a server with a
  // smaller window would. The run still succeeds and keeps the message, but has to report the gap.
  cut.promptTokens = 4098;
  repo.ollama.queueGenerate(cut);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto out = plain(r.out);
  const auto note = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.starts_with("  The model saw only part of the prompt: 4,098 of ");
  });
  ASSERT_NE(note, out.end()) << r.out;
  EXPECT_TRUE((note - 1)->starts_with("╰")) << "right after the message panel";
}

TEST(Window, WithoutAVocabularyCountsAreEstimatedAndStillFit) {
  CommitBox repo;
  // No vocabulary is offered, so the binary has to estimate, while the fake server still counts
  // the prompt exactly. The estimate must therefore not fall so low that the prompt overflows.
  repo.ollama.setShow(std::nullopt);
  writeLargeChange(repo);

  const ProcResult r = repo.box.run({"--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = StripAnsi(r.out);
  EXPECT_NE(out.find("  Token counts are estimated: the server did not share the model's vocabulary\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Diff shortened to fit the model's 8,192-token window: "), std::string::npos);
  ASSERT_EQ(repo.ollama.promptCounts().size(), 1u);  // and the server's check passed
}

TEST(Window, AFileTreeOverTheWindowIsCollapsedByFolder) {
  // This test uses the sandbox and the fake server directly, without seeding scopes, because init
  // is the command that proposes them.
  Sandbox box;
  FakeOllama fake;
  box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
  box.write("README.md", "readme\n");
  box.write("src/main.c", "int main;\n");
  box.commitAll("initial");
  // The icons are left uncommitted, yet they count in the tree: 5,000 of them plus README.md and
  // src/main.c make the 5,002 paths in the note.
  for (int i = 0; i < 5000; ++i) box.write("assets/icons/glyph" + std::to_string(i) + ".svg", "<svg/>\n");
  fake.queueGenerate(GenerateReply::text("{\"assets\": [\"assets/\"], \"core\": [\"src/\"]}"));

  const ProcResult r = box.run({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = StripAnsi(r.out);
  EXPECT_NE(out.find("Analyzing repository with Ollama...\n  File tree shortened to fit the model's 16,384-token "
                     "window: 5,000 of 5,002 paths shown as 1 folder\n"),
            std::string::npos)
      << out;
  const auto generated = fake.requests("/api/generate");
  ASSERT_EQ(generated.size(), 1u);
  const std::string prompt = nlohmann::json::parse(generated[0].body).at("prompt");
  // Checking the end of the prompt fixes the whole listing: 5,002 paths become three lines in
  // sorted order, with the two small files still named in full and just the crowded folder
  // collapsed.
  EXPECT_TRUE(
      prompt.ends_with("(one repo-relative path per line):\n\nA path ending in \"/\" stands for every file "
                       "below it; the number in brackets counts them.\nREADME.md\nassets/icons/ (5,000 "
                       "files)\nsrc/main.c\n"))
      << prompt.substr(prompt.size() - 300);
}

}  // namespace
}  // namespace korvel::testing::commitrun
