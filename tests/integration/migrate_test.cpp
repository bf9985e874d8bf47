// Legacy .github/Repo.toml and .github/scopes.json: read once into the store,
// then renamed aside under a dated name.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/scopes_kit.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

using Lines = std::vector<std::string>;
using Scopes = std::map<std::string, std::vector<std::string>>;

// Runs init in a throwaway git repository holding legacy config files, then checks the printed
// lines, the files left in .github and the scopes in the store. Repo ties together the sandbox, a
// fake model server that the command is pointed at, and the repository root, whose trailing
// newline from git is cut because the root is joined into paths and used to look up the stored
// record. Its constructor commits before a legacy file exists, so each test adds its own
// afterwards. Table-driven tests build a new Repo per case, which keeps stores, archives and
// queued replies apart.
struct Repo {
  Sandbox box;
  FakeOllama fake;
  std::string root;

  Repo() {
    box.extra()["GH_KORVEL_OLLAMA_HOST"] = fake.url();
    box.write(".gitignore", "build/\n");
    box.write("src/api/server.go", "package api\n");
    box.commitAll("initial");
    root = box.git({"rev-parse", "--show-toplevel"});
    while (!root.empty() && root.back() == '\n') root.pop_back();
  }
  std::string github(const std::string& name) const { return root + "/.github/" + name; }
  // Names in .github that are archives of `name`.
  std::vector<std::string> archivesOf(const std::string& name) const {
    std::vector<std::string> found;
    // Throws if .github does not exist, so call this only after a test has created that directory.
    for (const auto& entry : fs::directory_iterator(root + "/.github")) {
      const std::string file = entry.path().filename().string();
      // The text after the name keeps the original file itself out of the result.
      if (file.starts_with(name + ".migrated.")) found.push_back(file);
    }
    return found;
  }
  StoredRepo stored() const { return readStoredRepo(box, root); }
};

// "  Archived: <path>" names a file beside the original, stamped with the local time of the run.
void expectArchiveLine(const std::string& line, const std::string& original, std::time_t before, std::time_t after) {
  const std::string prefix = "  Archived: " + original + ".migrated.";
  // An ASSERT here leaves only this helper; the calling test goes on with its next check.
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::string stamp = line.substr(prefix.size());
  const auto at = stampTime(stamp);
  ASSERT_TRUE(at) << stamp;
  // One second of slack on each side: a run from 100 to 102 accepts stamps from 99 to 103.
  EXPECT_GE(*at, before - 1);
  EXPECT_LE(*at, after + 1);
  // What follows the label must be the full path of a file that is really there, not just
  // well-formed text.
  EXPECT_TRUE(fs::exists(line.substr(std::string("  Archived: ").size())));
}

// One call migrates one file. With both present the TOML goes first and the JSON stays untouched
// until the next init.
TEST(Migrate, BothFilesTomlFirstThenJsonOnTheNextCall) {
  Repo repo;
  const std::string toml = "[scopes]\napi = [\"src/api\"]\n";
  repo.box.write(".github/Repo.toml", toml);
  repo.box.write(".github/scopes.json", "[{\"scope\": \"docs\", \"path\": \"docs\"}]");

  // Taken right before and after the run, so the two times bracket the moment the archive was
  // stamped.
  const std::time_t before = std::time(nullptr);
  const ProcResult first = repo.box.run({"--auto", "init"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const Lines lines = plainLines(first.out);
  ASSERT_EQ(lines.size(), 4u) << first.out;
  EXPECT_EQ(lines[0], "Found legacy config file(s)");
  EXPECT_EQ(lines[1], "↻ Migrating .github/Repo.toml → database");
  expectArchiveLine(lines[2], repo.github("Repo.toml"), before, after);
  EXPECT_EQ(lines[3], "✓ Migration complete");
  EXPECT_FALSE(fs::exists(repo.github("Repo.toml")));
  EXPECT_TRUE(fs::exists(repo.github("scopes.json")));
  ASSERT_EQ(repo.archivesOf("Repo.toml").size(), 1u);
  // The archive must hold the original bytes, so nothing of the old config is lost by the move.
  EXPECT_EQ(readFile(repo.root + "/.github/" + repo.archivesOf("Repo.toml")[0]), toml);
  EXPECT_EQ(repo.stored().scopes, (Scopes{{"api", {"src/api"}}}));
  EXPECT_EQ(repo.stored().hash, sha256Of(repo.box, ".gitignore")) << "no regeneration may follow a migration";

  // The repository is configured now, yet the migration replaces its scopes without the overwrite question.
  const ProcResult second = repo.box.run({"--auto", "init"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const Lines next = plainLines(second.out);
  ASSERT_EQ(next.size(), 4u) << second.out;
  EXPECT_EQ(next[1], "↻ Migrating .github/scopes.json → database");
  EXPECT_TRUE(next[2].starts_with("  Archived: " + repo.github("scopes.json") + ".migrated.")) << next[2];
  EXPECT_EQ(next[3], "✓ Migration complete");
  // The api scope from the first migration is gone: the second one replaces the set and does not
  // merge into it.
  EXPECT_EQ(repo.stored().scopes, (Scopes{{"docs", {"docs"}}}));
  // Covers both runs: neither migration may ask the model for scopes.
  EXPECT_TRUE(repo.fake.requests("/api/generate").empty());
}

// The table name is matched in any case, but an exact [scopes] beats [SCOPES] when both exist. A
// file that yields no scopes is still a successful migration: it is archived and leaves an empty
// set.
TEST(Migrate, TomlValuesBecomeScopes) {
  struct Case {
    const char* name;
    std::string file;
    Scopes expected;  // every stored scope row, prefixes in byte order
  };
  // In the first case blank strings inside an array are dropped and other scalars become text,
  // sorted by bytes: 2.5 comes before 2024-01-02 because '.' sorts before '0'. A plain string
  // makes one prefix even when empty, so blank keeps "", while none = [] keeps the name with no
  // prefixes. Bare numbers, booleans and dates, nested tables and arrays of tables make no scope.
  const std::vector<Case> cases = {
      {"arrays, strings and values that make no scope",
       "title = \"legacy\"\n"
       "[scopes]\n"
       "api = [\"src/api\", \"cmd/server\", \"  \", \"\", 7, 2.5, true, 2024-01-02, 1979-05-27T07:32:00Z]\n"
       "docs = \"docs\"\n"
       "blank = \"\"\n"
       "none = []\n"
       "count = 3\n"
       "flag = false\n"
       "when = 2024-01-02\n"
       "[scopes.nested]\n"
       "x = [\"nested\"]\n"
       "[[scopes.many]]\n"
       "y = \"z\"\n"
       "[other]\n"
       "web = [\"web\"]\n",
       {{"api", {"1979-05-27T07:32:00Z", "2.5", "2024-01-02", "7", "cmd/server", "src/api", "true"}},
        {"blank", {""}},
        {"docs", {"docs"}},
        {"none", {}}}},
      {"table name in another case", "[Scopes]\nweb = [\"web\"]\n", {{"web", {"web"}}}},
      {"exact table name wins", "[SCOPES]\nold = [\"old\"]\n[scopes]\nweb = [\"web\"]\n", {{"web", {"web"}}}},
      {"no scopes table", "name = \"x\"\n", {}},
      {"scopes is a string", "scopes = \"src\"\n", {}},
      {"scopes is an array", "scopes = [\"src\"]\n", {}},
      {"empty scopes table", "[scopes]\n", {}},
      {"nothing usable", "[scopes]\na = 1\nb = true\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    // Scopes from before must go: a migration replaces the whole set.
    repo.box.write(".github/scopes.json", "[{\"scope\": \"previous\", \"path\": \"p\"}]");
    // This run puts the previous scope into the store. It has to finish before Repo.toml is
    // written, since with both files present the TOML would be taken first and the JSON left
    // waiting.
    ASSERT_EQ(repo.box.run({"--auto", "init"}).status, 0);
    repo.box.write(".github/Repo.toml", c.file);

    const ProcResult r = repo.box.run({"--auto", "init"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = plainLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[1], "↻ Migrating .github/Repo.toml → database");
    EXPECT_EQ(lines[3], "✓ Migration complete");
    // For the cases that expect nothing, this is also the proof that the previous scope was
    // removed.
    EXPECT_EQ(repo.stored().scopes, c.expected);
    EXPECT_FALSE(fs::exists(repo.github("Repo.toml")));
    EXPECT_EQ(repo.archivesOf("Repo.toml").size(), 1u);
  }
}

TEST(Migrate, JsonEntriesBecomeScopes) {
  struct Case {
    const char* name;
    std::string file;
    Scopes expected;
  };
  // An exact lower-case key beats other spellings, so Scope "ignored" loses to scope "x".
  // Otherwise the first place counts: SCOPE a, Scope b, SCOPE c folds to SCOPE c, Scope b, and c
  // wins. A missing or null path becomes the empty prefix, a missing scope the empty name, and an
  // equal pair is stored once. In the second case the number 1 does no harm because the later "d"
  // replaces it.
  const std::vector<Case> cases = {
      {"keys in any case, duplicates, extra keys, missing and null values",
       "[{\"scope\": \"api\", \"path\": \"src/api\"},"
       " {\"Scope\": \"api\", \"PATH\": \"cmd\"},"
       " {\"scope\": \"api\", \"path\": \"src/api\"},"
       " {\"scope\": \"docs\", \"path\": \"docs\", \"owner\": 1},"
       " {\"SCOPE\": \"web\"},"
       " {\"Scope\": \"ignored\", \"scope\": \"x\", \"path\": null},"
       " {\"path\": \"lonely\"}]",
       {{"", {"lonely"}}, {"api", {"cmd", "src/api"}}, {"docs", {"docs"}}, {"web", {""}}, {"x", {""}}}},
      {"repeated keys keep their first place and their last value",
       "[{\"SCOPE\": \"a\", \"Scope\": \"b\", \"SCOPE\": \"c\", \"path\": \"p\"},"
       " {\"scope\": 1, \"scope\": \"d\", \"path\": \"q\"}]",
       {{"c", {"p"}}, {"d", {"q"}}}},
      {"members nested in other keys are not entries",
       "[{\"scope\": \"a\", \"path\": \"p\", \"extra\": {\"scope\": \"z\", \"x\": [1, {\"path\": \"no\"}]}}]",
       {{"a", {"p"}}}},
      {"empty array", "[]", {}},
      {"null document", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.box.write(".github/Repo.toml", "[scopes]\nprevious = [\"p\"]\n");
    // Seeds the previous scope through the other format; the TOML is renamed aside by this run, so
    // the next one finds only the JSON.
    ASSERT_EQ(repo.box.run({"--auto", "init"}).status, 0);
    repo.box.write(".github/scopes.json", c.file);

    const ProcResult r = repo.box.run({"--auto", "init"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = plainLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[1], "↻ Migrating .github/scopes.json → database");
    EXPECT_EQ(lines[3], "✓ Migration complete");
    EXPECT_EQ(repo.stored().scopes, c.expected);
    EXPECT_EQ(repo.archivesOf("scopes.json").size(), 1u);
  }
}

TEST(Migrate, UnreadableFilesFailAndGenerationFollows) {
  struct Case {
    const char* name;
    const char* file;
    const char* warning;
    std::function<void(Repo&)> make;
  };
  // Each case spoils one file in one way. The oversized TOML is otherwise valid, a small table
  // followed by a comment of 1 MiB, so its size is the only ground for refusing it.
  const std::vector<Case> cases = {
      {"toml is a directory", "Repo.toml", "↻ Migrating .github/Repo.toml → database",
       [](Repo& r) { fs::create_directories(r.github("Repo.toml")); }},
      {"json is a directory", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) { fs::create_directories(r.github("scopes.json")); }},
      {"malformed toml", "Repo.toml", "↻ Migrating .github/Repo.toml → database",
       [](Repo& r) { r.box.write(".github/Repo.toml", "[scopes\napi = \n"); }},
      {"malformed json", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) { r.box.write(".github/scopes.json", "[{\"scope\": "); }},
      {"json object instead of array", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) { r.box.write(".github/scopes.json", "{\"scope\": \"api\", \"path\": \"src\"}"); }},
      {"json scope not a string", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) { r.box.write(".github/scopes.json", "[{\"scope\": 5, \"path\": \"src\"}]"); }},
      {"json entry not an object", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) { r.box.write(".github/scopes.json", "[\"api\"]"); }},
      // A clone decides what these names are: none of them may hang, eat memory or be followed.
      {"json links to /dev/zero", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) {
         fs::create_directories(r.root + "/.github");
         // This device never reports an end of file, so a plain read to the end would not finish.
         fs::create_symlink("/dev/zero", r.github("scopes.json"));
       }},
      {"toml links to /dev/tty", "Repo.toml", "↻ Migrating .github/Repo.toml → database",
       [](Repo& r) {
         fs::create_directories(r.root + "/.github");
         // Reading a terminal can block until someone types.
         fs::create_symlink("/dev/tty", r.github("Repo.toml"));
       }},
      {"json links to a file outside the repository", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) {
         // The target is valid and would migrate cleanly, so a scope named stolen in the store
         // would show that the link was followed.
         writeFile(r.box.root() + "/outside.json", "[{\"scope\": \"stolen\", \"path\": \"x\"}]");
         fs::create_directories(r.root + "/.github");
         fs::create_symlink(r.box.root() + "/outside.json", r.github("scopes.json"));
       }},
      {"json is a FIFO", "scopes.json", "↻ Migrating .github/scopes.json → database",
       [](Repo& r) {
         fs::create_directories(r.root + "/.github");
         // Nothing ever writes to it, so an ordinary blocking open for reading would wait forever.
         ASSERT_EQ(::mkfifo(r.github("scopes.json").c_str(), 0600), 0);
       }},
      {"toml over 1 MiB", "Repo.toml", "↻ Migrating .github/Repo.toml → database",
       [](Repo& r) { r.box.write(".github/Repo.toml", "[scopes]\napi = [\"src\"]\n#" + std::string(1 << 20, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    c.make(repo);
    // Queued before the run, because the failed migration falls through to generation within the
    // same call.
    repo.fake.queueGenerate(GenerateReply::text("{\"api\": [\"src/api\"]}"));

    const ProcResult r = repo.box.run({"--auto", "init"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = plainLines(r.out);
    // A lower bound, as generation prints lines of its own after the four checked here.
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "Found legacy config file(s)");
    EXPECT_EQ(lines[1], c.warning);
    EXPECT_TRUE(lines[2].starts_with("Migration failed: " + repo.github(c.file))) << lines[2];
    EXPECT_GT(lines[2].size(), std::string("Migration failed: ").size());
    EXPECT_EQ(lines[3], "Generating scopes for repo...");
    // A failed migration leaves the file under its own name, with no archive beside it.
    EXPECT_TRUE(fs::exists(repo.github(c.file)));
    EXPECT_TRUE(repo.archivesOf(c.file).empty());
    // These scopes come from the queued reply. The object and oversized cases name src for api,
    // not src/api, so a partly accepted file would show here.
    EXPECT_EQ(repo.stored().scopes, (Scopes{{"api", {"src/api"}}}));
  }
}

TEST(Migrate, NamesAndPrefixesWithControlCharactersAreLeftOutWithANote) {
  struct Case {
    const char* file;
    std::string content;
  };
  // The doubled backslashes put the escape into the file as text; the control character appears
  // only once the file is parsed.
  const Case cases[] = {
      {"scopes.json",
       "[{\"scope\": \"a\\u001b[2J\", \"path\": \"x\"}, {\"scope\": \"a\\u001b[2J\", \"path\": \"y\"},"
       " {\"scope\": \"ok\", \"path\": \"p\\u0007\"}, {\"scope\": \"ok\", \"path\": \"fine\"}]"},
      {"Repo.toml", "[scopes]\n\"a\\u001b[2J\" = [\"x\", \"y\"]\nok = [\"fine\", \"p\\u0007\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Repo repo;
    repo.box.write(std::string(".github/") + c.file, c.content);
    const ProcResult r = repo.box.run({"--auto", "init"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = plainLines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // Names are counted once however often they occur: the JSON repeats the bad name in two
    // entries and the TOML gives it two prefixes, yet both report 1. The prefixes under a dropped
    // name are not added to the prefix count, which covers only the one under ok.
    EXPECT_EQ(lines[2], "  Left out 1 scope name(s) and 1 path prefix(es) holding control characters");
    EXPECT_EQ(lines[4], "✓ Migration complete");
    EXPECT_EQ(repo.stored().scopes, (Scopes{{"ok", {"fine"}}}));
  }
}

TEST(Migrate, DeclinedMigrationKeepsTheFilesAndGenerates) {
  Repo repo;
  repo.box.write(".github/Repo.toml", "[scopes]\napi = [\"src/api\"]\n");
  // The reply names core where the file names api, so the stored scopes tell which of the two was
  // used.
  repo.fake.queueGenerate(GenerateReply::text("{\"core\": [\"src\"]}"));
  // Without a controlling terminal the migration question answers no.
  const ProcResult r = repo.box.run({"init"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Lines lines = plainLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Found legacy config file(s)");
  EXPECT_EQ(lines[1], kNoTerminalWarning);
  EXPECT_EQ(lines[2], "Generating scopes for repo...");
  EXPECT_TRUE(fs::exists(repo.github("Repo.toml")));
  EXPECT_EQ(repo.stored().scopes, (Scopes{{"core", {"src"}}}));
}

}  // namespace
}  // namespace korvel::testing
