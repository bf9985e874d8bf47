/*
 * Cuts a diff into one section per file and then reads those sections line by line or sums them
 * up. SplitSections comes first, because it sets the header, body and collapse mark that the other
 * functions rely on. A caller then pulls lines through NextLine with a Cursor that holds all
 * reading progress, and LinesLeft tells from the same cursor how much remains. NumstatLine works
 * on a whole section without a cursor and falls back on SectionPath for the name.
 */
#include "internal/ai/budget/sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/ai/budget/counting.hpp"
#include "internal/core/lines.hpp"
#include "internal/core/text.hpp"

namespace korvel::ai::budget {

namespace {

constexpr std::string_view kFileHeader = "diff --git";
// The leading line feed ties a match to the start of a line, so a hunk line such as "+diff --git"
// does not open a section.
constexpr std::string_view kNextHeader = "\ndiff --git";
constexpr std::string_view kFilterGenerated = "[Generated/lock file - content filtered]";
constexpr std::string_view kRenameFrom = "rename from ";
constexpr std::string_view kRenameTo = "rename to ";

// Filter marks each hunk of a generated file right after its first hunk
// line; many such pairs say little, so they collapse to one line.
void markGenerated(Section& section) {
  const std::string_view body = section.body;
  const std::size_t hunk = body.starts_with("@@") ? 0 : body.find("\n@@");
  if (hunk == std::string_view::npos) return;
  // `hunk` is 0 or the line feed before "@@"; searching from `hunk + 1` steps over that feed and
  // finds the end of the hunk line itself.
  const std::size_t after = body.find('\n', hunk + 1);
  if (after == std::string_view::npos || body.substr(after + 1, kFilterGenerated.size()) != kFilterGenerated) return;
  core::ForEachLine(body, [&](std::string_view line) {
    if (line.starts_with("@@")) ++section.hunks;
    return true;
  });
  section.collapse = section.hunks >= 2;
}

}  // namespace

std::vector<Section> SplitSections(std::string_view diff, DiffKind kind) {
  std::vector<Section> sections;
  std::size_t start = 0;
  for (;;) {
    const void* hit = memmem(diff.data() + start, diff.size() - start, kNextHeader.data(), kNextHeader.size());
    const std::size_t next =
        hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - diff.data());
    const std::string_view text = diff.substr(start, next == std::string_view::npos ? diff.npos : next - start);
    Section section;
    if (text.starts_with(kFileHeader)) {
      const std::size_t feed = text.find('\n');
      section.header = text.substr(0, feed);
      // Without a line feed the header stands alone and `hasBody` stays false; with one, even an
      // empty body counts as one empty line.
      if (feed != std::string_view::npos) {
        section.hasBody = true;
        section.body = text.substr(feed + 1);
      }
    } else {
      section.hasBody = true;
      section.body = text;
    }
    // An empty diff gives no section, but an empty stretch before a first "\ndiff --git" is kept,
    // so its line feed is not lost.
    if (!section.header.empty() || !text.empty() || next != std::string_view::npos) sections.push_back(section);
    if (next == std::string_view::npos) break;
    // The line feed before the next header belongs to neither section; joining sections with one
    // restores the diff.
    start = next + 1;
  }
  if (kind == DiffKind::kFiltered) {
    for (Section& section : sections) markGenerated(section);
  }
  return sections;
}

bool NextLine(const Section& section, std::size_t lineCap, Cursor& at, std::string& out) {
  // `pos` equal to the size still yields the empty line after a final line feed; only size + 1
  // means the end.
  while (section.hasBody && at.pos <= section.body.size()) {
    const std::string_view body = section.body;
    const std::size_t feed = std::min(body.find('\n', at.pos), body.size());
    const std::string_view line = body.substr(at.pos, feed - at.pos);
    at.pos = feed + 1;
    if (section.collapse && (line.starts_with("@@") || line == kFilterGenerated)) {
      if (!line.starts_with("@@") || at.hunkLineShown) continue;
      at.hunkLineShown = true;
      out = fmt::format(fmt::runtime(kGeneratedHunks), core::GroupedNumber(section.hunks));
      return true;
    }
    if (line.size() > lineCap) {
      // The cap is in bytes and does not cover the note appended after the cut.
      const std::size_t cut = CharStart(line, lineCap);
      out.assign(line.substr(0, cut));
      out += fmt::format(fmt::runtime(kLineCut), core::GroupedNumber(line.size() - cut));
      return true;
    }
    out.assign(line);
    return true;
  }
  return false;
}

std::size_t LinesLeft(const Section& section, const Cursor& at) {
  if (!section.hasBody || at.pos > section.body.size()) return 0;
  const std::string_view rest = section.body.substr(at.pos);
  // Counts raw lines, including those NextLine would skip in a collapsed section.
  return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
}

std::string_view SectionPath(std::string_view header) {
  std::string_view rest = header.substr(std::min(header.size(), kFileHeader.size() + 1));
  // "a/P b/P": both halves alike, whatever blanks P holds.
  if (rest.size() % 2 == 1 && rest.starts_with("a/")) {
    // For "a/x y b/x y" the size is 11 and `half` is 5, the middle blank; both sides give "x y".
    const std::size_t half = rest.size() / 2;
    if (rest[half] == ' ' && rest.substr(half + 1).starts_with("b/") &&
        rest.substr(2, half - 2) == rest.substr(half + 3)) {
      return rest.substr(half + 3);
    }
  }
  // Differing halves, as in a rename, end up here, where a path that itself contains " b/" is cut
  // short.
  if (const std::size_t b = rest.rfind(" b/"); b != std::string_view::npos) return rest.substr(b + 3);
  return rest;
}

std::string NumstatLine(const Section& section) {
  std::size_t added = 0;
  std::size_t removed = 0;
  bool binary = false;
  bool inHunks = false;
  std::string_view renamedFrom;
  std::string_view renamedTo;
  core::ForEachLine(section.body, [&](std::string_view text) {
    if (text.empty()) return true;
    // Counting starts after the first "@@", so the "---" and "+++" file lines are left out, while
    // a removed line "-- x", shown as "--- x", still counts.
    if (inHunks) {
      added += text[0] == '+' ? 1 : 0;
      removed += text[0] == '-' ? 1 : 0;
    } else if (text.starts_with("@@")) {
      inHunks = true;
    } else if (text.starts_with("Binary files ") || text.starts_with("GIT binary patch")) {
      binary = true;
    } else if (text.starts_with(kRenameFrom)) {
      renamedFrom = text.substr(kRenameFrom.size());
    } else if (text.starts_with(kRenameTo)) {
      renamedTo = text.substr(kRenameTo.size());
    }
    return true;
  });
  // A rename names both sides, as git writes them in its header lines.
  const std::string path = !renamedFrom.empty() && !renamedTo.empty() ? fmt::format("{} → {}", renamedFrom, renamedTo)
                                                                      : std::string(SectionPath(section.header));
  if (binary) return fmt::format("-\t-\t{}", path);
  return fmt::format("{}\t{}\t{}", added, removed, path);
}

}  // namespace korvel::ai::budget
