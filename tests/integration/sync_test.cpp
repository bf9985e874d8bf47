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

#include "internal/ui/style.hpp"
#include "tests/support/fake_gh.hpp"
#include "tests/support/store_seed.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

std::string repoRoot(Sandbox& box) {
  std::string root = box.git({"rev-parse", "--show-toplevel"});
  while (!root.empty() && root.back() == '\n') root.pop_back();
  return root;
}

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
    if (!entry.empty() && ::access(git.c_str(), X_OK) == 0) {
      fs::create_symlink(git, dir + "/git");
      break;
    }
  }
  EXPECT_TRUE(fs::exists(dir + "/git")) << "git not found on PATH";
  return dir;
}

Args label(const std::string& action, const std::string& name, const std::string& description,
           const std::string& color) {
  return {"label", action, "--description", description, "--color", color, "--", name};
}

TEST(Sync, CreatesElseEditsEachLabelInNameOrder) {
  Sandbox box;
  FakeGh gh(box.root() + "/fake-gh");
  box.extra()["PATH"] = withFirstOnPath(gh.binDir());

  // Forty prefixes given in reverse: the description lists them as the store returns them, in full.
  std::vector<std::string> many;
  for (int i = 39; i >= 0; --i) many.push_back(fmt::format("pkg/module-{:02}/", i));
  std::string manyDescription = "Changes to: ";
  for (int i = 0; i < 40; ++i) manyDescription += fmt::format("{}pkg/module-{:02}/", i ? ", " : "", i);

  seedScopes(box.dataHome(), repoRoot(box),
             {{"api", {"src/api/"}},
              {"core", {"src/core/", "lib/"}},
              {"docs", {"docs/", "README.md"}},
              {"-n", {"bin/"}},
              {"Zeta", many}});
  gh.setExit("label create", "-n", 1);
  gh.setExit("label create", "core", 1);
  gh.setExit("label create", "Zeta", 1);
  gh.setExit("label edit", "Zeta", 1);

  // Zeta fails both ways and the scopes after it are still synced.
  const ProcResult r = box.run({"sync"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Exact output also proves that nothing gh printed reached the terminal.
  EXPECT_EQ(r.out,
            "Syncing scopes → GitHub labels...\n"
            "\n"
            "  ↻ Updated: -n\n"
            "  ✗ Failed: Zeta\n"
            "  ✓ Created: api\n"
            "  ↻ Updated: core\n"
            "  ✓ Created: docs\n"
            "\n"
            "Sync complete! Created: 2 | Updated: 2 | Failed: 1\n");

  // Colours are the first six hex digits of MD5(name), as md5sum prints them.
  const std::vector<Args> expected = {
      {"repo", "view"},
      label("create", "-n", "Changes to: bin/", "9cefd9"),
      label("edit", "-n", "Changes to: bin/", "9cefd9"),
      label("create", "Zeta", manyDescription, "91526d"),
      label("edit", "Zeta", manyDescription, "91526d"),
      label("create", "api", "Changes to: src/api/", "8a5da5"),
      label("create", "core", "Changes to: lib/, src/core/", "a74ad8"),
      label("edit", "core", "Changes to: lib/, src/core/", "a74ad8"),
      label("create", "docs", "Changes to: README.md, docs/", "e3e2a9"),
  };
  EXPECT_EQ(gh.calls(), expected);
  const std::vector<GhStreams> streams = gh.streams();
  ASSERT_EQ(streams.size(), expected.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].in, "/dev/null") << "call " << i;
    EXPECT_EQ(streams[i].out, "/dev/null") << "call " << i;
    EXPECT_EQ(streams[i].err, "/dev/null") << "call " << i;
  }
}

TEST(Sync, MarksAreColouredAndNamesPlain) {
  Sandbox box;
  FakeGh gh(box.root() + "/fake-gh");
  box.extra()["PATH"] = withFirstOnPath(gh.binDir());
  box.extra()["CLICOLOR_FORCE"] = "1";
  seedScopes(box.dataHome(), repoRoot(box), {{"api", {"api/"}}, {"core", {"core/"}}, {"docs", {"docs/"}}});
  gh.setExit("label create", "", 1);
  gh.setExit("label create", "api", 0);
  gh.setExit("label edit", "docs", 1);

  const ProcResult r = box.run({"sync"});
  ASSERT_EQ(r.status, 0);

  const bool colour = ui::ColorEnabled();
  ui::SetColorEnabled(true);
  const std::string expected =
      ui::Render(ui::Style::kMagentaBold, "Syncing scopes → GitHub labels...") + "\n\n" + "  " + ui::Green("✓") +
      " Created: api\n" + "  " + ui::Yellow("↻") + " Updated: core\n" + "  " + ui::Red("✗") + " Failed: docs\n\n" +
      ui::Render(ui::Style::kSuccessBold, "Sync complete! Created: 1 | Updated: 1 | Failed: 1") + "\n";
  const std::string green = ui::Green("✓");
  ui::SetColorEnabled(colour);
  ASSERT_NE(green, "✓") << "the console renders no colour even when forced";
  EXPECT_EQ(r.out, expected);
}

TEST(Sync, StopsBeforeTouchingAnyLabel) {
  enum class Scopes { kNone, kRowWithout, kSome };
  enum class Gh { kFake, kMissing, kCannotStart };
  struct Case {
    const char* label;
    bool inRepo;
    Scopes scopes;
    Gh gh;
    int repoViewStatus;
    std::string out;
    std::vector<Args> calls;
  };
  const std::string notConfigured = "Repository not configured — run 'gh korvel init' first\n";
  const std::string notGitHub = "Error: Not a GitHub repository or not authenticated\n";
  const std::vector<Case> cases = {
      {"outside a repository", false, Scopes::kSome, Gh::kFake, 0, "Not in a git repository\n", {}},
      {"never configured", true, Scopes::kNone, Gh::kFake, 0, notConfigured, {}},
      {"stored without scopes", true, Scopes::kRowWithout, Gh::kFake, 0, notConfigured, {}},
      {"no scopes, and no gh either", true, Scopes::kNone, Gh::kMissing, 0, notConfigured, {}},
      {"gh not on PATH", true, Scopes::kSome, Gh::kMissing, 0, "Error: 'gh' command not found\n", {}},
      {"repo view fails", true, Scopes::kSome, Gh::kFake, 1, notGitHub, {{"repo", "view"}}},
      {"repo view fails as unauthenticated", true, Scopes::kSome, Gh::kFake, 4, notGitHub, {{"repo", "view"}}},
      {"gh cannot start", true, Scopes::kSome, Gh::kCannotStart, 0, notGitHub, {}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    FakeGh gh(box.root() + "/fake-gh");
    gh.setExit("repo view", "", c.repoViewStatus);
    if (c.gh == Gh::kFake) {
      box.extra()["PATH"] = withFirstOnPath(gh.binDir());
    } else if (c.gh == Gh::kMissing) {
      box.extra()["PATH"] = pathWithoutGh(box);
    } else {
      // Executable, so it is found, but its interpreter does not exist.
      const std::string dir = box.root() + "/broken";
      writeFile(dir + "/gh", "#!/nonexistent/interpreter\n");
      ::chmod((dir + "/gh").c_str(), 0755);
      box.extra()["PATH"] = withFirstOnPath(dir);
    }
    if (c.scopes == Scopes::kSome) seedScopes(box.dataHome(), repoRoot(box), {{"api", {"api/"}}});
    if (c.scopes == Scopes::kRowWithout) seedScopes(box.dataHome(), repoRoot(box), {});

    const ProcResult r = box.run({"sync"}, c.inRepo ? box.repo() : box.home());
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(gh.calls(), c.calls) << c.label;
  }
}

}  // namespace
}  // namespace korvel::testing
