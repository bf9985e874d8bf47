// The dry run: its plan is what a real --auto run then commits, group by
// group and file by file, and it leaves every byte of the repository, its
// index and the store as they were, without a word to the model server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/integration/commit_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace korvel::testing::commitrun {
namespace {

using Files = std::vector<std::string>;

/// Every entry below `dir` (not following links): kind, mode and bytes.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // Keys are paths relative to `dir`. Two trees taken at different times can therefore be compared
  // entry by entry, and a path names the same thing in both.
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // A directory that does not exist gives an empty tree rather than an error, so a store that is
  // absent both before and after a run compares equal.
  if (!fs::exists(dir, ec)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    // Asks about the entry itself, not what it points to, so a dangling link still gets an entry
    // and a link to a directory is not mistaken for one.
    const auto status = fs::symlink_status(path, ec);
    const std::string mode = std::to_string(static_cast<unsigned>(status.permissions()));
    const std::string name = fs::relative(path, dir, ec).string();
    if (fs::is_symlink(status)) {
      // A link is recorded by its target text alone; its mode is left out.
      tree[name] = "link " + fs::read_symlink(path, ec).string();
    } else if (fs::is_directory(status)) {
      // Directories get entries of their own, so even an empty one left behind by a run shows up
      // as added.
      tree[name] = "dir " + mode;
    } else {
      // Timestamps are not part of the entry: rewriting a file with the same bytes and mode counts
      // as no change.
      tree[name] = "file " + mode + " " + readFile(path.string());
    }
  }
  return tree;
}

/// The paths whose entry differs between two trees.
std::vector<std::string> changedEntries(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  // The first pass walks the old tree and finds removals and changes, the second walks the new one
  // for additions. A rename of a to b thus reads "removed a", then "added b". Equal trees give an
  // empty list, which is what the tests compare with.
  std::vector<std::string> changed;
  for (const auto& [name, entry] : before) {
    const auto it = after.find(name);
    if (it == after.end()) {
      changed.push_back("removed " + name);
    } else if (it->second != entry) {
      changed.push_back("changed " + name);
    }
  }
  for (const auto& [name, entry] : after) {
    if (before.count(name) == 0) changed.push_back("added " + name);
  }
  return changed;
}

// One commit, either planned or made. Both sides are reduced to this form so that a plan and the
// commits of a real run can be compared directly.
struct Group {
  std::string label;  ///< the scope, "" for the remaining files
  Files files;        ///< sorted
  bool shortened = false;
  // `shortened` stays out of the comparison because commits cannot tell it: groups read back from
  // them leave it false. A test that cares about it has to compare it separately.
  bool operator==(const Group& other) const { return label == other.label && files == other.files; }
};
// Lets a failed comparison print readable groups, such as "[api: src/api/a.go]", or "[:
// notes.txt]" for remaining files.
std::ostream& operator<<(std::ostream& os, const Group& g) {
  os << "[" << g.label << ":";
  for (const auto& f : g.files) os << " " << f;
  return os << "]";
}

// Empty text is refused, as are signs, blanks and thousands separators. std::stoul would accept a
// leading blank or sign and stop quietly at a comma, so this check has to come before it.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// What a plan's prompt line says.
struct PromptLine {
  std::size_t tokens = 0;
  std::size_t window = 0;
  bool exact = false;
  bool shortened = false;
};

/// A plan's prompt line read back; nothing when `line` is no well-formed one.
std::optional<PromptLine> promptLine(std::string_view line) {
  constexpr std::string_view kHead = "  Prompt: ";
  constexpr std::string_view kAbout = "about ";
  constexpr std::string_view kTail = " tokens";
  constexpr std::string_view kEstimated = " (estimated)";
  constexpr std::string_view kShortened = "; the diff would be shortened to fit";
  // The line is peeled from both ends until only the numbers are left. "  Prompt: about 900 of
  // 4096 tokens (estimated)" loses its head and "about ", then " (estimated)" and " tokens", which
  // leaves "900 of 4096".
  if (!line.starts_with(kHead)) return std::nullopt;
  line.remove_prefix(kHead.size());
  PromptLine read;
  read.exact = !line.starts_with(kAbout);
  if (!read.exact) line.remove_prefix(kAbout.size());
  // The note on shortening stands last on the line, so it has to come off before the endings in
  // front of it can be recognised.
  read.shortened = line.ends_with(kShortened);
  if (read.shortened) line.remove_suffix(kShortened.size());
  // An estimate says so, an exact count does not.
  if (line.ends_with(kEstimated) == read.exact) return std::nullopt;
  // Past the check above, "about " and " (estimated)" are either both present or both absent; a
  // line with just one of them has been turned down.
  if (!read.exact) line.remove_suffix(kEstimated.size());
  if (!line.ends_with(kTail)) return std::nullopt;
  line.remove_suffix(kTail.size());
  // For "900 of 4096" this is 3, so the numbers are characters 0 to 2 and everything from 7 on,
  // past the four characters of " of ". The check for npos comes first, since the offsets mean
  // nothing without a match.
  const std::size_t of = line.find(" of ");
  if (of == std::string_view::npos || !allDigits(line.substr(0, of)) || !allDigits(line.substr(of + 4))) {
    return std::nullopt;
  }
  // Both parts are known to be non-empty runs of digits here, so the conversion can fail only on a
  // number too large for the type.
  read.tokens = std::stoul(std::string(line.substr(0, of)));
  read.window = std::stoul(std::string(line.substr(of + 4)));
  return read;
}

/// The prompt lines of a plan, in order.
std::vector<PromptLine> promptLines(const std::string& out) {
  // Lines that do not parse are skipped silently, so callers also check how many were found.
  std::vector<PromptLine> found;
  for (const std::string& line : lines(out)) {
    if (const auto read = promptLine(line)) found.push_back(*read);
  }
  return found;
}

/// The groups a plan says would be committed, in order.
std::vector<Group> planOf(const std::string& out) {
  // A small state machine: a heading opens a group, indented lines add files to it, and its prompt
  // line closes and stores it. A group that never reaches a prompt line is not in the result.
  std::vector<Group> plan;
  Group pending;
  bool reading = false;
  for (const std::string& line : lines(out)) {
    if (line.rfind("Processing scope: ", 0) == 0) {
      // 18 is the length of "Processing scope: "; the rest of the line is the label. Assigning a
      // whole new group also drops files gathered under an earlier heading.
      pending = {line.substr(18), {}};
      reading = true;
    } else if (line == "Tracked unstaged files:" || line == "Untracked files:") {
      // Both headings give an empty label, so the groups of tracked and untracked leftovers are
      // told apart just by their place in the plan and their files.
      pending = {"", {}};
      reading = true;
    } else if (const auto prompt = promptLine(line); reading && prompt) {
      pending.shortened = prompt->shortened;
      // Sorted so that the comparison does not depend on the order in which the plan lists the
      // files.
      std::sort(pending.files.begin(), pending.files.end());
      plan.push_back(pending);
      // Indented lines after the prompt line belong to no group and are ignored until the next
      // heading.
      reading = false;
    } else if (reading && line.rfind("  Prompt:", 0) == 0) {
      // Prompt lines are indented like file names. Without this branch, one with unexpected
      // wording would be taken for a file and the real cause would be hard to see.
      ADD_FAILURE() << "unexpected prompt line: " << line;
    } else if (reading && line.rfind("  ", 0) == 0 && line.rfind("  Paths: ", 0) != 0) {
      // Drops the two-space indent. The "  Paths: " line is indented too but is no file, hence its
      // exclusion in the condition.
      pending.files.push_back(line.substr(2));
    }
  }
  return plan;
}

/// The groups a run committed, read back from its commits (the fake model
/// writes "feat(SCOPE): update SCOPE" for a scope, "chore: ..." otherwise).
std::vector<Group> committedSince(CommitBox& repo, const std::string& head) {
  std::vector<Group> groups;
  for (const std::string& commit : repo.commitsSince(head)) {
    const std::string subject = repo.subjectOf(commit);
    std::string label;
    if (subject.rfind("feat(", 0) == 0 && subject.find("): ") != std::string::npos) {
      // In "feat(api): update api" the scope starts at 5, after "feat(", and "): " is found at 8,
      // so three characters are taken: "api". Other subjects keep the empty label, which matches
      // the plan's label for remaining files.
      label = subject.substr(5, subject.find("): ") - 5);
    }
    groups.push_back({label, repo.filesOf(commit)});
  }
  return groups;
}

// One repository state and the groups expected from it, in commit order. The name becomes part of
// the test's name, so it must be unique and made of letters and digits.
struct Fixture {
  const char* name;
  std::function<void(CommitBox&)> setUp;
  std::vector<Group> expected;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// With "core" and 300 lines this gives over 32,000 bytes. Because the word changes on every line,
// a rewrite with another word puts both the old and the new text into the diff.
std::string manyLines(int count, const std::string& word) {
  std::string text;
  // Long lines: the diff must outgrow the prompt's budget, not just the filter's line limit.
  for (int i = 0; i < count; ++i) text += word + " " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  return text;
}

std::vector<Fixture> fixtures() {
  return {
      {"ScopesThenUntracked",
       [](CommitBox& repo) {
         repo.box.write("src/api/handler.go", "package api\n");
         repo.box.write("docs/guide.md", "# Guide\n");
         repo.box.write("README.md", "readme\n");
         repo.box.commitAll("initial");
         repo.seed({{"api", {"src/api/"}}, {"docs", {"docs/"}}});
         repo.box.write("src/api/handler.go", "package api\n\nfunc Handle() {}\n");
         // Untracked, but below a scope's path: it belongs to the docs group and not to the
         // untracked files.
         repo.box.write("docs/new.md", "# New\n");
         repo.box.write("notes.txt", "a note\n");
       },
       {{"api", {"src/api/handler.go"}}, {"docs", {"docs/new.md"}}, {"", {"notes.txt"}}}},
      // Overlapping prefixes (a file goes with the first scope in byte order),
      // a scope left with nothing, a staged rename and deletion, a file staged
      // before the run, remaining tracked and untracked files.
      {"OverlapsRenamesAndStagedFiles",
       [](CommitBox& repo) {
         repo.box.write("src/api/a.go", "a\n");
         repo.box.write("src/core.go", manyLines(300, "core"));
         // Not below src/, yet it falls to core, whose path is "src" without a slash and so
         // matches as a plain prefix.
         repo.box.write("src2/readme", "r\n");
         repo.box.write("Docs/intro.md", "intro\n");
         repo.box.write("web/old.js", "old\n");
         repo.box.write("README.md", "readme\n");
         repo.box.commitAll("initial");
         // Byte order puts capitals first: Docs, api, core, web, zeta. api takes the files below
         // src/api/ before core can, and zeta, with the same path as api, is left with nothing and
         // makes no group.
         repo.seed({{"api", {"src/api/"}},
                    {"core", {"src"}},
                    {"zeta", {"src/api/"}},
                    {"Docs", {"Docs/"}},
                    {"web", {"web/"}}});
         repo.box.write("src/api/a.go", "a2\n");
         repo.box.write("src/api/new.go", "n\n");
         repo.box.git({"add", "src/api/new.go"});
         // Every line differs from the committed text, which makes core the one group here whose
         // diff is expected to be shortened.
         repo.box.write("src/core.go", manyLines(300, "changed"));
         repo.box.write("src2/readme", "r2\n");
         fs::remove(repo.box.repo() + "/Docs/intro.md");
         // The rename counts as two paths, the old and the new, and both must land in the same
         // commit.
         repo.box.git({"mv", "web/old.js", "web/new.js"});
         repo.box.write("README.md", "readme2\n");
         repo.box.write("extra.txt", "staged, outside every scope\n");
         // Staged but in no commit yet, so it is expected beside the untracked notes.txt and not
         // with README.md, which the first commit already holds.
         repo.box.git({"add", "extra.txt"});
         repo.box.write("notes.txt", "n\n");
       },
       {{"Docs", {"Docs/intro.md"}},
        {"api", {"src/api/a.go", "src/api/new.go"}},
        {"core", {"src/core.go", "src2/readme"}, true},
        {"web", {"web/new.js", "web/old.js"}},
        {"", {"README.md"}},
        {"", {"extra.txt", "notes.txt"}}}},
      // No commit yet: nothing to reset to, every file is new.
      {"FirstCommitOfARepository",
       [](CommitBox& repo) {
         repo.seed({{"api", {"src/api/"}}});
         repo.box.write("src/api/a.go", "a\n");
         repo.box.write("README.md", "readme\n");
         // Staging does not make this a tracked change when there is no commit to compare with:
         // one group of leftovers is expected.
         repo.box.git({"add", "README.md"});
       },
       {{"api", {"src/api/a.go"}}, {"", {"README.md"}}}},
      {"NoScopedChanges",
       [](CommitBox& repo) {
         repo.box.write("src/api/a.go", "a\n");
         repo.box.write("README.md", "readme\n");
         repo.box.commitAll("initial");
         repo.seed({{"api", {"src/api/"}}});
         repo.box.write("README.md", "readme2\n");
         repo.box.write("notes.txt", "n\n");
       },
       {{"", {"README.md"}}, {"", {"notes.txt"}}}},
  };
}

class DryRunPlan : public ::testing::TestWithParam<Fixture> {};

// The order matters: the state is recorded, the dry run is checked against it, and only then does
// the real run work on the same repository. Had the dry run altered anything, the second
// comparison would no longer test the plan.
TEST_P(DryRunPlan, ChangesNothingAndMatchesTheAutoRunThatFollows) {
  const Fixture& fixture = GetParam();
  CommitBox repo;
  fixture.setUp(repo);
  repo.box.addOrigin();
  Snapshot before(repo);
  // The tree includes .git, so the index, refs and objects are compared byte for byte along with
  // the working files.
  const auto repoBefore = treeOf(repo.box.repo());
  const auto dataBefore = treeOf(repo.box.dataHome());

  const ProcResult dry = repo.runDetached({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(changedEntries(repoBefore, treeOf(repo.box.repo())), std::vector<std::string>{}) << dry.out;
  EXPECT_EQ(changedEntries(dataBefore, treeOf(repo.box.dataHome())), std::vector<std::string>{});
  // The message calls front() on the list, which is fine because it is evaluated only when the
  // expectation fails, and then the list is not empty.
  EXPECT_TRUE(repo.ollama.requests().empty()) << repo.ollama.requests().front().path;
  EXPECT_EQ(lines(dry.out).back(), "Dry run: nothing was changed") << dry.out;

  const std::vector<Group> plan = planOf(dry.out);
  EXPECT_EQ(plan, fixture.expected) << dry.out;
  // Needed because comparing groups ignores `shortened`. Both sizes bound the loop, since a
  // mismatch above is reported without ending the test.
  for (std::size_t i = 0; i < plan.size() && i < fixture.expected.size(); ++i) {
    EXPECT_EQ(plan[i].shortened, fixture.expected[i].shortened) << plan[i] << "\n" << dry.out;
  }

  const ProcResult real = repo.box.run({"--auto"});
  ASSERT_EQ(real.status, 0) << real.out << real.err;
  before.verify();
  // Compared with the plan as printed rather than with the fixture, so this checks the promise the
  // dry run made to the user.
  EXPECT_EQ(committedSince(repo, before.head()), plan) << real.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DryRunPlan, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& param) { return std::string(param.param.name); });

// A real run would rename the legacy file and leave it and its archive out of
// every group; the plan, made without migrating, shows the file left out too.
TEST(DryRun, ALegacyFileIsShownLeftOutAsTheRealRunLeavesIt) {
  CommitBox repo;
  repo.box.write("src/api/a.go", "a\n");
  repo.box.commitAll("initial");
  repo.box.addOrigin();
  repo.seed({{"api", {"src/api/"}}});
  // Written after the commit, so it is untracked and would join notes.txt among the leftovers if
  // it were not left out on purpose.
  repo.box.write(".github/scopes.json", R"([{"scope": "api", "path": "src/api/"}])");
  repo.box.write("src/api/a.go", "a2\n");
  repo.box.write("notes.txt", "n\n");
  Snapshot before(repo, {".github/scopes.json"});

  const ProcResult dry = repo.runDetached({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  const auto out = lines(dry.out);
  EXPECT_TRUE(contains(out,
                       "  It would leave .github/scopes.json and its .migrated.* archive out of every commit, "
                       "for you to commit or delete"))
      << dry.out;
  const std::vector<Group> plan = planOf(dry.out);
  EXPECT_EQ(plan, (std::vector<Group>{{"api", {"src/api/a.go"}}, {"", {"notes.txt"}}})) << dry.out;
  // Still under its old name: the dry run foretells the migration without carrying it out.
  EXPECT_TRUE(fs::exists(repo.box.repo() + "/.github/scopes.json"));

  const ProcResult real = repo.box.run({"--auto"});
  ASSERT_EQ(real.status, 0) << real.out << real.err;
  before.verify();
  EXPECT_EQ(committedSince(repo, before.head()), plan) << real.out;
}

TEST(DryRun, WithoutScopesSaysHowToCreateThemAndCreatesNoStore) {
  CommitBox repo;
  repo.box.write("a.txt", "a\n");
  repo.box.commitAll("initial");
  repo.box.write("a.txt", "a2\n");
  // Taken once, before the loop, so the check at the end covers both dry runs and the db-path
  // command between them.
  const auto repoBefore = treeOf(repo.box.repo());

  // No database file at all, then one that knows other repositories only.
  for (const bool withStore : {false, true}) {
    if (withStore) {
      // Run here for its side effect: it creates the database file, without any scopes for this
      // repository.
      ASSERT_EQ(repo.box.run({"db-path"}).status, 0);
    }
    // Taken after the store may have been created, so that only what the dry run itself does can
    // show as a change.
    const auto dataBefore = treeOf(repo.box.dataHome());
    const ProcResult r = repo.runDetached({"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto out = lines(r.out);
    EXPECT_TRUE(contains(out, "⚠ No scopes configured for this repository")) << r.out;
    EXPECT_TRUE(contains(out,
                         "Run 'gh korvel init' to configure scopes (a commit run without --dry-run offers to "
                         "generate them)"))
        << r.out;
    EXPECT_TRUE(contains(out, "Dry run: nothing was changed")) << r.out;
    EXPECT_EQ(changedEntries(dataBefore, treeOf(repo.box.dataHome())), std::vector<std::string>{}) << withStore;
    // In the first round this proves that looking for scopes did not create the database.
    EXPECT_EQ(fs::exists(repo.box.dataHome() + "/gh-korvel/gh-korvel.sqlite"), withStore);
  }
  EXPECT_EQ(changedEntries(repoBefore, treeOf(repo.box.repo())), std::vector<std::string>{});
  EXPECT_TRUE(repo.ollama.requests().empty());
}

TEST(DryRun, SwitchFlagAndCommandsThatHaveNone) {
  struct Case {
    std::vector<std::string> args;
    std::string env;  ///< GH_KORVEL_DRY_RUN
    int status;
    std::string line;  ///< a line the output must hold
  };
  // The rows cover the flag alone, the variable alone, what is said about pushing, the variable's
  // spellings, and the refusals by a bad value or by commands without a dry run.
  const std::vector<Case> cases = {
      {{"--dry-run"}, "", 0, "Dry run: nothing was changed"},
      {{}, "1", 0, "Dry run: nothing was changed"},
      {{"--auto", "--push", "--dry-run"}, "", 0, "A real run would push to origin/main"},
      {{"--dry-run"}, "", 0, "A real run would ask before pushing to origin/main"},
      // git's spellings, in any case; anything else stops the run before it starts.
      {{}, "Yes", 0, "Dry run: nothing was changed"},
      {{}, "off", 0, "✓ Done!"},
      {{}, "maybe", 1, "GH_KORVEL_DRY_RUN is 'maybe': use 1, true, yes or on, or 0, false, no or off"},
      {{"--dry-run=yes"}, "", 1, "--dry-run takes no value: give it alone to turn it on"},
      {{"scopes", "edit", "--dry-run"},
       "",
       1,
       "gh-korvel scopes edit has no dry run: run it without --dry-run and GH_KORVEL_DRY_RUN"},
      {{"refresh"}, "1", 1, "gh-korvel refresh has no dry run: run it without --dry-run and GH_KORVEL_DRY_RUN"},
      {{"init", "--dry-run"}, "", 1, "gh-korvel init has no dry run: run it without --dry-run and GH_KORVEL_DRY_RUN"},
  };
  // Each case gets its own repository and model server, so requests from one cannot be counted in
  // another.
  for (const Case& c : cases) {
    CommitBox repo;
    repo.box.write("src/a.go", "a\n");
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.seed({{"core", {"src/"}}});
    repo.box.write("src/a.go", "a2\n");
    const std::string head = repo.head();
    repo.box.extra()["GH_KORVEL_DRY_RUN"] = c.env;
    const ProcResult r = repo.runDetached(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(lines(r.out), c.line)) << ::testing::PrintToString(c.args) << " " << c.env << "\n" << r.out;
    // Without a terminal every question is no: only a run that is no dry run gets as far as the model.
    const bool dry = c.line.rfind("✓ Done!", 0) != 0;
    if (c.status == 1) {
      EXPECT_EQ(lines(r.out).size(), 1u) << "nothing ran before the error\n" << r.out;
    }
    EXPECT_EQ(repo.ollama.requests().empty(), dry) << r.out;
    // Holds even for the "off" row: that run reaches the model, but its question is answered no,
    // so nothing is committed.
    EXPECT_EQ(repo.head(), head);
  }
}

TEST(DryRun, HelpDescribesTheFlagAndTheSwitch) {
  Sandbox box;
  const std::string page = box.run({"--help"}).out;
  // The line breaks on both sides pin the whole line, including its indent and column, not just
  // the wording.
  EXPECT_NE(page.find("\n  GH_KORVEL_DRY_RUN          Show what a commit run would do, changing nothing\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\n  --dry-run                   show what a commit run would do, changing nothing\n"),
            std::string::npos)
      << page;
}

// A real run keeps the vocabulary with the model's listed name; a dry run
// counts with it only for that model, as readiness matches names.
TEST(DryRun, CountsWithTheVocabularyCachedForTheConfiguredModelOnly) {
  struct Case {
    const char* listed;      ///< the model the server lists and the real run used
    const char* configured;  ///< the model the dry run is set to
    bool exact;
  };
  // A name without a tag means ":latest", so "qwen3" may use what "qwen3:latest" left. Another tag
  // of the same family is a different model and falls back to an estimate.
  const Case cases[] = {
      {"qwen3.5:2b", "qwen3.5:2b", true},
      {"qwen3:latest", "qwen3", true},
      {"qwen3.5:2b", "qwen3.5:4b", false},
      {"qwen3:latest", "qwen3:8b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listed) + " then " + c.configured);
    CommitBox repo;
    // The server lists both names, so a missing model cannot be what makes a dry run estimate.
    repo.ollama.setModels({c.listed, c.configured});
    repo.box.write("src/a.go", "package a\n");
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.seed({{"core", {"src/"}}});
    repo.box.write("src/a.go", "package a\n\nfunc A() {}\n");
    repo.box.extra()["GH_KORVEL_MODEL"] = c.listed;
    // This run leaves the vocabulary file that the dry run below may count with.
    ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
    ASSERT_TRUE(fs::exists(repo.box.dataHome() + "/gh-korvel/vocabulary.bin"));

    // The first change is committed by now; without a new one the plan would have no group and no
    // prompt line.
    repo.box.write("src/a.go", "package a\n\nfunc A() { return }\n");
    repo.box.extra()["GH_KORVEL_MODEL"] = c.configured;
    // The real run has already made requests, so the dry run is checked for adding none rather
    // than for an empty list.
    const std::size_t asked = repo.ollama.requests().size();
    const auto dataBefore = treeOf(repo.box.dataHome());
    const ProcResult dry = repo.runDetached({"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(repo.ollama.requests().size(), asked);
    EXPECT_EQ(changedEntries(dataBefore, treeOf(repo.box.dataHome())), std::vector<std::string>{});
    const std::vector<PromptLine> prompts = promptLines(dry.out);
    ASSERT_EQ(prompts.size(), 1u) << dry.out;
    EXPECT_EQ(prompts[0].exact, c.exact) << dry.out;
    EXPECT_EQ(prompts[0].window, 8192u);
    if (!c.exact) continue;

    // Exact means what the server then counts, less its template.
    ASSERT_EQ(repo.box.run({"--auto"}).status, 0);
    const auto counts = repo.ollama.promptCounts();
    // One count for each of the two real runs; the last belongs to the change the dry run had just
    // measured.
    ASSERT_EQ(counts.size(), 2u);
    // The server's count includes 13 tokens of template that the plan leaves out: a plan of 100
    // tokens goes with a count of 113.
    EXPECT_EQ(counts.back(), prompts[0].tokens + 13) << dry.out;
  }
}

TEST(DryRun, AgainstAnOpenAIStyleServerAssumesItsWindowAndAsksNothing) {
  struct Case {
    std::string context;  ///< GH_KORVEL_CONTEXT
    std::string note;
    std::size_t window;  ///< the window the prompt is fitted into
    bool shortened;
  };
  // The note shows the window as configured, while the prompt line shows the one used. 32,768 is
  // therefore reported in full but capped at 8,192, where the same diff fits unshortened.
  const std::vector<Case> cases = {
      {"", "Window: 4,096 tokens, the default when the server is not asked (set GH_KORVEL_CONTEXT to change it)", 4096,
       true},
      {"2048", "Window: 2,048 tokens from GH_KORVEL_CONTEXT (a dry run does not ask the server)", 2048, true},
      // Never more than a real run asks for a commit message.
      {"32768", "Window: 32,768 tokens from GH_KORVEL_CONTEXT (a dry run does not ask the server)", 8192, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    CommitBox repo;
    FakeOpenAI server(Dialect::kLlamaCpp);
    repo.box.write("src/a.go", "package a\n");
    repo.box.commitAll("initial");
    repo.box.addOrigin();
    repo.seed({{"core", {"src/"}}});
    // About 7,500 bytes of diff: over a 4,096-token window by the estimate, well within 8,192.
    std::string body;
    for (int i = 0; i < 200; ++i) body += "var value" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
    repo.box.write("src/a.go", body);
    // Serves two checks: it brings up the notice about regenerating scopes, and it is a leftover
    // file that makes a second group.
    repo.box.write(".gitignore", "*.log\n");
    repo.box.extra()["GH_KORVEL_API"] = "openai";
    repo.box.extra()["GH_KORVEL_OPENAI_URL"] = server.url();
    repo.box.extra()["GH_KORVEL_CONTEXT"] = c.context;

    const ProcResult dry = repo.runDetached({"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().path;
    // The default server is watched too, so a dry run that ignored the chosen API would be
    // noticed.
    EXPECT_TRUE(repo.ollama.requests().empty());
    const auto out = lines(dry.out);
    // Exactly once, although the plan has two groups: the window is explained for the whole run,
    // not for each prompt.
    EXPECT_EQ(std::count(out.begin(), out.end(), c.note), 1) << dry.out;
    EXPECT_TRUE(
        contains(out, "↻ .gitignore changed — a real run would regenerate the scopes with the model server at " +
                          server.url() + "/v1 first; this plan uses the stored ones"))
        << dry.out;
    const std::vector<PromptLine> prompts = promptLines(dry.out);
    ASSERT_EQ(prompts.size(), 2u) << dry.out;  // the scope, then the .gitignore left over
    EXPECT_FALSE(prompts[0].exact);
    EXPECT_EQ(prompts[0].window, c.window);
    EXPECT_EQ(prompts[0].shortened, c.shortened) << dry.out;
    // The prompt must leave at least 96 tokens of the window free: at most 4,000 of 4,096, or
    // 1,952 of 2,048. This holds for shortened diffs as well as for whole ones.
    EXPECT_LE(prompts[0].tokens, c.window - 96) << dry.out;
  }
}

}  // namespace
}  // namespace korvel::testing::commitrun
