/*
 * Checks the console layer from pure text functions up to live prompts on a pseudo-terminal.
 * Rendering, quoting, wrapping and colour decisions are compared as strings, and the printers are
 * read back through files placed on fd 1 and fd 2. Prompts, spinner and panel width need a real
 * terminal, so those tests run a function in a forked child, wait for text to appear, send keys
 * and judge the exit status and the recorded output. Colour and auto mode are shared by the whole
 * process, so a test sets the mode it depends on before it calls a printer or prompt. The last
 * group tests the pty driver that the terminal tests rely on.
 */
#include "internal/core/controls.hpp"
#include "internal/ui/panel.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/pty.hpp"

namespace korvel::ui {
namespace {

using korvel::testing::Pty;
using korvel::testing::PtyOptions;
using korvel::testing::StripAnsi;
using namespace std::chrono_literals;

// Console state is process-wide: every test leaves it as it found it.
class Console : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even after a fatal assertion in the test body, so the saved values
  // come back on that path too.
  void SetUp() override {
    color_ = ColorEnabled();
    auto_ = AutoMode();
  }
  void TearDown() override {
    SetColorEnabled(color_);
    SetAutoMode(auto_);
  }

 private:
  bool color_ = false;
  bool auto_ = false;
};

// Points fd 1 and fd 2 at files for its lifetime; the printers write there directly.
class CapturedOutput {
 public:
  // The real descriptors are duplicated before dup2 replaces them; in the other order the
  // originals would be lost and restore() would have nothing to put back.
  CapturedOutput() : out_(std::tmpfile()), err_(std::tmpfile()) {
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(out_), STDOUT_FILENO);
    ::dup2(::fileno(err_), STDERR_FILENO);
  }
  // Descriptors go back first, so fd 1 and fd 2 already point at the original output when the
  // temporary files are closed.
  ~CapturedOutput() {
    restore();
    std::fclose(out_);
    std::fclose(err_);
  }
  // A copy would restore the same descriptors and close the same files a second time.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Can be called while the capture is active: the printers write to the descriptor directly, so
  // no stdio flush is needed before reading.
  std::string out() { return read(out_); }
  std::string err() { return read(err_); }

 private:
  void restore() {
    // A negative savedOut_ means there is nothing to restore, which makes a second call harmless;
    // the end of this method sets that state.
    if (savedOut_ < 0) return;
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  // Reads with pread and its own position because fd 1 or fd 2 shares its file offset with f after
  // dup2. A read that moved the offset would change where the next captured write lands. Each call
  // therefore returns the whole content from the start.
  static std::string read(std::FILE* f) {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(f), buffer, sizeof buffer, at);
      // Zero is the end of the file and a negative value a failed read; both end the loop with
      // what was collected so far.
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }
  std::FILE* out_;
  std::FILE* err_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// ---- styles and rendering ----

TEST_F(Console, RenderUsesEachStylesSgrCodeAndResets) {
  const std::map<Style, std::string> codes = {
      {Style::kError, "\x1b[31m"},         {Style::kSuccess, "\x1b[32m"},    {Style::kSuccessBold, "\x1b[1;32m"},
      {Style::kWarn, "\x1b[33m"},          {Style::kWarnBold, "\x1b[1;33m"}, {Style::kMagenta, "\x1b[35m"},
      {Style::kMagentaBold, "\x1b[1;35m"}, {Style::kInfo, "\x1b[36m"},       {Style::kDim, "\x1b[2m"},
      {Style::kBold, "\x1b[1m"},
  };
  for (const auto& [style, code] : codes) {
    SetColorEnabled(true);
    // The percent sign shows that Render takes its text literally. The failure label drops the
    // escape byte, so a failing style shows up as readable text such as [31m.
    EXPECT_EQ(Render(style, "a 100% b"), code + "a 100% b\x1b[0m") << code.substr(1);
    SetColorEnabled(false);
    EXPECT_EQ(Render(style, "a 100% b"), "a 100% b");
  }
  SetColorEnabled(true);
  EXPECT_EQ(Bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(Cyan("x"), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(Green("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(Yellow("x"), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(Red("x"), "\x1b[31mx\x1b[0m");
}

TEST_F(Console, MultiLineTextIsStyledLineByLine) {
  SetColorEnabled(true);
  // A reset before every line break: a pager or a later line never inherits the colour.
  EXPECT_EQ(Render(Style::kWarn, "one\n\nthree"), "\x1b[33mone\x1b[0m\n\n\x1b[33mthree\x1b[0m");
  // Empty text gets no codes at all, just as the blank middle line above does, so colour never
  // adds bytes where there is nothing to show.
  EXPECT_EQ(Render(Style::kWarn, ""), "");
  SetColorEnabled(false);
  EXPECT_EQ(Render(Style::kWarn, "one\n\nthree"), "one\n\nthree");
}

TEST(DisplayWidth, CountsTerminalColumns) {
  // Width is neither bytes nor code points: the two characters of 日本 count 4, while e plus its
  // accent is two code points and counts 1. The literal with the stray byte is split because a hex
  // escape would otherwise swallow the b that follows.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},
      {"😀", 2},
      {"e\u0301", 1},  // combining accent takes no column
      {"a\xff"
       "b",
       3},  // a stray byte shows as one replacement character
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(DisplayWidth(text), width) << text;
}

// Quoting is all or nothing for a text. Without a control character it passes through unchanged,
// quotes and backslashes included; with one, the whole text is wrapped in quotes, and its own
// quotes and backslashes are escaped as well.
TEST(Quote, ShowsControlBytesAsTextTheWayGitQuotesNames) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string shown;
  };
  // Control bytes without a short escape become three octal digits, so 0x1b turns into \033. The
  // control character U+009B is two bytes in UTF-8, c2 9b, and gives \302\233, whereas c2 a0 is no
  // control and stays. The NUL case needs the s suffix, since a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"src/main.cpp", "src/main.cpp"},
      {"plain \"quotes\" and \\ stay", "plain \"quotes\" and \\ stay"},  // harmless without a control
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
      {"n\x1b]0;TITLE\x07", "\"n\\033]0;TITLE\\a\""},
      {"a\tb\nc\rd\x0b"
       "e\x0c"
       "f\x08",
       "\"a\\tb\\nc\\rd\\ve\\ff\\b\""},
      {"nul\0x"s, "\"nul\\000x\""},
      {"del\x7f", "\"del\\177\""},
      {"csi\xc2\x9b"
       "2J",
       "\"csi\\302\\2332J\""},
      {"\x1b[2J \"x\" \\", "\"\\033[2J \\\"x\\\" \\\\\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = Quote(c.text);
    EXPECT_EQ(shown, c.shown) << c.text;
    // Holds for the whole table, whatever the expected strings say: no control character may
    // survive in what is shown.
    EXPECT_FALSE(core::HasControl(shown)) << c.text;
  }
}

TEST(Quote, QuoteLinesKeepsLineFeedsAsLines) {
  // Lines are quoted one at a time, so a control character in one line leaves its neighbours
  // unquoted. A carriage return is not a line break here and appears as \r inside the quotes.
  EXPECT_EQ(QuoteLines("one\ntwo\x1b[2J\n\nthree\r"), "one\n\"two\\033[2J\"\n\n\"three\\r\"");
  EXPECT_EQ(QuoteLines("plain\n"), "plain\n");
}

TEST(ColorDecision, FollowsEnvironmentAndTerminal) {
  struct Case {
    bool tty;
    std::map<std::string, std::string> env;
    bool color;
  };
  // Read the rows as a precedence list: a non-empty NO_COLOR turns colour off, then a
  // CLICOLOR_FORCE other than empty or 0 turns it on, and otherwise it takes a terminal whose TERM
  // is not dumb. A missing TERM does not prevent colour.
  const std::vector<Case> cases = {
      {true, {{"TERM", "xterm-256color"}}, true},
      {true, {}, true},
      {false, {{"TERM", "xterm"}}, false},
      {true, {{"TERM", "dumb"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},  // empty NO_COLOR counts as unset
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "yes"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", ""}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "x"}}, false},  // NO_COLOR wins over everything
  };
  for (const Case& c : cases) {
    // A missing name yields an empty string, so DecideColor cannot tell unset from empty; this is
    // why an empty NO_COLOR has to count as unset. Passing the lookup in keeps the test
    // independent of the real environment.
    const EnvLookup env = [&c](const std::string& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string label = c.tty ? "tty" : "no tty";
    for (const auto& [k, v] : c.env) label += " " + k + "=" + v;
    EXPECT_EQ(DecideColor(c.tty, env), c.color) << label;
  }
}

// ---- the panel ----

TEST_F(Console, PanelBoxesLinesOfDifferentWidthsPlain) {
  SetColorEnabled(false);
  // The widest line sets the box: the first one takes 18 columns plus 2 for the emoji, 20 in all,
  // and a blank on either side makes a border of 22 dashes. 日本 fills 4 columns and gets 16 blanks
  // of padding.
  EXPECT_EQ(RenderPanel("fix(core): handle 😀\n日本\nok"),
            "╭──────────────────────╮\n"
            "│ fix(core): handle 😀 │\n"
            "│ 日本                 │\n"
            "│ ok                   │\n"
            "╰──────────────────────╯");
  EXPECT_EQ(RenderPanel(""), "╭──╮\n│  │\n╰──╯");
  // A tab would take columns the box does not know about.
  EXPECT_EQ(RenderPanel("a\tb"), "╭────────╮\n│ a    b │\n╰────────╯");
}

/// The text rows inside a rendered plain panel, after checking that every
/// line of the box has the same display width, and at most `columns`.
std::vector<std::string> panelRows(const std::string& box, std::size_t columns) {
  std::vector<std::string> lines;
  // Splits at line feeds and also keeps the piece after the last one, so lines has at least one
  // entry and front() below is valid even for an empty box.
  for (std::size_t start = 0;;) {
    const std::size_t end = box.find('\n', start);
    lines.push_back(box.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> rows;
  const std::size_t width = DisplayWidth(lines.front());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(DisplayWidth(lines[i]), width) << lines[i];
    // Zero means no limit, matching its meaning of unknown width in RenderPanel, and leaves only
    // the check for equal widths.
    if (columns > 0) {
      EXPECT_LE(DisplayWidth(lines[i]), columns) << lines[i];
    }
    // The first and last lines are the borders and carry no text.
    if (i == 0 || i + 1 == lines.size()) continue;
    // "│ " text padding " │"
    std::string row = lines[i].substr(std::string("│ ").size());
    // The sizes are in bytes, not columns: a border character takes three bytes in UTF-8, so four
    // bytes go at either end. The padding goes next, which means a row's own trailing blanks
    // cannot be seen by the callers.
    row.resize(row.size() - std::string(" │").size());
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

TEST_F(Console, PanelWrapsLongLinesInsideItsBoxByDisplayColumns) {
  SetColorEnabled(false);
  struct Case {
    std::string text;
    std::size_t columns;
    std::vector<std::string> rows;
  };
  // Borders and blanks take 4 columns, so a width of 20 leaves 16 for text: "feat: add a very" is
  // exactly 16 and fits, while "long subject line" would need 17 and is cut before its last word.
  // A word with no blank to cut at is split by columns, so a width of 10 puts three double-width
  // characters on a row.
  const std::vector<Case> cases = {
      {"feat: add a very long subject line", 20, {"feat: add a very", "long subject", "line"}},
      {"feat: add a very long subject line", 100, {"feat: add a very long subject line"}},
      {"feat: add a very long subject line", 0, {"feat: add a very long subject line"}},  // width unknown
      {"日本語のテキスト", 10, {"日本語", "のテキ", "スト"}},
      {"ok 😀😀😀", 8, {"ok", "😀😀", "😀"}},
      {"abcdefghij", 8, {"abcd", "efgh", "ij"}},
      {"fix: one\n\nBody text that wraps here", 20, {"fix: one", "", "Body text that", "wraps here"}},
      {"a      b", 7, {"a", "b"}},  // the blanks at a cut go
      {"  indented words", 14, {"  indented", "words"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.columns));
    EXPECT_EQ(panelRows(RenderPanel(c.text, c.columns), c.columns), c.rows);
  }
  // Too narrow for one column of text: the box is left as it is rather than emptied.
  EXPECT_EQ(RenderPanel("abc", 4), RenderPanel("abc"));
  // A character wider than the room still gets its own row.
  EXPECT_EQ(panelRows(RenderPanel("日本", 5), 0), (std::vector<std::string>{"日", "本"}));
}

TEST_F(Console, PanelBorderIsMagentaWithColourAndTextStaysUnstyled) {
  SetColorEnabled(true);
  // Every border piece carries its own colour and reset, so the text between two bars is outside
  // any styling. Padding still follows display width: abc gets one blank more than 日本.
  EXPECT_EQ(RenderPanel("日本\nabc"),
            "\x1b[35m╭──────╮\x1b[0m\n"
            "\x1b[35m│\x1b[0m 日本 \x1b[35m│\x1b[0m\n"
            "\x1b[35m│\x1b[0m abc  \x1b[35m│\x1b[0m\n"
            "\x1b[35m╰──────╯\x1b[0m");
}

TEST_F(Console, PanelPrintsItsTextLiterally) {
  SetColorEnabled(false);
  CapturedOutput captured;
  // The text holds a %s without an argument, which would be consumed if Panel treated it as a
  // format. Panel also ends the box with a line feed, which RenderPanel leaves out.
  Panel("feat: 100%s done");
  EXPECT_EQ(captured.out(),
            "╭──────────────────╮\n"
            "│ feat: 100%s done │\n"
            "╰──────────────────╯\n");
}

// ---- printers and writers ----

TEST_F(Console, PrintersWriteTheFormattedTextAndOneLineFeed) {
  struct Case {
    // A deferred call, since Cyan in the Printf case looks at the colour setting when it runs;
    // evaluated while the table is built, it would be the same in both passes.
    std::function<void()> print;
    std::string colored;
    std::string plain;
  };
  // Contains a %d so that a message passed as an argument shows whether it is formatted a second
  // time.
  const std::string message = "opening /x/%d: no such file";
  // The formatted printers add the line feed themselves, and Println puts blanks between its
  // arguments; Write is the exception and adds nothing. Infof with two lines shows that styling
  // per line also holds for printers.
  const std::vector<Case> cases = {
      {[] { Successf("✓ Done!"); }, "\x1b[32m✓ Done!\x1b[0m\n", "✓ Done!\n"},
      {[&] { Errorf("%s", message); }, "\x1b[31mopening /x/%d: no such file\x1b[0m\n", "opening /x/%d: no such file\n"},
      {[] { WarnBoldf("%d files outside every scope", 3); }, "\x1b[1;33m3 files outside every scope\x1b[0m\n",
       "3 files outside every scope\n"},
      {[] { Dimf("Cancelled"); }, "\x1b[2mCancelled\x1b[0m\n", "Cancelled\n"},
      {[] { Infof("a\nb"); }, "\x1b[36ma\x1b[0m\n\x1b[36mb\x1b[0m\n", "a\nb\n"},
      {[] { MagentaBoldf("%s: %s", "api", "x"); }, "\x1b[1;35mapi: x\x1b[0m\n", "api: x\n"},
      {[] { Println(); }, "\n", "\n"},
      {[] { Println("a", 1, "b"); }, "a 1 b\n", "a 1 b\n"},
      {[] { Printf("  %s %s", Cyan("•"), "core"); }, "  \x1b[36m•\x1b[0m core\n", "  • core\n"},
      {[] { Write("raw"); }, "raw", "raw"},
  };
  for (const Case& c : cases) {
    for (bool color : {true, false}) {
      SetColorEnabled(color);
      // Created anew for each pass, so the files start empty and the comparison covers one call
      // only.
      CapturedOutput captured;
      c.print();
      EXPECT_EQ(captured.out(), color ? c.colored : c.plain);
      EXPECT_EQ(captured.err(), "");
    }
  }
}

// ---- auto mode ----

TEST_F(Console, AutoModeConfirmsSilentlyAndSpinsOnTheCallingThread) {
  SetAutoMode(true);
  SetColorEnabled(true);
  CapturedOutput captured;
  EXPECT_TRUE(Confirm("Commit these files?"));
  // A default thread id equals that of no running thread, so the comparison below also fails if
  // the action is never called.
  std::thread::id ranOn;
  Spin("Pushing 100%", [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // The spinner's title is the entire output, which also proves that Confirm printed nothing in
  // auto mode.
  EXPECT_EQ(captured.out(), "\x1b[2mPushing 100%\x1b[0m\n");
  EXPECT_EQ(captured.err(), "");
}

// ---- the question on a terminal ----

// Runs Confirm in a child on a pty and reports through the exit status:
// 0 yes, 1 no, 3 the terminal settings differ afterwards, 4 no /dev/tty.
int confirmChild(const char* title, bool color) {
  SetAutoMode(false);
  SetColorEnabled(color);
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return 4;
  termios before{}, after{};
  ::tcgetattr(tty, &before);
  const bool yes = Confirm(title);
  ::tcgetattr(tty, &after);
  // Compared field by field, because a byte comparison of the structs could also trip over
  // padding.
  const bool same = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                    before.c_cflag == after.c_cflag && before.c_lflag == after.c_lflag &&
                    std::equal(std::begin(before.c_cc), std::end(before.c_cc), std::begin(after.c_cc));
  if (!same) return 3;
  return yes ? 0 : 1;
}

/// A terminal with cursor control, `columns` wide.
PtyOptions xterm(unsigned short columns = 120) {
  PtyOptions options;
  options.env = {{"TERM", "xterm"}};
  options.columns = columns;
  return options;
}

TEST(ConfirmOnTerminal, KeysGiveTheAnswerAndTheTerminalIsRestored) {
  struct Case {
    std::string keys;
    bool yes;
  };
  // The selection starts on Yes, so Enter alone accepts. An arrow right and Enter gives no, and
  // adding an arrow left returns to yes; two tabs come back to Yes because the selection wraps.
  // Arrow right is tested in both forms a terminal may send, ESC [ C and ESC O C.
  const std::vector<Case> cases = {
      {"\r", true},        {"y", true},         {"Y", true},      {"n", false},
      {"N", false},        {"\x03", false},  // Ctrl+C
      {"\x1b", false},                       // a lone Esc
      {"\x1b[C\r", false}, {"\x1bOC\r", false}, {"l\r", false},   {"\x1b[C\x1b[D\r", true},
      {"lh\r", true},      {"\t\r", false},     {"\t\t\r", true}, {"x?\r", true},  // other keys change nothing
  };
  for (const Case& c : cases) {
    auto pty = Pty::fork([] { return confirmChild("Commit these files?", false); }, xterm());
    ASSERT_NE(pty, nullptr);
    // Keys are sent only after the question is on screen, so they are an answer to it and not
    // input that arrived before it was asked.
    ASSERT_TRUE(pty->waitFor("Commit these files?  [Yes]   No ")) << pty->output();
    ASSERT_TRUE(pty->send(c.keys));
    EXPECT_EQ(pty->waitExit(), c.yes ? 0 : 1) << "keys " << ::testing::PrintToString(c.keys) << "\n" << pty->output();
    // The question stays on screen with its answer.
    const std::string last = c.yes ? "Commit these files? Yes\n" : "Commit these files? No\n";
    // StripAnsi removes the sequences but not the text of earlier draws, so only the end is
    // compared. It also turns CR LF into LF, which is why the expected line ends in a plain line
    // feed.
    EXPECT_TRUE(StripAnsi(pty->output()).ends_with(last)) << ::testing::PrintToString(pty->output());
  }
}

TEST(ConfirmOnTerminal, HighlightFollowsTheSelectionWithColour) {
  auto pty = Pty::fork([] { return confirmChild("Push?", true); }, xterm());
  ASSERT_NE(pty, nullptr);
  // With colour the brackets give way to bold reverse video around " Yes ", which is as wide as
  // "[Yes]", so the choices keep their columns.
  ASSERT_TRUE(pty->waitFor("Push?  \x1b[1;7m Yes \x1b[0m   No ")) << ::testing::PrintToString(pty->output());
  ASSERT_TRUE(pty->send("\x1b[C"));
  // Redrawn in place: back to column 0, line cleared, No highlighted.
  ASSERT_TRUE(pty->waitFor("\r\x1b[2KPush?   Yes   \x1b[1;7m No \x1b[0m")) << ::testing::PrintToString(pty->output());
  ASSERT_TRUE(pty->send("\r"));
  EXPECT_EQ(pty->waitExit(), 1);
}

// The title is never cut: a narrow terminal gets the choices on the row
// below, one without cursor control a plain line that is never redrawn.
TEST(ConfirmOnTerminal, LayoutFollowsTheTerminalsWidthAndType) {
  struct Case {
    const char* name;
    unsigned short columns;
    const char* term;  // nullptr: unset
    std::string keys;
    bool yes;
    std::string question;  // what is drawn first
    std::string answered;  // how the output ends
  };
  const std::string title = "Commit frontend-components?";
  // The title takes 27 columns and the choices 13, so 40 fit in 100 but not in 20. In the narrow
  // layout only the row with the choices is redrawn, and the answer replaces it without repeating
  // the title. On a dumb terminal the answer is appended to the one line already printed.
  const std::vector<Case> cases = {
      {"wide", 100, "xterm", "\r", true, title + "  [Yes]   No ", "\r\x1b[2K" + title + " Yes\r\n"},
      {"narrow", 20, "xterm", "\r", true, title + "\r\n\r\x1b[2K[Yes]   No ", "\r\x1b[2KYes\r\n"},
      {"narrow, moved", 20, "xterm", "\x1b[C\r", false, title + "\r\n\r\x1b[2K[Yes]   No ",
       "\r\x1b[2K Yes   [No]\r\x1b[2KNo\r\n"},
      {"dumb", 100, "dumb", "\r", true, title + " [Y/n] ", title + " [Y/n] Yes\r\n"},
      {"dumb, arrows ignored", 20, "dumb", "\x1b[C\tn", false, title + " [Y/n] ", title + " [Y/n] No\r\n"},
      {"no TERM", 100, nullptr, "y", true, title + " [Y/n] ", title + " [Y/n] Yes\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyOptions options;
    options.columns = c.columns;
    if (c.term != nullptr) {
      options.env = {{"TERM", c.term}};
    } else {
      // The variable has to be removed explicitly, or the child would inherit the TERM of whoever
      // runs the tests.
      options.unset = {"TERM"};
    }
    // Capturing title by reference works across the fork because the child has its own copy of the
    // parent's memory.
    auto pty = Pty::fork([&title] { return confirmChild(title.c_str(), false); }, options);
    ASSERT_NE(pty, nullptr);
    ASSERT_TRUE(pty->waitFor(c.question)) << ::testing::PrintToString(pty->output());
    ASSERT_TRUE(pty->send(c.keys));
    EXPECT_EQ(pty->waitExit(), c.yes ? 0 : 1) << ::testing::PrintToString(pty->output());
    const std::string& out = pty->output();
    EXPECT_TRUE(out.ends_with(c.answered)) << ::testing::PrintToString(out);
    // Looks at the raw output, since StripAnsi would remove the very sequences that must not be
    // there.
    if (c.term == nullptr || std::string(c.term) == "dumb") {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << ::testing::PrintToString(out);
    }
  }
}

// Runs AskCommit in a child on a pty; the exit status is the answer's position
// (0 Yes, 1 No, 2 Edit, 3 Retry), 5 when the terminal settings differ afterwards.
int askCommitChild(CommitAnswer preset = CommitAnswer::kYes) {
  SetAutoMode(false);
  SetColorEnabled(false);
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return 4;
  termios before{}, after{};
  ::tcgetattr(tty, &before);
  const CommitAnswer answer = AskCommit("Commit api?", preset);
  ::tcgetattr(tty, &after);
  if (before.c_lflag != after.c_lflag || before.c_iflag != after.c_iflag) return 5;
  return static_cast<int>(answer);
}

TEST(CommitQuestionOnTerminal, FourAnswersByShortcutArrowsAndTab) {
  struct Case {
    std::string keys;
    int answer;
    std::string shown;
    // Rows that leave the terminal out run on xterm.
    const char* term = "xterm";
  };
  // Positions run Yes, No, Edit, Retry from 0 to 3. Arrows stop at either end while tab wraps:
  // four arrows right stay on Retry, but four tabs are back on Yes. On the dumb terminal arrow and
  // tab do nothing, so Enter still takes Yes.
  const std::vector<Case> cases = {
      {"\r", 0, "Yes"},
      {"y", 0, "Yes"},
      {"n", 1, "No"},
      {"e", 2, "Edit"},
      {"E", 2, "Edit"},
      {"r", 3, "Retry"},
      {"\x03", 1, "No"},
      {"\x1b", 1, "No"},  // abort counts as no
      {"\x1b[C\x1b[C\r", 2, "Edit"},
      {"\x1b[C\x1b[C\x1b[C\x1b[C\r", 3, "Retry"},  // right stops at the end
      {"\x1b[D\r", 0, "Yes"},                      // left stops at the start
      {"\t\t\t\r", 3, "Retry"},
      {"\t\t\t\t\r", 0, "Yes"},  // tab wraps round
      {"\x1b[Z\r", 3, "Retry"},  // shift+tab goes back, wrapping
      {"x\r", 0, "Yes"},         // a letter that picks nothing changes nothing
      // Without cursor control: one plain line, shortcuts only.
      {"e", 2, "Edit", "dumb"},
      {"\x1b[C\t\r", 0, "Yes", "dumb"},
      {"r", 3, "Retry", "dumb"},
  };
  for (const Case& c : cases) {
    PtyOptions options;
    options.env = {{"TERM", c.term}};
    const bool plain = std::string(c.term) == "dumb";
    auto pty = Pty::fork([] { return askCommitChild(); }, options);
    ASSERT_NE(pty, nullptr);
    // Without a movable highlight, the capital letter in the plain line tells which answer Enter
    // takes.
    ASSERT_TRUE(pty->waitFor(plain ? "Commit api? [Y/n/e/r] " : "Commit api?  [Yes]   No    Edit    Retry "))
        << pty->output();
    ASSERT_TRUE(pty->send(c.keys));
    EXPECT_EQ(pty->waitExit(), c.answer) << "keys " << ::testing::PrintToString(c.keys) << "\n" << pty->output();
    const std::string last = plain ? "Commit api? [Y/n/e/r] " + c.shown + "\n" : "Commit api? " + c.shown + "\n";
    EXPECT_TRUE(StripAnsi(pty->output()).ends_with(last)) << ::testing::PrintToString(pty->output());
  }
}

// Preset on Retry (a reply that cannot be used): Enter retries, the other answers stay.
TEST(CommitQuestionOnTerminal, PresetRetryIsWhatEnterTakes) {
  struct Case {
    std::string keys;
    int answer;
    const char* term;
  };
  // Starting from Retry, three arrows left reach Yes, and a single tab gets there too by wrapping.
  // The shortcuts ignore the preset.
  const std::vector<Case> cases = {
      {"\r", 3, "xterm"},   {"\x1b[D\x1b[D\x1b[D\r", 0, "xterm"},
      {"\t\r", 0, "xterm"}, {"y", 0, "xterm"},
      {"\r", 3, "dumb"},    {"e", 2, "dumb"},
      {"n", 1, "dumb"},
  };
  for (const Case& c : cases) {
    PtyOptions options;
    options.env = {{"TERM", c.term}};
    const bool plain = std::string(c.term) == "dumb";
    auto pty = Pty::fork([] { return askCommitChild(CommitAnswer::kRetry); }, options);
    ASSERT_NE(pty, nullptr);
    // The preset shows before any key is sent, as the bracketed choice or as the capital R.
    ASSERT_TRUE(pty->waitFor(plain ? "Commit api? [y/n/e/R] " : "Commit api?   Yes    No    Edit   [Retry]"))
        << pty->output();
    ASSERT_TRUE(pty->send(c.keys));
    EXPECT_EQ(pty->waitExit(), c.answer) << "keys " << ::testing::PrintToString(c.keys) << "\n" << pty->output();
  }
}

TEST(CommitQuestionOnTerminal, AutoModeAndNoTerminal) {
  SetAutoMode(true);
  EXPECT_EQ(AskCommit("Commit api?"), CommitAnswer::kYes);
  SetAutoMode(false);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The alarm ends a child that waits for input after all, and the new session leaves it without a
  // controlling terminal. _exit skips the exit handlers and buffered output that the child copied
  // from the test process.
  if (pid == 0) {
    ::alarm(10);
    ::setsid();
    ::_exit(static_cast<int>(AskCommit("Commit api?")));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fails when the alarm's signal ended the child, which tells a hanging question from a wrong
  // answer.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(CommitAnswer::kNo));
}

TEST(ConfirmOnTerminal, NoTerminalAnswersNo) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    ::setsid();  // a new session has no controlling terminal: /dev/tty cannot open
    SetAutoMode(false);
    SetColorEnabled(false);
    CapturedOutput captured;
    // The second question is asked only because the first is answered no, so the expected path
    // goes through Confirm twice and can show a repeated message.
    const bool any = Confirm("Remove?") || Confirm("Push?");
    // Child status: 0 if any question was answered yes, 1 for no with exactly this output, 2 for
    // no with different output. The parent accepts 1 alone.
    const std::string expected =
        "No terminal to ask on: every question is answered no, so nothing is committed without --auto\n";
    // Said once, however many questions follow, and on stdout with the other messages.
    ::_exit(any ? 0 : captured.out() == expected && captured.err().empty() ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// ---- the spinner ----

TEST(SpinOnTerminal, AnimatesOnStderrWhileTheActionRunsOnAnotherThread) {
  auto pty = Pty::fork(
      [] {
        SetAutoMode(false);
        SetColorEnabled(false);
        const auto caller = std::this_thread::get_id();
        // Starts as the caller's id, so an action that never ran is reported like one that ran on
        // the wrong thread.
        std::thread::id ranOn = caller;
        bool finished = false;
        // Both captured variables are plain and are read after Spin returns, so the test depends
        // on Spin waiting for the action to end; finished checks just that.
        Spin("Generating commit message", [&] {
          ranOn = std::this_thread::get_id();
          std::this_thread::sleep_for(600ms);
          finished = true;
        });
        if (!finished) return 2;  // returned before the action ended
        return ranOn != caller ? 0 : 1;
      },
      xterm());
  ASSERT_NE(pty, nullptr);
  EXPECT_EQ(pty->waitExit(), 0) << pty->output();
  const std::string& out = pty->output();
  // Collects distinct frames, so repeated draws of one frame do not count as animation. Three out
  // of ten within 600 ms is a lower bound that does not depend on the exact frame interval.
  std::set<std::string> frames;
  for (const char* frame : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    if (out.find(std::string(frame) + " Generating commit message") != std::string::npos) frames.insert(frame);
  }
  EXPECT_GE(frames.size(), 3u) << ::testing::PrintToString(out);
  // The spinner's line is gone when it ends.
  EXPECT_TRUE(out.ends_with("\r\x1b[2K")) << ::testing::PrintToString(out);
}

// A line from the action starts on a cleared row, never after a frame, and
// the spinner goes on below it.
TEST(SpinOnTerminal, ALineTheActionPrintsClearsTheSpinnersRowFirst) {
  auto pty = Pty::fork(
      [] {
        SetAutoMode(false);
        SetColorEnabled(false);
        // The pauses on both sides of the message give the spinner time to draw before it and
        // again after it; the checks below look for frames in both places.
        Spin("Generating commit message...", [] {
          std::this_thread::sleep_for(300ms);
          Errorf("%s", "Ollama failed to generate a commit message: boom");
          std::this_thread::sleep_for(300ms);
        });
        return 0;
      },
      xterm());
  ASSERT_NE(pty, nullptr);
  EXPECT_EQ(pty->waitExit(), 0) << pty->output();
  const std::string& out = pty->output();
  const std::string line = "Ollama failed to generate a commit message: boom\r\n";
  const std::size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << ::testing::PrintToString(out);
  // The clearing sequence is 5 bytes long. Finding its last occurrence at - 5 means that nothing,
  // such as another frame, was drawn between the clearing and the message.
  EXPECT_EQ(out.substr(0, at).rfind("\r\x1b[2K"), at - 5) << ::testing::PrintToString(out);
  EXPECT_NE(out.find("⠋ Generating commit message...", 0), std::string::npos);
  const std::string after = out.substr(at + line.size());
  EXPECT_NE(after.find(" Generating commit message..."), std::string::npos) << ::testing::PrintToString(after);
}

TEST(SpinOnTerminal, DumbTerminalGetsThePlainTitleLine) {
  // An empty TERM is treated like dumb.
  for (const char* term : {"dumb", ""}) {
    SCOPED_TRACE(term);
    PtyOptions options;
    options.env = {{"TERM", term}};
    auto pty = Pty::fork(
        [] {
          SetAutoMode(false);
          SetColorEnabled(false);
          std::thread::id ranOn;
          Spin("Pushing to origin/main...", [&] {
            ranOn = std::this_thread::get_id();
            // Long enough for a spinner to show itself; the exact comparison of the output below
            // would then fail.
            std::this_thread::sleep_for(200ms);
          });
          return ranOn == std::this_thread::get_id() ? 0 : 1;
        },
        options);
    ASSERT_NE(pty, nullptr);
    EXPECT_EQ(pty->waitExit(), 0) << pty->output();
    // The terminal turns the printed line feed into CR LF, and the raw output keeps both.
    EXPECT_EQ(pty->output(), "Pushing to origin/main...\r\n");
  }
}

TEST(PanelOnTerminal, WrapsAtTheWidthOfTheTerminal) {
  const std::string message = "feat(frontend): add the 日本語 settings page 😀 with a longer tail";
  for (unsigned short columns : {20, 100}) {
    SCOPED_TRACE(columns);
    auto pty = Pty::fork(
        [&message] {
          SetColorEnabled(false);
          Panel(message);
          return 0;
        },
        xterm(columns));
    ASSERT_NE(pty, nullptr);
    EXPECT_EQ(pty->waitExit(), 0);
    std::string out = StripAnsi(pty->output());
    ASSERT_TRUE(out.ends_with("\n"));
    // panelRows expects the box without its final line feed; otherwise it would see an extra last
    // line of width 0.
    out.pop_back();
    const std::vector<std::string> rows = panelRows(out, columns);
    std::string joined;
    // One blank between rows restores the message because each cut falls on a single blank, which
    // wrapping drops.
    for (const std::string& row : rows) joined += (joined.empty() ? "" : " ") + row;
    EXPECT_EQ(joined, message);
    // At 20 columns the 16 for text give the rows "feat(frontend):", "add the 日本語", "settings page
    // 😀", "with a longer" and "tail". The third fills all 16. The whole message takes 66 columns
    // and the frame 4, so 100 hold it on one row.
    EXPECT_EQ(rows.size(), columns == 100 ? 1u : 5u) << out;
  }
}

TEST(SpinOnTerminal, ActionExceptionReachesTheCaller) {
  auto pty = Pty::fork([] {
    SetAutoMode(false);
    try {
      // An exception that leaves a thread's function ends the process, so Spin has to carry it
      // over to the calling thread. Status 2 below means that Spin returned as if nothing had
      // happened.
      Spin("Pushing", [] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "boom" ? 0 : 1;
    }
    return 2;
  });
  ASSERT_NE(pty, nullptr);
  EXPECT_EQ(pty->waitExit(), 0) << pty->output();
}

TEST(SpinOnTerminal, PlainTitleLineWhenStdinIsNotATerminal) {
  auto pty = Pty::fork([] {
    SetAutoMode(false);
    SetColorEnabled(true);
    // Only stdin is replaced; stdout and stderr stay on the pty. The plain title on the calling
    // thread is therefore caused by stdin alone.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    std::thread::id ranOn;
    Spin("Pushing 100%", [&] { ranOn = std::this_thread::get_id(); });
    return ranOn == std::this_thread::get_id() ? 0 : 1;
  });
  ASSERT_NE(pty, nullptr);
  EXPECT_EQ(pty->waitExit(), 0) << pty->output();
  EXPECT_EQ(pty->output(), "\x1b[2mPushing 100%\x1b[0m\r\n");
}

// ---- the pty driver itself ----

TEST(PtyDriver, RunsAProgramOnATerminalWithEnvironmentAndDirectory) {
  korvel::testing::PtyOptions options;
  options.cwd = "/tmp";
  options.env = {{"KORVEL_PTY_PROBE", "probe value"}};
  options.unset = {"HOME"};
  auto pty =
      Pty::spawn({"sh", "-c",
                  "test -t 0 && test -t 1 && echo tty; stty size; pwd; echo \"[$KORVEL_PTY_PROBE][${HOME-unset}]\";"
                  " printf 'name? '; read x; echo \"got:$x\"; exit 3"},
                 options);
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(pty->waitFor("name? ")) << pty->output();
  ASSERT_TRUE(pty->send("abc\n"));
  ASSERT_TRUE(pty->waitFor("got:abc"));
  EXPECT_EQ(pty->waitExit(), 3);
  // No size was set, so 40 rows and 120 columns are the driver's defaults. The abc after the
  // prompt is the terminal's echo of the keys, not output of the script.
  EXPECT_EQ(StripAnsi(pty->output()), "tty\n40 120\n/tmp\n[probe value][unset]\nname? abc\ngot:abc\n");
  // waitFor moves past each match: an earlier text is not found again.
  EXPECT_FALSE(pty->waitFor("name? ", 50ms));
}

TEST(PtyDriver, ExactEnvironmentAndExecFailure) {
  korvel::testing::PtyOptions exact;
  exact.inheritEnv = false;
  exact.env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "1"}};
  auto env = Pty::spawn({"env"}, exact);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->waitExit(), 0);
  // Nothing but the two given variables may appear. ONLY comes before PATH although the options
  // name them the other way round, so the check also depends on the order in which the driver
  // passes them.
  EXPECT_EQ(StripAnsi(env->output()), "ONLY=1\nPATH=/usr/bin:/bin\n");

  // A program that cannot be started still yields a Pty: the failure shows in the child, as status
  // 127 with the program's name in the output.
  auto missing = Pty::spawn({"/nonexistent/korvel-probe"});
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->waitExit(), 127);
  EXPECT_NE(missing->output().find("/nonexistent/korvel-probe"), std::string::npos);
}

TEST(PtyDriver, TimeoutsEndStuckChildren) {
  auto pty = Pty::spawn({"sleep", "30"});
  ASSERT_NE(pty, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pty->waitFor("never", 100ms));
  // A timeout gives -1, which no exit status can equal. The bound of 5 seconds below shows that
  // the driver does not sit out the 30 seconds of the child.
  EXPECT_EQ(pty->waitExit(200ms), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto killed = Pty::fork([] {
    ::raise(SIGTERM);
    return 0;
  });
  ASSERT_NE(killed, nullptr);
  // Death by a signal is reported the way shells do it, as 128 plus the signal number, so the
  // return 0 in the child is never seen.
  EXPECT_EQ(killed->waitExit(), 128 + SIGTERM);
}

TEST(PtyDriver, StripAnsiRemovesEscapeSequences) {
  // Covers colour and erase sequences, titles ended by BEL, links ended by ESC and a backslash,
  // and the two-byte ESC 7. CR LF becomes LF, while a carriage return on its own stays. The
  // literal is split so that the 7 is not read as part of the hex escape.
  EXPECT_EQ(StripAnsi("\x1b[1;32mok\x1b[0m\r\n\r\x1b[2Kx\x1b]0;title\x07y\x1b]8;;u\x1b\\z\x1b"
                      "7w"),
            "ok\n\rxyzw");
}

}  // namespace
}  // namespace korvel::ui
