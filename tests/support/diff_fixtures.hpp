#pragma once
// Synthetic staged diffs and file trees of the shapes that overflow a model's
// window: many files, huge lines, generated files, deep and wide trees.
// Deterministic: the same arguments give the same bytes.

#include <cstddef>
#include <string>

namespace korvel::testing {

/// One file section of `lines` added lines of ordinary code, as git prints it.
[[nodiscard]] std::string codeSection(const std::string& path, std::size_t lines, std::size_t seed = 1);
/// A new file holding one line of `bytes` bytes.
[[nodiscard]] std::string longLineSection(const std::string& path, std::size_t bytes);
/// An SVG-like file: `lines` lines of about 2,600 bytes of path data each.
[[nodiscard]] std::string svgSection(const std::string& path, std::size_t lines);
/// A lock file changed in `hunks` places.
[[nodiscard]] std::string lockSection(const std::string& path, std::size_t hunks);
/// A JSON file whose `lines` changed lines are each `bytes` long.
[[nodiscard]] std::string jsonSection(const std::string& path, std::size_t lines, std::size_t bytes);
/// `files` code sections of `lines` lines under a few folders.
[[nodiscard]] std::string manyFiles(std::size_t files, std::size_t lines);

/// `paths` paths spread over folders nested `depth` deep, sorted, joined by line feeds.
[[nodiscard]] std::string deepTree(std::size_t paths, std::size_t depth);
/// A few top-level entries and `files` files in the one folder `folder`.
[[nodiscard]] std::string flatTree(const std::string& folder, std::size_t files);

}  // namespace korvel::testing
