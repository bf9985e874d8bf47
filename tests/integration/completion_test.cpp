// `completion` and the man page, as the shells and man read them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

// Wraps a word in single quotes for a shell, so spaces, `$` and the like stay literal. A quote
// inside closes the string, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`.
// An empty word gives `''`, which still counts as a word; the bash cases need that for a cursor
// standing after a space.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Joins the names with single spaces, in table order and with none at the ends. The bash test
// compares the whole string, so the script must offer the commands in that same order.
std::string allCommands() {
  std::string names;
  for (const cmd::Command& command : cmd::Commands()) {
    // A verb row ("scopes edit") is offered after its command.
    if (command.isRoot() || command.name.find(' ') != std::string_view::npos) continue;
    names += (names.empty() ? "" : " ") + std::string(command.name);
  }
  return names;
}

bool have(const std::string& program) {
  // Looks only in the two system directories, whatever PATH the tests were started with. The name
  // goes into the command unquoted, so pass plain program names.
  return sh("command -v " + program + " >/dev/null", "/", {{"PATH", "/usr/bin:/bin"}}).status == 0;
}

TEST(Completion, BashOffersCommandsFlagsAndValues) {
  Sandbox box;
  const ProcResult script = box.run({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.out << script.err;
  writeFile(box.root() + "/c.bash", script.out);
  struct Case {
    std::vector<std::string> words;  // after gh-korvel; the last one is being completed
    std::string offered;
  };
  // The words are split as bash hands them over: it breaks at `=`, so `--api=o` arrives as
  // `--api`, `=`, `o`. An empty expectation means nothing may be offered, as after `--host`, whose
  // value is free text.
  const std::vector<Case> cases = {
      {{""}, allCommands()},
      {{"re"}, "refresh remove"},
      {{"--model", "x", "--auto", ""}, allCommands()},
      {{"--api", ""}, "ollama openai"},
      {{"--api", "=", "o"}, "ollama openai"},
      {{"--api", "="}, "ollama openai"},
      {{"--host", ""}, ""},
      {{"--d"}, "--dry-run"},
      {{"-"}, "-v --version -h --help --auto --push --model --host --dry-run --api --body --language --hint"},
      // The version flag belongs to the root alone; the others pass through.
      {{"list", "-"}, "-h --help --auto --push --model --host --dry-run --api --body --language --hint"},
      {{"help", ""}, allCommands()},
      {{"help", "sync", ""}, ""},
      {{"--api=openai", "completion", "f"}, "fish"},
      {{"sync", ""}, ""},
      {{"scopes", ""}, "edit add rm"},
  };
  for (const Case& c : cases) {
    std::string words = "gh-korvel";
    for (const std::string& word : c.words) words += " " + quoted(word);
    // Fills in by hand the variables bash sets on Tab, then calls the completion function. Word 0
    // is the program, so the count of the case's words is the index of the last one: `--api` and
    // an empty word give COMP_CWORD=2.
    const std::string line = ". ./c.bash; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(c.words.size()) +
                             "; _gh_korvel; echo \"${COMPREPLY[*]}\"";
    const ProcResult r = runProcess({"bash", "-c", line}, box.env(), box.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.offered + "\n") << words << "\n" << r.err;
  }
}

TEST(Completion, ZshCompletesCommandsFlagsAndValues) {
  Sandbox box;
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed (bash scripts/deps.sh test)";
  const ProcResult zsh = box.run({"completion", "zsh"});
  ASSERT_EQ(zsh.status, 0) << zsh.out << zsh.err;
  writeFile(box.root() + "/_gh-korvel", zsh.out);
  struct Case {
    std::string typed;
    std::string completed;
  };
  // Where several values fit, only their common start is filled in: `--api ` becomes `--api o`,
  // shared by ollama and openai.
  const std::vector<Case> cases = {
      {"gh-korvel com", "gh-korvel completion"},           {"gh-korvel --api ", "gh-korvel --api o"},
      {"gh-korvel --api=op", "gh-korvel --api=openai"},    {"gh-korvel --model=x sy", "gh-korvel --model=x sync"},
      {"gh-korvel help db", "gh-korvel help db-path"},     {"gh-korvel completion f", "gh-korvel completion fish"},
      {"gh-korvel list --dr", "gh-korvel list --dry-run"},
  };
  // One zsh serves all the cases and answers one line for each, in the order given. `-f` keeps the
  // user's startup files out of it.
  std::vector<std::string> argv{"zsh", "-f", std::string(KORVEL_SOURCE_DIR) + "/tests/support/zsh_complete.zsh"};
  std::string want;
  for (const Case& c : cases) {
    argv.push_back(c.typed);
    want += c.completed + "\n";
  }
  const ProcResult r = runProcess(argv, box.env(), box.root());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want) << r.err;
}

TEST(Completion, FishCompletesCommandsFlagsAndValues) {
  Sandbox box;
  if (!have("fish")) GTEST_SKIP() << "fish is not installed (bash scripts/deps.sh test)";
  const ProcResult fish = box.run({"completion", "fish"});
  writeFile(box.root() + "/c.fish", fish.out);
  struct Case {
    std::string line;
    std::vector<std::string> offered;  // the first word of each line fish prints
  };
  const std::vector<Case> cases = {
      {"gh-korvel --api ", {"ollama", "openai"}},
      {"gh-korvel completion ", {"bash", "fish", "zsh"}},
      {"gh-korvel --dr", {"--dry-run"}},
  };
  for (const Case& c : cases) {
    // Quoted twice: the inner quotes make the typed line one argument for fish's `complete -C`,
    // the outer ones make the script one argument for sh. A trailing space survives both, and it
    // is what asks for a new word. `cut` drops the description fish prints after a tab.
    const ProcResult r =
        sh("fish -c " + quoted("source c.fish; complete -C " + quoted(c.line)) + " | cut -f1", box.root(), box.env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const std::string& word : c.offered) want += word + "\n";
    EXPECT_EQ(r.out, want) << c.line;
  }
  const ProcResult roots =
      sh("fish -c 'source c.fish; complete -C \"gh-korvel \"' | cut -f1 | sort | tr '\\n' ' '", box.root(), box.env());
  for (const cmd::Command& command : cmd::Commands()) {
    if (command.isRoot()) continue;
    // A verb row is offered after its command, not beside it.
    const std::string name(command.name.substr(0, command.name.find(' ')));
    // Spaces on both sides make this a whole-word match. `tr` has already turned the last newline
    // into a space, so only the front needs one.
    EXPECT_NE((" " + roots.out).find(" " + name + " "), std::string::npos) << roots.out;
  }
  const ProcResult verbs =
      sh("fish -c 'source c.fish; complete -C \"gh-korvel scopes \"' | cut -f1 | sort | tr '\\n' ' '", box.root(),
         box.env());
  EXPECT_EQ(verbs.out, "add edit rm ");
}

TEST(Completion, RefusesAMissingOrUnknownShell) {
  Sandbox box;
  const ProcResult none = box.run({"completion"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "completion needs the name of a shell: bash, zsh or fish\n");
  const ProcResult tcsh = box.run({"completion", "tcsh"});
  EXPECT_EQ(tcsh.status, 1);
  EXPECT_EQ(tcsh.out, "no completion for the shell 'tcsh': use bash, zsh or fish\n");
  // Looked at after both refusals, so neither of them may have created the data directory.
  EXPECT_FALSE(std::filesystem::exists(box.dataHome())) << "completion must not open the store";
}

// The page the build made: clean for mandoc, and listing the table's commands and the README's variables.
TEST(ManPage, BuiltPageIsCleanAndComplete) {
  const std::string page = std::filesystem::path(binaryPath()).parent_path() / "share" / "gh-korvel.1";
  ASSERT_TRUE(std::filesystem::exists(page)) << page;
  // The width keeps man from wrapping: a summary broken over two lines would not be found below.
  const Env env{{"PATH", "/usr/bin:/bin"}, {"MANWIDTH", "200"}, {"LANG", "C.UTF-8"}};
  if (have("mandoc")) {
    const ProcResult lint = sh("mandoc -T lint -W warning " + quoted(page), "/", env);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
  }
  // Falls back to man where mandoc is absent or fails. Bold and underline may come as a character,
  // a backspace and the character again; sed removes each such pair, or headings like SYNOPSIS
  // would not match.
  const ProcResult shown =
      sh("{ mandoc -T utf8 " + quoted(page) + " 2>/dev/null || man -l " + quoted(page) + "; } | sed 's/.\x08//g'", "/",
         env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string text = shown.out;
  const std::string readme = readFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  std::size_t from = readme.find("| Variable | Key | Flag | Meaning |");
  ASSERT_NE(from, std::string::npos);
  int variables = 0;
  // Walks the table's rows up to the first blank line after its header; the separator row has no
  // backtick and is passed over. The match is four characters long, so a name starts at `at + 4`:
  // with `at` 100 and the closing backtick at 110, it is the 6 characters from 104.
  for (std::size_t at = readme.find("\n| `", from); at != std::string::npos && at < readme.find("\n\n", from);
       at = readme.find("\n| `", at + 1)) {
    const std::string name = readme.substr(at + 4, readme.find('`', at + 4) - at - 4);
    EXPECT_NE(text.find(name), std::string::npos) << name;
    ++variables;
  }
  // Without a floor, a changed table layout that matches no row would let the loop pass without
  // checking anything.
  EXPECT_GT(variables, 10);
  // Verb rows count here too, unlike in the shell tests: the page must carry the summary of each.
  for (const cmd::Command& command : cmd::Commands()) {
    if (command.isRoot()) continue;
    EXPECT_NE(text.find(std::string(command.summary)), std::string::npos) << command.name;
  }
  for (const char* section : {"SYNOPSIS", "COMMANDS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES"}) {
    EXPECT_NE(text.find(section), std::string::npos) << section;
  }
  EXPECT_NE(text.find("--api TEXT"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvel::testing
