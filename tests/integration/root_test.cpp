// The command line as a user meets it: version, help, db-path, parse errors,
// and when the data directory comes into being.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

// The file is opened read-only, so the check itself can't create a database. A file that is
// missing or can't be opened gives an empty list, which fails a comparison with the expected table
// names.
std::vector<std::string> tables(const std::string& dbPath) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    // The LIKE filter drops SQLite's own tables, such as sqlite_sequence. The rows are sorted
    // because the caller compares the result with a literal vector, where order counts.
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
  }
  // The close stands outside the if because SQLite usually hands back a handle even when the open
  // fails, and that handle has to be released too. Closing a null handle does nothing.
  sqlite3_close(db);
  return names;
}

TEST(Root, VersionCommandAndFlagsPrintTheSameLine) {
  Sandbox box;
  for (const std::string arg : {"version", "-v", "--version"}) {
    const ProcResult r = box.run({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "gh-korvel v3.0.0\n") << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  // Checked after all three spellings have run, so a data directory made by any one of them fails
  // here.
  EXPECT_FALSE(fs::exists(box.dataHome())) << "version must not open the store";

  // The version flag belongs to the root alone.
  const ProcResult onSub = box.run({"list", "--version"});
  // The same flag after a subcommand is refused with status 1, and the message is expected on
  // standard output, not on standard error.
  EXPECT_EQ(onSub.status, 1);
  EXPECT_EQ(onSub.out, "unknown flag for list: --version\n");
}

TEST(Root, HelpNeverCreatesTheDataDirectory) {
  Sandbox box;
  const std::string dbPath = box.dataHome() + "/gh-korvel/gh-korvel.sqlite";
  // The element type is spelled out because nested braces alone give the loop no type to deduce.
  // The last row puts a global flag ahead of the word help, which must still be read as the
  // command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help"}, {"--help"}, {"-h"}, {"list", "--help"}, {"help", "sync"}, {"--auto", "help"}}) {
    const ProcResult r = box.run(args);
    EXPECT_EQ(r.status, 0) << args.front();
    EXPECT_NE(r.out, "") << args.front();
  }
  EXPECT_FALSE(fs::exists(box.dataHome()));

  const ProcResult root = box.run({"help"});
  EXPECT_NE(root.out.find("AI-powered scoped git commits driven by a local Ollama model.\n"), std::string::npos);
  // The page names the database path although nothing exists there yet; the check just before has
  // shown that the data directory is absent.
  EXPECT_NE(root.out.find("Database:\n  " + dbPath + "\n"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("  GH_KORVEL_OLLAMA_HOST      Ollama server URL (default http://127.0.0.1:11434)\n"),
            std::string::npos);
  EXPECT_NE(root.out.find("  GH_KORVEL_NO_AUTO_REFRESH  Don't auto-regenerate scopes on .gitignore change\n"),
            std::string::npos);
  // Every key of git's configuration is listed.
  for (const char* key :
       {"korvel.model", "korvel.host", "korvel.api", "korvel.openaiUrl", "korvel.timeout", "korvel.context",
        "korvel.push", "korvel.autoRefresh", "korvel.prefetch", "korvel.body", "korvel.language", "korvel.instructions",
        "korvel.types", "korvel.ticket", "korvel.ticketPattern"}) {
    EXPECT_NE(root.out.find(key), std::string::npos) << key;
  }
  for (const char* command : {"init", "refresh", "list", "remove", "sync", "db-path", "version"}) {
    EXPECT_NE(root.out.find(command), std::string::npos) << command;
  }
  // Both ways of asking for the root's help must give the same bytes, so the checks made on one
  // page hold for the other.
  EXPECT_EQ(box.run({"--help"}).out, root.out);

  const ProcResult sync = box.run({"help", "sync"});
  EXPECT_NE(sync.out.find("Sync scopes to GitHub labels"), std::string::npos) << sync.out;
  EXPECT_EQ(sync.out, box.run({"sync", "--help"}).out);
}

// The parser, the root's list and the help pages all come from the one command table.
TEST(Root, EveryRowOfTheCommandTableIsACommandWithItsOwnHelp) {
  Sandbox box;
  // Each page that lists subcommands ("" the root's, else the parent's), and how far it was read.
  struct Listing {
    std::string page;
    // Position in page from which the next row is searched. It starts at the "Subcommands:"
    // heading and moves forward with each row found; npos means the heading was not there.
    std::size_t listed = 0;
  };
  // Keyed by the parent's full name. References into a std::map stay valid when other entries are
  // inserted, which is what lets listingOf hand one out.
  std::map<std::string, Listing> listings;
  // Fetches a parent's help page on the first request and returns the same entry afterwards, so
  // the reading position carries over from one table row to the next.
  auto listingOf = [&](const std::string& parent) -> Listing& {
    Listing& listing = listings[parent];
    if (listing.page.empty()) {
      std::vector<std::string> args{"help"};
      // Splits the parent's name into separate arguments. For "a b" the first pass pushes "a" and
      // moves to 2, the second pushes "b" and moves to 4, past the end. An empty parent skips the
      // loop, leaving plain help.
      for (std::size_t at = 0; at < parent.size();) {
        // When no space is left, find gives npos; min brings it down to the length, so the last
        // word is cut correctly and the step past it can't overflow.
        const std::size_t space = std::min(parent.find(' ', at), parent.size());
        args.push_back(parent.substr(at, space - at));
        at = space + 1;
      }
      listing.page = box.run(args).out;
      listing.listed = listing.page.find("Subcommands:\n");
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
      // return a reference. The caller checks the position again and stops there.
      EXPECT_NE(listing.listed, std::string::npos) << listing.page;
    }
    return listing;
  };
  for (const cmd::Command& command : cmd::Commands()) {
    // The root is the page that lists the others, not a row on it.
    if (command.isRoot()) continue;
    const std::string name(command.name);
    // The last space parts the parent from the command's own word: "scopes add" gives parent
    // "scopes" and word "add". A name without a space belongs to the root, whose key is the empty
    // string.
    const std::size_t space = name.rfind(' ');
    const std::string parent = space == std::string::npos ? "" : name.substr(0, space);
    const std::string word = space == std::string::npos ? name : name.substr(space + 1);
    const std::string summary(command.summary);
    // In table order, each with its summary, on the page of the command it belongs to.
    Listing& listing = listingOf(parent);
    ASSERT_NE(listing.listed, std::string::npos) << name;
    // The line feed and two spaces before the word, and the space after it, match a whole entry at
    // the start of a row, so "add" would not match "address". Searching from the last position
    // makes a row out of table order fail.
    const std::size_t line = listing.page.find("\n  " + word + " ", listing.listed);
    ASSERT_NE(line, std::string::npos) << name;
    // Cuts out the row without its line feeds. With line at 10 and the next line feed at 30, it
    // starts at 11 and takes 30 - 10 - 1 = 19 characters.
    const std::string row = listing.page.substr(line + 1, listing.page.find('\n', line + 1) - line - 1);
    EXPECT_NE(row.find(summary), std::string::npos) << row;
    // This is the row's first character. The line feed that ends the row still lies ahead, and the
    // next search needs it as the start of its match.
    listing.listed = line + 1;

    // One word list serves both spellings: first with help in front, then with that word erased
    // and --help appended. The two pages must be equal.
    std::vector<std::string> words{"help"};
    if (!parent.empty()) words.push_back(parent);
    words.push_back(word);
    const ProcResult page = box.run(words);
    EXPECT_EQ(page.status, 0) << name;
    // rfind with position 0 can match only at the start, so this tests that the page opens with
    // the summary, a blank line and the usage line.
    EXPECT_EQ(page.out.rfind(summary + "\n\nUsage: " + std::string(command.usage) + " [OPTIONS]", 0), 0u) << page.out;
    EXPECT_NE(page.out.find("  -h,--help                   help for " + name + "\n"), std::string::npos) << page.out;
    words.erase(words.begin());
    words.push_back("--help");
    EXPECT_EQ(page.out, box.run(words).out) << name;
  }
  const ProcResult unknown = box.run({"help", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Unknown help topic \"nope\"\n");
}

// Every subcommand's help repeats the root's flags with the root's own descriptions.
TEST(Root, SubcommandHelpListsTheGlobalFlags) {
  Sandbox box;
  const std::string page = box.run({"list", "--help"}).out;
  // The block is matched as one string, so the order of the flags, their column and the absence of
  // other lines between them are checked along with the wording.
  EXPECT_NE(page.find("\n\nGlobal flags:\n"
                      "  --auto            skip all confirmation prompts\n"
                      "  --push            auto-push after committing\n"
                      "  --model TEXT      override the Ollama model tag\n"
                      "  --host TEXT       override the Ollama server URL\n"
                      "  --dry-run         show what a commit run would do, changing nothing\n"),
            std::string::npos)
      << page;
  // The root's page sets its descriptions in a wider column, so the same flag is looked for with
  // other spacing but the same text.
  const std::string root = box.run({"--help"}).out;
  EXPECT_NE(root.find("  --model TEXT                override the Ollama model tag\n"), std::string::npos) << root;
}

TEST(Root, DbPathCreatesTheDatabaseWithItsSchema) {
  Sandbox box;
  const std::string dbPath = box.dataHome() + "/gh-korvel/gh-korvel.sqlite";
  const ProcResult r = box.run({"db-path"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dbPath + "\n");
  // Read from the file after the command has exited, so this sees what was really written to disk
  // and not only the path that was printed.
  EXPECT_EQ(tables(dbPath), (std::vector<std::string>{"github_labels", "repositories", "scope_paths", "scopes"}));

  // Flags are accepted after the command name too, and an empty "--model=" takes no word with it.
  EXPECT_EQ(box.run({"db-path", "--auto", "--model", "x", "--host=http://h:1"}).out, dbPath + "\n");
  const ProcResult empty = box.run({"--model=", "db-path"});
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_EQ(empty.out, dbPath + "\n");
}

TEST(Root, DataDirectoryFromHomeWhenXdgIsEmpty) {
  Sandbox box;
  // The variable is set to an empty string, not removed. An empty value must count as unset and
  // lead to the default below the home directory, not to a path starting at "/gh-korvel".
  box.extra()["XDG_DATA_HOME"] = "";
  EXPECT_EQ(box.run({"db-path"}).out, box.home() + "/.local/share/gh-korvel/gh-korvel.sqlite\n");
}

TEST(Root, ParseErrorsArePrintedOnceWithoutUsage) {
  Sandbox box;
  // The rows cover stray words, too many arguments, an unknown flag, a second command name after
  // the first, and a flag that lacks its value.
  const std::vector<std::vector<std::string>> cases = {
      {"stray"}, {"list", "stray"}, {"db-path", "a", "b"}, {"--no-such-flag"}, {"list", "init"}, {"--host"}, {"nope"},
  };
  for (const auto& args : cases) {
    const ProcResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.out, "") << args.back();
    // The first line feed must be the last character. Empty output would pass this line, since
    // size() - 1 wraps round to npos, so the check for empty output before it is needed.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only: " << r.out;
    EXPECT_EQ(r.out.find("Usage"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(box.dataHome()));
}

// Nothing after "--" is a command or a flag, and leftover words read in the order typed.
TEST(Root, LeftoverWordsAreRefusedInTheOrderGiven) {
  Sandbox box;
  // One leftover word takes the singular sentence, several take the plural. Only what was not
  // understood is named: in the third row the accepted --auto is left out of the message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--", "list"}, "The following argument was not expected: list"},
      {{"--", "foo"}, "The following argument was not expected: foo"},
      {{"--auto", "--", "--push"}, "The following argument was not expected: --push"},
      {{"list", "--", "a", "b"}, "The following arguments were not expected: a b"},
      {{"x", "y", "z"}, "The following arguments were not expected: x y z"},
      {{"db-path", "a", "--", "b"}, "The following arguments were not expected: a b"},
      {{"list", "--nope", "x"}, "The following arguments were not expected: --nope x"},
  };
  for (const auto& [args, message] : cases) {
    // Run from the home directory, outside any repository. There --auto alone is answered with
    // "Not in a git repository", so the parse error has to come first.
    const ProcResult r = box.run(args, box.home());
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, message + "\n");
  }
  EXPECT_FALSE(fs::exists(box.dataHome())) << "a refused command line opens nothing";
  // A lone "--" leaves the command line as it was.
  EXPECT_EQ(box.run({"db-path", "--"}).out, box.dataHome() + "/gh-korvel/gh-korvel.sqlite\n");
}

TEST(Root, ErrorsAreInTheErrorStyleWhenColourIsForced) {
  Sandbox box;
  // The output is captured, not shown on a terminal, so colour has to be forced for the escape
  // sequence to appear.
  box.extra()["CLICOLOR_FORCE"] = "1";
  const ProcResult r = box.run({"stray"});
  EXPECT_EQ(r.status, 1);
  // ESC[31m selects red. The match at position 0 demands that the styling opens the output, ahead
  // of the message.
  EXPECT_EQ(r.out.rfind("\x1b[31m", 0), 0u) << r.out;
}

TEST(Root, LegacyDuckDbWarningOnlyWhenTheSqliteFileIsCreated) {
  Sandbox box;
  // Placing the old file also makes the data directory exist before the first run, so the warning
  // can't depend on that directory being created.
  writeFile(box.dataHome() + "/gh-korvel/gh-korvel.db", "old");
  const std::string warning =
      "Found a legacy DuckDB database (gh-korvel.db) — it cannot be migrated; scopes will regenerate on 'gh korvel "
      "init'\n";
  const ProcResult first = box.run({"db-path"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, warning + box.dataHome() + "/gh-korvel/gh-korvel.sqlite\n");
  // Nothing in the test removes the old file, yet the warning is gone: the SQLite file made by the
  // first run is what silences it.
  const ProcResult second = box.run({"db-path"});
  EXPECT_EQ(second.out, box.dataHome() + "/gh-korvel/gh-korvel.sqlite\n");
}

TEST(Root, StoreThatCannotBeOpenedFailsTheCommand) {
  Sandbox box;
  // With a plain file in the place of the data directory, no directory can be created below it.
  writeFile(box.dataHome(), "a file where a directory belongs");
  const ProcResult r = box.run({"db-path"});
  EXPECT_EQ(r.status, 1);
  // Only the start of the line is compared, since what follows the colon is the reason for the
  // failure and not fixed by this test.
  EXPECT_EQ(r.out.rfind("creating " + box.dataHome() + "/gh-korvel: ", 0), 0u) << r.out;
  // version needs no store.
  EXPECT_EQ(box.run({"version"}).status, 0);
}

TEST(Root, OutsideARepositoryCommandsThatNeedOneSaySo) {
  Sandbox box;
  // The last entry is a flag without a command, so the root's own action is covered by the same
  // guard.
  for (const char* command : {"remove", "init", "refresh", "sync", "--auto"}) {
    const ProcResult r = box.run({command}, box.home());
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "Not in a git repository\n") << command;
  }
  // Inside the .git directory there is no work tree root either.
  const ProcResult inGitDir = box.run({"remove"}, box.repo() + "/.git");
  EXPECT_EQ(inGitDir.status, 1);
  EXPECT_EQ(inGitDir.out, "Not in a git repository\n");
}

TEST(Root, RepositoryGuardGivesGitsReasonOrTheMissingProgram) {
  Sandbox box;
  const std::string broken = box.root() + "/broken";
  box.git({"init", "-q", broken});
  writeFile(broken + "/.git/config", "[core\n");
  struct Case {
    const char* name;
    std::string cwd;
    std::string path;  // PATH for the run; empty keeps the sandbox's
    std::string out;
  };
  const std::vector<Case> cases = {
      {"broken config", broken, "", "fatal: bad config line 1 in file .git/config\n"},
      {"no git on PATH", box.repo(), box.root() + "/no-bin", "git was not found on PATH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.path.empty()) box.extra()["PATH"] = c.path;
    const ProcResult r = box.run({"remove"}, c.cwd);
    // Settings in extra() last for later runs of the same sandbox. Erasing the entry restores the
    // usual PATH for the next case, and does nothing when none was set.
    box.extra().erase("PATH");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace korvel::testing
