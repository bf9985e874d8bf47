// list: every repository the store knows, as a square-cornered table.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/session.hpp"
#include "internal/db/store.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// Row, the width arrays and the frame lines are all sized by this count, so header, body and frame
// keep the same columns.
constexpr std::size_t kColumns = 3;
constexpr std::size_t kRightAlignedColumn = 2;  // Scopes
constexpr std::size_t kBoldColumn = 0;          // Name

using Row = std::array<std::string, kColumns>;

// `count` is in repetitions, not bytes: "─" takes three bytes of UTF-8 but one terminal column,
// hence the product in the reserve.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A frame line such as "┌──┬──┐" for the given column widths (padding included).
std::string rule(const std::array<std::size_t, kColumns>& widths, std::string_view left, std::string_view joint,
                 std::string_view right) {
  std::string line(left);
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (c > 0) line += joint;
    line += repeat("─", widths[c]);
  }
  line += right;
  return line;
}

// One table row; widths are measured on the unstyled text, so styling goes on afterwards.
std::string cells(const Row& row, const std::array<std::size_t, kColumns>& widths, bool header) {
  std::string line = "│";
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (c > 0) line += "│";
    // The width must be at least the cell's display width plus 2, or this unsigned subtraction
    // wraps to a huge count; renderTable ensures it by taking the maximum over header and body. In
    // a column 11 wide, "Name" gets 11 - 2 - 4 = 5 blanks.
    const std::string fill(widths[c] - 2 - ui::DisplayWidth(row[c]), ' ');
    const std::string text = header || c == kBoldColumn ? ui::Bold(row[c]) : row[c];
    line += " ";
    line += c == kRightAlignedColumn ? fill + text : text + fill;
    line += " ";
  }
  line += "│";
  return line;
}

// Cells are quoted before they are measured, and all rows are measured before the first frame
// line, which already needs the final widths. The last line carries no newline; runList adds it.
std::string renderTable(const std::vector<db::RepoInfo>& repos) {
  const Row header{"Name", "Path", "Scopes"};
  std::vector<Row> body;
  body.reserve(repos.size());
  for (const auto& repo : repos)
    body.push_back({ui::Quote(repo.Name), ui::Quote(repo.Path), std::to_string(repo.ScopeCount)});

  std::array<std::size_t, kColumns> widths{};
  // Starting from the header keeps a column as wide as its title when its cells are shorter. The 2
  // covers the blank cells() puts on each side.
  for (std::size_t c = 0; c < kColumns; ++c) widths[c] = ui::DisplayWidth(header[c]) + 2;
  for (const auto& row : body) {
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], ui::DisplayWidth(row[c]) + 2);
  }

  std::string table = rule(widths, "┌", "┬", "┐") + "\n";
  table += cells(header, widths, true) + "\n";
  table += rule(widths, "├", "┼", "┤") + "\n";
  for (const auto& row : body) table += cells(row, widths, false) + "\n";
  table += rule(widths, "└", "┴", "┘");
  return table;
}

}  // namespace

core::Result<> runList(Session& session, const Invocation& /*call*/) {
  ui::MagentaBoldf("Repositories");
  ui::Println();
  // The heading is already printed here, so a failing store reports its error below it. An empty
  // store is no error: the run ends with a hint.
  TRY_ASSIGN(const std::vector<db::RepoInfo> repos, session.store().ListRepos());
  if (repos.empty()) {
    ui::Dimf("No repositories configured yet");
    ui::Println();
    ui::Infof("Run 'gh korvel init' in a git repository to get started");
    return {};
  }
  ui::Write(renderTable(repos) + "\n");
  return {};
}

}  // namespace korvel::cmd
