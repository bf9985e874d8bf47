// sync as a user meets it, with a recording gh first on PATH: which gh command
// lines run, in which order, what is reported, and where it stops early.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_gh.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/store_seed.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// The scopes have to be seeded under the path git itself reports, without its closing line feed;
// under another spelling, sync might not find them.
std::string repoRoot(Sandbox& box) {
  std::string root = box.git({"rev-parse", "--show-toplevel"});
  while (!root.empty() && root.back() == '\n') root.pop_back();
  return root;
}

// The folder goes first so that its gh is found before an installed one. The rest of PATH is kept
// because git is still needed, with a plain default if PATH is unset.
std::string withFirstOnPath(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return dir + ":" + (path ? path : "/usr/bin:/bin");
}

// A folder holding only a link to git, as a PATH on which gh cannot be found.
std::string pathWithoutGh(const Sandbox& box) {
  const std::string dir = box.root() + "/tools";
  fs::create_directories(dir);
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string entry; std::getline(dirs, entry, ':');) {
    const fs::path git = fs::path(entry) / "git";
    // An empty PATH entry stands for the current directory and is skipped. The search stops at the
    // first executable git, as a second link of the same name could not be created.
    if (!entry.empty() && ::access(git.c_str(), X_OK) == 0) {
      fs::create_symlink(git, dir + "/git");
      break;
    }
  }
  EXPECT_TRUE(fs::exists(dir + "/git")) << "git not found on PATH";
  return dir;
}

// Builds the arguments expected for one create or edit call. The "--" before the name matters for
// a scope called -n, which would otherwise be read as a flag.
Args label(const std::string& action, const std::string& name, const std::string& description,
           const std::string& color) {
  return {"label", action, "--description", description, "--color", color, "--", name};
}

const Args kRepoView{"repo", "view"};
const Args kLabelList{"label", "list", "--json", "name,description,color", "--limit", "10000"};

// A repository with five scopes and a GitHub side that has three of their labels.
struct Synced {
  // Declared before gh because members are built in this order, and gh's initializer already calls
  // box.root().
  Sandbox box;
  FakeGh gh{box.root() + "/fake-gh"};
  std::string manyDescription = "Changes to: ";

  Synced() {
    box.extra()["PATH"] = withFirstOnPath(gh.binDir());
    // Forty prefixes given in reverse: the description lists them as the store returns them, in full.
    std::vector<std::string> many;
    for (int i = 39; i >= 0; --i) many.push_back(fmt::format("pkg/module-{:02}/", i));
    // Builds the text in rising order while the seed was given in falling order. The two-digit
    // padding makes text order equal to number order, so module-09 comes before module-10.
    for (int i = 0; i < 40; ++i) manyDescription += fmt::format("{}pkg/module-{:02}/", i ? ", " : "", i);
    // The names are chosen for their edge cases: -n looks like a flag, and Zeta begins with a
    // capital, which sorts before the small letters.
    seedScopes(box.dataHome(), repoRoot(box),
               {{"api", {"src/api/"}},
                {"core", {"src/core/", "lib/"}},
                {"docs", {"docs/", "README.md"}},
                {"-n", {"bin/"}},
                {"Zeta", many}});
    // core differs in case and description, -n in colour; docs is as sync would make it.
    gh.setOutput("label list", R"([{"name":"CORE","description":"old","color":"a74ad8"},)"
                               R"({"name":"docs","description":"Changes to: README.md, docs/","color":"E3E2A9"},)"
                               R"({"name":"-n","description":"Changes to: bin/","color":"000000"},)"
                               R"({"name":"bug","description":"","color":"d73a4a"}])");
  }
};

// CORE is matched to the scope core despite its case, and docs counts as up to date although its
// colour is in capitals. The label bug belongs to no scope and is not mentioned: sync leaves it
// alone.
const std::string kPlan =
    "Syncing scopes → GitHub labels...\n"
    "\n"
    "Labels to create (2):\n"
    "  + Zeta — Changes to: pkg/module-00/, …\n"
    "  + api — Changes to: src/api/\n"
    "Labels to update (2):\n"
    "  ~ -n — Changes to: bin/\n"
    "  ~ core — Changes to: lib/, src/core/\n"
    "1 label(s) already up to date\n"
    "\n";

// The plan with Zeta's description in full.
std::string planOf(const Synced& s) {
  // Works on a copy, so kPlan stays as it is for the next test. The shortened text must occur in
  // it, since replace throws when given npos as its position.
  std::string plan = kPlan;
  const std::string shortened = "Changes to: pkg/module-00/, …";
  return plan.replace(plan.find(shortened), shortened.size(), s.manyDescription);
}

TEST(Sync, ListsWhatChangesThenCreatesAndUpdatesInNameOrder) {
  Synced s;
  // Only the edit of -n fails. The edit of core comes after it and must still go through, so one
  // refused label does not end the run.
  s.gh.setExit("label edit", "-n", 1);
  s.gh.setOutput("label edit", "", "HTTP 422: Validation Failed\n");

  const ProcResult r = s.box.run({"--auto", "sync"});
  // A label that failed is counted in the summary but leaves the exit status at 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Exact output also proves that nothing gh printed reached the terminal unasked.
  EXPECT_EQ(r.out, planOf(s) +
                       "  ✓ Created: Zeta\n"
                       "  ✓ Created: api\n"
                       "  ✗ Failed: -n\n"
                       "  gh: HTTP 422: Validation Failed\n"
                       "  ↻ Updated: core\n"
                       "\n"
                       "Sync complete! Created: 2 | Updated: 1 | Failed: 1\n");

  // Colours are the first six hex digits of MD5(name), as md5sum prints them.
  const std::vector<Args> expected = {
      kRepoView,
      kLabelList,
      label("create", "Zeta", s.manyDescription, "91526d"),
      label("create", "api", "Changes to: src/api/", "8a5da5"),
      label("edit", "-n", "Changes to: bin/", "9cefd9"),
      label("edit", "core", "Changes to: lib/, src/core/", "a74ad8"),
  };
  // The whole list is compared in order: the two reading calls first, then creations, then
  // updates, each group sorted by name, with no second try for the failed one.
  EXPECT_EQ(s.gh.calls(), expected);
  // No gh call may read from the user's input, where a question from gh could hang the run or
  // swallow keys meant for sync.
  for (const GhStreams& streams : s.gh.streams()) EXPECT_EQ(streams.in, "/dev/null");
}

TEST(Sync, DryRunAndAnsweringNoWriteNothing) {
  Synced s;
  const ProcResult dry = s.box.run({"--dry-run", "sync"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out, planOf(s) + "Dry run: no labels were written\n");
  // A dry run still asks GitHub for the current labels, since the plan can't be worked out without
  // them. What is missing is any create or edit call.
  EXPECT_EQ(s.gh.calls(), (std::vector<Args>{kRepoView, kLabelList}));

  // Without a terminal the question is answered no.
  const ProcResult asked = s.box.run({"sync"});
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  EXPECT_EQ(asked.out, planOf(s) + kNoTerminalWarning + "\nCancelled: no labels were written\n");
  // The fake's record goes on from the dry run, so the same two reading calls appear twice.
  EXPECT_EQ(s.gh.calls(), (std::vector<Args>{kRepoView, kLabelList, kRepoView, kLabelList}));
}

TEST(Sync, TheQuestionOnATerminal) {
  // Enter alone takes the default answer, which is yes; n declines.
  for (const std::string key : {"\r", "n"}) {
    SCOPED_TRACE(key == "\r" ? "Enter" : "n");
    Synced s;
    PtyOptions options;
    options.cwd = s.box.repo();
    options.env = s.box.env();
    options.env["NO_COLOR"] = "1";
    options.inheritEnv = false;
    auto pty = Pty::spawn({binaryPath(), "sync"}, options);
    ASSERT_NE(pty, nullptr);
    // The key is sent only once the question is on the screen, so it is an answer to that question
    // and not input typed ahead.
    ASSERT_TRUE(pty->waitFor("Create 2 and update 2 label(s) on GitHub?")) << pty->output();
    pty->send(key);
    EXPECT_EQ(pty->waitExit(std::chrono::seconds(20)), 0) << pty->output();
    const std::string out = StripAnsi(pty->output());
    EXPECT_NE(out.find("  + api — Changes to: src/api/\n"), std::string::npos) << out;
    // Yes gives 6 calls: two that read, two creations and two edits. No leaves only the 2 that
    // read.
    EXPECT_EQ(s.gh.calls().size(), key == "\r" ? 6U : 2U);
    // Compares two truth values: the summary must be there after Enter and must be absent after n.
    // Both ways of ending give exit status 0.
    EXPECT_EQ(out.find("Sync complete! Created: 2 | Updated: 2 | Failed: 0") != std::string::npos, key == "\r") << out;
  }
}

TEST(Sync, NothingToChangeAsksNothing) {
  Sandbox box;
  FakeGh gh(box.root() + "/fake-gh");
  box.extra()["PATH"] = withFirstOnPath(gh.binDir());
  seedScopes(box.dataHome(), repoRoot(box), {{"api", {"src/api/"}}});
  // This label already has the description and colour that sync would write for the scope api, so
  // there is no difference left to act on.
  gh.setOutput("label list", R"([{"name":"api","description":"Changes to: src/api/","color":"8a5da5"}])");
  // Run without --auto on purpose. Had a question been asked, the warning about the missing
  // terminal would show in the output, which is compared in full.
  const ProcResult r = box.run({"sync"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Syncing scopes → GitHub labels...\n\n✓ All 1 label(s) are up to date\n");
  EXPECT_EQ(gh.calls(), (std::vector<Args>{kRepoView, kLabelList}));
}

TEST(Sync, StopsBeforeTouchingAnyLabel) {
  // kRowWithout is a repository that is stored but has no scopes, kNone one that is not stored at
  // all. Both must give the same hint to run init.
  enum class Scopes { kNone, kRowWithout, kSome };
  enum class Gh { kFake, kMissing, kCannotStart };
  struct Case {
    const char* label;
    bool inRepo;
    Scopes scopes;
    Gh gh;
    // Exit status the fake gives for gh repo view; repoViewError is the text it prints with it.
    int repoViewStatus;
    std::string remote;  // origin's URL; "" for none
    std::string repoViewError;
    std::string out;
    // The gh calls expected before the stop. An empty list means that sync ended before any gh
    // call was recorded.
    std::vector<Args> calls;
  };
  const std::string notConfigured = "Repository not configured — run 'gh korvel init' first\n";
  const std::string signIn =
      "  gh: To get started with GitHub CLI, please run:  gh auth login\n"
      "Error: not signed in to GitHub — run 'gh auth login', then 'gh korvel sync' again\n";
  // Two cases share this message from gh. The closing line differs only because one has a remote
  // elsewhere and the other has none, so sync must look at the remotes itself.
  const std::string noHost = "none of the git remotes configured for this repository point to a known GitHub host.";
  // The rows also fix the order of the checks. With neither scopes nor gh, the missing scopes are
  // reported, so the store is read before gh is looked for.
  const std::vector<Case> cases = {
      {"outside a repository", false, Scopes::kSome, Gh::kFake, 0, "", "", "Not in a git repository\n", {}},
      {"never configured", true, Scopes::kNone, Gh::kFake, 0, "", "", notConfigured, {}},
      {"stored without scopes", true, Scopes::kRowWithout, Gh::kFake, 0, "", "", notConfigured, {}},
      {"no scopes, and no gh either", true, Scopes::kNone, Gh::kMissing, 0, "", "", notConfigured, {}},
      {"gh not on PATH", true, Scopes::kSome, Gh::kMissing, 0, "", "", "Error: 'gh' command not found\n", {}},
      {"not signed in",
       true,
       Scopes::kSome,
       Gh::kFake,
       4,
       "git@github.com:o/r.git",
       "To get started with GitHub CLI, please run:  gh auth login\n",
       signIn,
       {kRepoView}},
      {"remote elsewhere",
       true,
       Scopes::kSome,
       Gh::kFake,
       1,
       "https://gitlab.example.com/o/r.git",
       noHost + "\n",
       "  gh: " + noHost +
           "\nError: the remote origin (https://gitlab.example.com/o/r.git) is not on GitHub — sync makes labels on "
           "a GitHub repository\n",
       {kRepoView}},
      {"no remote",
       true,
       Scopes::kSome,
       Gh::kFake,
       1,
       "",
       noHost + "\n",
       "  gh: " + noHost + "\nError: this repository has no remote — sync makes labels on its GitHub repository\n",
       {kRepoView}},
      {"on GitHub but not found",
       true,
       Scopes::kSome,
       Gh::kFake,
       1,
       "ssh://git@github.com/o/gone.git",
       "GraphQL: Could not resolve to a Repository\n",
       "  gh: GraphQL: Could not resolve to a Repository\n"
       "Error: gh could not open the GitHub repository of remote origin\n",
       {kRepoView}},
      {"gh cannot start",
       true,
       Scopes::kSome,
       Gh::kCannotStart,
       0,
       "",
       "",
       "Error: 'gh' could not be started: No such file or directory\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    FakeGh gh(box.root() + "/fake-gh");
    gh.setExit("repo view", "", c.repoViewStatus);
    gh.setOutput("repo view", "", c.repoViewError);
    if (!c.remote.empty()) box.git({"remote", "add", "origin", c.remote});
    // Each kind needs its own PATH. The repository commands of the test go through git, so the two
    // kinds without a working gh still get a folder with a link to it.
    if (c.gh == Gh::kFake) {
      box.extra()["PATH"] = withFirstOnPath(gh.binDir());
    } else if (c.gh == Gh::kMissing) {
      box.extra()["PATH"] = pathWithoutGh(box);
    } else {
      // Executable, so it is found, but its interpreter does not exist.
      const std::string dir = box.root() + "/broken";
      // Starting a script whose interpreter is missing fails with "No such file or directory"
      // although the script itself exists. This is the reason the expected message gives.
      writeFile(dir + "/gh", "#!/nonexistent/interpreter\n");
      ::chmod((dir + "/gh").c_str(), 0755);
      // No other gh after it: the search must not go on to one installed here.
      box.extra()["PATH"] = dir + ":" + pathWithoutGh(box);
    }
    // For kNone neither line applies and nothing is seeded. The next one passes an empty list, to
    // store the repository without any scope.
    if (c.scopes == Scopes::kSome) seedScopes(box.dataHome(), repoRoot(box), {{"api", {"api/"}}});
    if (c.scopes == Scopes::kRowWithout) seedScopes(box.dataHome(), repoRoot(box), {});

    const ProcResult r = box.run({"sync"}, c.inRepo ? box.repo() : box.home());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    // Checked for every row, the ones with another gh or none included: there the fake is not on
    // PATH, so its record has to be empty.
    EXPECT_EQ(gh.calls(), c.calls);
  }
}

}  // namespace
}  // namespace korvel::testing
