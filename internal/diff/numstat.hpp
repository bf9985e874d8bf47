#pragma once
// git's counts per file (`git diff --numstat -z`): all a prompt shows of a
// group whose list of files alone would overflow the window.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::diff {

/// One file of a numstat listing; views into the listing's text.
struct FileCount {
  std::string_view added;    ///< "-" for a binary file, as git prints it
  std::string_view removed;  ///< likewise
  std::string_view path;     ///< the new side
  std::string_view from;     ///< a rename's or copy's old side; empty otherwise
};

/// The entries of `text`, in git's order; an entry cut short at the end is dropped.
[[nodiscard]] std::vector<FileCount> ParseNumstat(std::string_view text);

/// "added<TAB>removed<TAB>path" for `file`, its path written as the patch's
/// header writes it (quoted when it holds a control character, a quote or a
/// backslash); a rename names its path "old → new".
[[nodiscard]] std::string NumstatLine(const FileCount& file);

}  // namespace korvel::diff
