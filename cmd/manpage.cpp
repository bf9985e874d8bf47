/*
 * Builds the roff source of the manual page from two inputs: the command-line specification gives
 * the commands and flags, the README gives the description, the settings table and the exit
 * status. Small readers pick those parts out of the README by fixed opening words or an exact
 * header line, and ManPage fails when one is not found. Markdown text then passes through
 * RoffText, which turns code spans bold, reduces links to their text, escapes what roff would
 * interpret and breaks long lines. Its result is finished roff and must not be escaped again.
 * Everything works on strings in memory; the caller gets the page as text.
 */
#include "cmd/manpage.hpp"

#include <fmt/format.h>

#include <vector>

#include "internal/core/lines.hpp"

namespace korvel::cmd {
namespace {

// Lines of at most kWidth bytes where a blank allows it.
constexpr std::size_t kWidth = 78;
// The views point into `text`, which must outlive them. When no blank lies in the first 79 bytes
// of what is left, or only one at its very start, the rest of that line stays in one piece.
std::vector<std::string_view> wrapped(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : core::LineList(text)) {
    while (line.size() > kWidth) {
      const auto blank = line.rfind(' ', kWidth);
      if (blank == std::string_view::npos || blank == 0) break;
      out.push_back(line.substr(0, blank));
      line.remove_prefix(blank + 1);
    }
    out.push_back(line);
  }
  return out;
}

// One UTF-8 sequence from the start of `text` as a code point; `length` gets its size.
unsigned codePoint(std::string_view text, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as a single byte, so the loop below never
  // reads past it.
  if (length > text.size()) length = 1;
  // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. For E2 80 93 it
  // leaves 0x02, and the two following bytes add 6 bits each, giving 0x2013.
  unsigned value = length == 1 ? lead : lead & (0x3FU >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6U) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  return value;
}

// Plain text, escaped for roff.
std::string escaped(std::string_view text, bool code) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t length = 1;
      // Non-ASCII characters are written as roff's named code points, so the page itself is plain
      // ASCII: an en dash becomes \[u2013].
      out += fmt::format("\\[u{:04X}]", codePoint(text.substr(i), length));
      i += length;
      continue;
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && code) {
      // In code a hyphen must come out as the ASCII minus a user can copy into a shell; in prose
      // it may stay a typographic hyphen.
      out += "\\-";
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

// The paragraph of `readme` that starts with `opening`, joined into one line.
std::string paragraphFrom(std::string_view readme, std::string_view opening) {
  // Stays empty when no line starts with `opening`, which ManPage reports as an error. The
  // paragraph ends at the first empty line or the end of the README.
  std::string paragraph;
  bool inside = false;
  for (const std::string_view line : core::LineList(readme)) {
    if (!inside && line.starts_with(opening)) inside = true;
    if (!inside) continue;
    if (line.empty()) break;
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += line;
  }
  return paragraph;
}

// The cells of a Markdown table row; "\|" stays inside a cell as "|".
std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out;
  std::string cell;
  // Starts behind the leading bar, and a cell is stored only when its closing bar is met: "| a | |
  // b |" gives "a", "" and "b". Empty cells are kept so that the column positions hold.
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

// The rows under the table whose header row is `header`.
std::vector<std::vector<std::string>> tableRows(std::string_view readme, std::string_view header) {
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string_view> all = core::LineList(readme);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != header) continue;
    // i + 2 steps over the header and the dashed separator under it; the rows end at the first
    // line without a leading bar.
    for (std::size_t j = i + 2; j < all.size() && all[j].starts_with('|'); ++j) rows.push_back(cells(all[j]));
    break;
  }
  return rows;
}

// The text between the title line and the first section of the README.
std::string introduction(std::string_view readme) {
  std::string text;
  bool started = false;
  for (const std::string_view line : core::LineList(readme)) {
    if (line.starts_with("# ")) {
      started = true;
      continue;
    }
    if (!started) continue;
    if (line.starts_with("## ")) break;
    if (line.empty()) {
      // Blank lines become one paragraph request however many follow each other, and none before
      // the first text. One left at the end is cut off below, 5 bytes at a time.
      if (!text.empty() && !text.ends_with("\n.PP\n")) text += "\n.PP\n";
      continue;
    }
    // Source lines of a paragraph are joined with a blank, so a link or code span broken across
    // two lines is whole when RoffText sees it.
    if (!text.empty() && !text.ends_with('\n')) text += ' ';
    text += line;
  }
  while (text.ends_with("\n.PP\n")) text.resize(text.size() - 5);
  return RoffText(text);
}

// Each setting under its variable, else its key, else its flag; the others named in its text.
std::string environmentSection(const std::vector<std::vector<std::string>>& settings) {
  std::string page = ".SH ENVIRONMENT\n";
  for (const std::vector<std::string>& row : settings) {
    if (row.size() < 4) continue;
    std::string names;
    // The first three cells are the variable, key and flag; the filled ones together form the tag
    // line, and a row with none of them is skipped.
    for (std::size_t i = 0; i < 3; ++i) {
      if (!row[i].empty()) names += (names.empty() ? "" : ", ") + row[i];
    }
    if (names.empty()) continue;
    page += ".TP\n" + RoffText(names) + "\n" + RoffText(row[3]) + "\n";
  }
  return page;
}

}  // namespace

// Converts in two steps: inline Markdown to escaped roff, then line breaking with protection of
// line starts. The second must come last, since a break can move a dot to the start of a line.
std::string RoffText(std::string_view markdown) {
  std::string out;
  for (std::size_t i = 0; i < markdown.size();) {
    const char c = markdown[i];
    if (c == '`') {
      const auto end = markdown.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += "\\fB" + escaped(markdown.substr(i + 1, end - i - 1), true) + "\\fR";
        i = end + 1;
        continue;
      }
    }
    if (c == '[') {
      // [text](target) shows as its text.
      const auto close = markdown.find("](", i);
      const auto end = close == std::string_view::npos ? close : markdown.find(')', close);
      // A link must close within its own line; otherwise a stray bracket could swallow a paragraph
      // request. The text is converted recursively because it may hold a code span.
      if (end != std::string_view::npos && markdown.substr(i, close - i).find('\n') == std::string_view::npos) {
        out += RoffText(markdown.substr(i + 1, close - i - 1));
        i = end + 1;
        continue;
      }
    }
    // Searching from i + 1 copies an unmatched backtick or bracket as plain text and guarantees
    // progress.
    const auto next = markdown.find_first_of("`[", i + 1);
    out += escaped(markdown.substr(i, next == std::string_view::npos ? markdown.npos : next - i), false);
    i = next == std::string_view::npos ? markdown.size() : next;
  }
  // Short source lines, broken at blanks; a line starting with a dot or a
  // quote would be read as a request.
  std::string safe;
  for (const std::string_view line : wrapped(out)) {
    // The zero-width \& makes ".gitignore" text instead of a request. The .PP lines that
    // introduction() inserts must stay requests.
    if (line.starts_with('.') && !line.starts_with(".PP")) safe += "\\&";
    if (line.starts_with('\'')) safe += "\\&";
    safe += line;
    safe += '\n';
  }
  // Callers append a full stop or more words directly, so a final newline stays only if the
  // converted text had one.
  if (!out.ends_with('\n') && !safe.empty()) safe.pop_back();
  return safe;
}

// The README parts are checked before any output is built, so a reworded table header or exit
// status sentence gives an error, not a page with a gap.
core::Result<std::string> ManPage(const CliSpec& cli, std::string_view readme, std::string_view version,
                                  std::string_view date) {
  const auto settings = tableRows(readme, "| Variable | Key | Flag | Meaning |");
  if (settings.empty()) return core::Fail("the README has no table of settings (| Variable | Key | Flag | Meaning |)");
  const std::string exitStatus = paragraphFrom(readme, "The exit status is");
  if (exitStatus.empty()) return core::Fail("the README says nothing starting with \"The exit status is\"");
  const std::string description = introduction(readme);
  if (description.empty()) return core::Fail("the README has no text under its title");

  std::string page = fmt::format(
      ".TH GH\\-KORVEL 1 {} \"gh-korvel {}\" \"User Commands\"\n"
      ".SH NAME\n"
      "gh-korvel \\- Conventional Commits, one per scope, written by a local model\n"
      ".SH SYNOPSIS\n"
      ".B gh-korvel\n"
      "[\\fIflags\\fR] [\\fIcommand\\fR]\n"
      ".br\n"
      ".B gh korvel\n"
      "[\\fIflags\\fR] [\\fIcommand\\fR]\n"
      ".SH DESCRIPTION\n"
      "{}\n"
      ".SH COMMANDS\n"
      "Without a command, gh-korvel runs the commit run in the current git work tree.\n",
      escaped(date, false), escaped(version, false), description);
  // Summaries and help texts are expected without a final full stop, as the formats add it. With
  // an argument, the entry closes with a sentence made of the argument's name, "is" and its help.
  for (const CommandSpec& command : cli.commands) {
    if (command.argument.empty()) {
      page += fmt::format(".TP\n.B {}\n{}.\n", escaped(command.name, true), RoffText(command.summary));
    } else {
      const std::string argument = escaped(command.argument, false);
      page += fmt::format(".TP\n.B {} \\fR[\\fI{}\\fR]\n{}.\n.I {}\nis {}.\n", escaped(command.name, true), argument,
                          RoffText(command.summary), argument, RoffText(command.argumentHelp));
    }
  }
  page += ".SH OPTIONS\nFlags are accepted before or after the command name.\n";
  for (const FlagSpec& flag : cli.flags) {
    std::string names;
    for (const std::string& name : {flag.shortName, flag.longName}) {
      if (name.empty()) continue;
      if (!names.empty()) names += ", ";
      names += "\\fB" + escaped(name, true) + "\\fR";
    }
    if (!flag.value.empty()) names += " \\fI" + escaped(flag.value, false) + "\\fR";
    // The help is left without a line end so that the choices and the position note can continue
    // the same sentence; the full stop comes after them.
    page += ".TP\n" + names + "\n" + RoffText(flag.help);
    if (!flag.choices.empty()) {
      std::string values;
      for (const std::string& choice : flag.choices) {
        values += (values.empty() ? "" : ", ") + ("\\fB" + escaped(choice, true) + "\\fR");
      }
      page += "; one of " + values;
    }
    if (flag.rootOnly) page += "; before any command only";
    page += ".\n";
  }
  page += environmentSection(settings);
  page += ".SH EXIT STATUS\n" + RoffText(exitStatus) + "\n";
  // Fixed roff that bypasses escaped(), so hyphens in names and paths carry their backslash by
  // hand.
  page +=
      ".SH FILES\n"
      ".TP\n"
      ".I $XDG_DATA_HOME/gh\\-korvel/gh\\-korvel.sqlite\n"
      "The database of scopes, one entry per repository; under\n"
      ".I ~/.local/share\n"
      "when XDG_DATA_HOME is unset or empty.\n"
      ".B gh\\-korvel db\\-path\n"
      "prints it.\n"
      ".TP\n"
      ".I $XDG_DATA_HOME/gh\\-korvel/vocabulary.bin\n"
      "The vocabulary of the configured Ollama model, kept to count prompt sizes.\n"
      ".TP\n"
      ".I GIT_DIR/gh\\-korvel.lock\n"
      "Held while a run changes the repository; holds the process id.\n"
      ".SH SEE ALSO\n"
      ".BR git (1),\n"
      ".BR gh (1)\n";
  return page;
}

}  // namespace korvel::cmd
