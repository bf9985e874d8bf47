// list as a user meets it: the table over every stored repository, the empty
// store, and the same answer wherever it is run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/ui/style.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/store_seed.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

// Names run s1 to s{count}, so the keys differ and the map holds exactly count scopes, each with
// one folder; 0 gives an empty map. The table prints only that number.
core::ScopeMap scopesNamed(int count) {
  core::ScopeMap scopes;
  for (int i = 1; i <= count; ++i) scopes[fmt::format("s{}", i)] = {fmt::format("dir{}/", i)};
  return scopes;
}

// 99 characters long with a last part of 33, so this one row sets the width of both the Name and
// the Path column.
const std::string kLongRoot =
    "/srv/build/agents/worker-17/checkouts/very-long-organisation-name/an-unusually-long-repository-name";

TEST(List, TableShowsEveryRepositoryNewestFirst) {
  Sandbox box;
  // Saved oldest first under other times than their listing order, so only updated_at orders them.
  seedScopes(box.dataHome(), "/home/u/demo", scopesNamed(3), "2024-01-01 10:00:00");
  // A repository stored with no scopes still gets its row, with a count of 0.
  seedScopes(box.dataHome(), "/home/u/日本語", {}, "2024-03-01 10:00:00");
  seedScopes(box.dataHome(), kLongRoot, scopesNamed(12), "2024-02-01 10:00:00");

  // The wide name measures 6 columns for its 9 bytes; the long path is never cut.
  const std::string expected =
      "Repositories\n"
      "\n"
      "┌───────────────────────────────────┬───────────────────────────────────────────────────────────────────────────"
      "──────────────────────────┬────────┐\n"
      "│ Name                              │ Path                                                                      "
      "                          │ Scopes │\n"
      "├───────────────────────────────────┼───────────────────────────────────────────────────────────────────────────"
      "──────────────────────────┼────────┤\n"
      "│ 日本語                            │ /home/u/日本語                                                            "
      "                          │      0 │\n"
      "│ an-unusually-long-repository-name │ "
      "/srv/build/agents/worker-17/checkouts/very-long-organisation-name/an-unusually-long-repository-name │     12 │\n"
      "│ demo                              │ /home/u/demo                                                              "
      "                          │      3 │\n"
      "└───────────────────────────────────┴───────────────────────────────────────────────────────────────────────────"
      "──────────────────────────┴────────┘\n";

  // Far narrower than the table, which is 148 columns wide: cells of 35, 101 and 8 plus four
  // borders. The output must neither wrap nor shorten to fit.
  box.extra()["COLUMNS"] = "40";
  for (const std::string& cwd : {box.repo(), box.home()}) {
    const ProcResult r = box.run({"list"}, cwd);
    EXPECT_EQ(r.status, 0) << cwd;
    EXPECT_EQ(r.out, expected) << cwd;
    EXPECT_EQ(r.err, "") << cwd;
  }
}

TEST(List, HeaderAndNameColumnAreBoldWhenColourIsOn) {
  Sandbox box;
  seedScopes(box.dataHome(), "/home/u/demo", scopesNamed(3));
  // The output is captured here, not shown on a terminal, so colour has to be forced on for the
  // run.
  box.extra()["CLICOLOR_FORCE"] = "1";
  const ProcResult r = box.run({"list"});
  ASSERT_EQ(r.status, 0);

  // The colour switch is shared by this whole process and the expected text is built with the same
  // ui helpers, so it is turned on for that and put back afterwards. No assertion stands in
  // between, since an early return would leave colour on for later tests.
  const bool colour = ui::ColorEnabled();
  ui::SetColorEnabled(true);
  // Padding is counted on visible characters and stays outside the bold: Path is followed by 8
  // spaces to reach the 12 of /home/u/demo, then the one before the border. Paths and counts stay
  // plain.
  const std::string expected = ui::Render(ui::Style::kMagentaBold, "Repositories") + "\n\n" +
                               "┌──────┬──────────────┬────────┐\n"
                               "│ " +
                               ui::Bold("Name") + " │ " + ui::Bold("Path") + "         │ " + ui::Bold("Scopes") +
                               " │\n"
                               "├──────┼──────────────┼────────┤\n"
                               "│ " +
                               ui::Bold("demo") +
                               " │ /home/u/demo │      3 │\n"
                               "└──────┴──────────────┴────────┘\n";
  const std::string bold = ui::Bold("demo");
  ui::SetColorEnabled(colour);

  // If Bold returned its text unchanged, the expected table would hold no bold either and the
  // comparison below could pass without testing it.
  ASSERT_NE(bold, "demo") << "the console renders no bold even with colour on";
  EXPECT_EQ(r.out, expected);
  // With the escapes stripped the columns must still line up, which shows that they were not
  // measured as width.
  EXPECT_EQ(StripAnsi(r.out),
            "Repositories\n\n"
            "┌──────┬──────────────┬────────┐\n"
            "│ Name │ Path         │ Scopes │\n"
            "├──────┼──────────────┼────────┤\n"
            "│ demo │ /home/u/demo │      3 │\n"
            "└──────┴──────────────┴────────┘\n");
}

// Nothing is seeded, so the list has no repository to show. That counts as a normal answer with
// status 0, and the heading is still printed above the hint.
TEST(List, EmptyStoreSaysHowToStart) {
  Sandbox box;
  const std::string expected =
      "Repositories\n"
      "\n"
      "No repositories configured yet\n"
      "\n"
      "Run 'gh korvel init' in a git repository to get started\n";
  for (const std::string& cwd : {box.repo(), box.home()}) {
    const ProcResult r = box.run({"list"}, cwd);
    EXPECT_EQ(r.status, 0) << cwd;
    EXPECT_EQ(r.out, expected) << cwd;
  }
}

}  // namespace
}  // namespace korvel::testing
