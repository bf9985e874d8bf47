#pragma once
// A diff as the commit fitting sees it: one section per file, and its lines
// rendered as a shortened prompt shows them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ai::budget {

/// Marker texts a rendered section line may be, for callers and tests.
inline constexpr std::string_view kGeneratedHunks = "[Generated/lock file - {} hunks, content filtered]";
inline constexpr std::string_view kLineCut = " [... {} more bytes cut ...]";

/// One file of a diff.
struct Section {
  std::string_view header;  ///< the "diff --git" line; empty for text before the first one
  std::string_view body;    ///< the lines after it, joined by line feeds
  bool hasBody = false;     ///< false for a header that ends the diff without a line feed
  bool collapse = false;    ///< a generated file whose hunk lines become one
  std::size_t hunks = 0;    ///< its hunks, counted only for a generated file
};

/// Where rendering a section stands.
struct Cursor {
  std::size_t pos = 0;         ///< next raw line in the body
  bool hunkLineShown = false;  ///< the collapsed hunk line was rendered
};

/// Which diff is split: only Filter's output carries its generated-file markers.
enum class DiffKind { kFiltered, kRaw };

/// Splits `diff` at its file headers ("\ndiff --git"); text before the first
/// header is a section without one. In a filtered diff, a file whose hunks the
/// filter marked as generated and that has two or more of them collapses.
[[nodiscard]] std::vector<Section> SplitSections(std::string_view diff, DiffKind kind);

/// Renders the section's next line into `out`, without its line feed: lines
/// over `lineCap` bytes are cut with a kLineCut marker, and a collapsed
/// section's hunk lines become one kGeneratedHunks line. False at the end.
bool NextLine(const Section& section, std::size_t lineCap, Cursor& at, std::string& out);

/// Raw lines of the body not yet rendered.
[[nodiscard]] std::size_t LinesLeft(const Section& section, const Cursor& at);

/// The path a file header names: the new side, read as git writes it.
[[nodiscard]] std::string_view SectionPath(std::string_view header);

/// "added<TAB>removed<TAB>path" for the section, as git's numstat prints it
/// ("-" for both counts of a binary file); a rename names its path "old → new".
[[nodiscard]] std::string NumstatLine(const Section& section);

}  // namespace korvel::ai::budget
