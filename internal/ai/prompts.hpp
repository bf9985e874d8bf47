#pragma once
// The two prompts and the cleaning of the model's replies.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/scope_map.hpp"

namespace korvel::ai {

/// What shapes a commit prompt beyond its diff and scope; each empty part adds nothing.
struct CommitShape {
  bool body = false;               ///< a body below the header is asked for
  std::string language;            ///< the language of the description and the body
  std::vector<std::string> types;  ///< the repository's own types, beside the usual ones
  std::string instructions;        ///< the team's conventions, outside text the caller read and checked
  std::string instructionsFile;    ///< where they come from, named in their heading
  std::vector<std::string> hints;  ///< the user's lines on why, one each
};

/// Commit prompt for an already filtered diff; an empty scope gives no scope line.
[[nodiscard]] std::string buildCommitPrompt(std::string_view diff, std::string_view scope,
                                            const CommitShape& shape = {});
/// The commit prompt around its diff: head + diff + tail is buildCommitPrompt's
/// text, so a large diff need not be copied into a prompt string.
struct PromptFrame {
  std::string head;
  std::string tail;
};
/// The shape's parts all go into the head, so the fitting counts them first and never shortens them.
[[nodiscard]] PromptFrame CommitPromptFrame(std::string_view scope, const CommitShape& shape = {});
/// Scope prompt; a null or empty `existing` selects the first-time variant.
[[nodiscard]] std::string buildScopePrompt(std::string_view filetree, const core::ScopeMap* existing);
/// The scope prompt around its file tree: head + tree + tail is buildScopePrompt's
/// text. `folderLine`, when not empty, is one more line at the end of the head,
/// right before the tree.
[[nodiscard]] PromptFrame ScopePromptFrame(const core::ScopeMap* existing, std::string_view folderLine = {});
/// Removes every <think>…</think> block, then trims. A leading "…</think>"
/// with no opening tag before it, and an unclosed "<think>…" to the end,
/// count as reasoning too.
[[nodiscard]] std::string stripThink(std::string_view reply);
/// `text` without C0 controls other than line feed and tab, DEL, NUL and the
/// C1 controls (U+0080 to U+009F as UTF-8); a 0xC2 byte that does not begin
/// a valid two-byte character goes too, so no later removal can make one.
[[nodiscard]] std::string RemoveControls(std::string_view text);
/// One commit message from a reply (a header line alone when the first line
/// is one), with RemoveControls applied first; may be empty.
[[nodiscard]] std::string CleanCommitMessage(std::string_view reply);

}  // namespace korvel::ai
