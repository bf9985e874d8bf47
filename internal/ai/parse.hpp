#pragma once
// Turning the model's replies into what the program uses: a commit message
// with a Conventional Commit header, and a ScopeMap from a scope reply (or a
// legacy config).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/scope_map.hpp"

namespace korvel::ai {

/// Deepest nesting of arrays and objects a scope reply may have; anything
/// deeper is not a scope map, and its text form would recurse that deep.
inline constexpr std::size_t kMaxScopeNesting = 64;

/// What CoerceScopeMap left out because it held control characters.
struct DroppedEntries {
  std::size_t names = 0;     ///< scopes left out whole
  std::size_t prefixes = 0;  ///< prefixes left out of kept scopes
  [[nodiscard]] std::size_t total() const { return names + prefixes; }
};

/// Whether arrays and objects in `json` nest deeper than `limit` (strings
/// recognised, so exact for valid JSON).
[[nodiscard]] bool NestsDeeperThan(std::string_view json, std::size_t limit);
/// The first balanced {…} span, braces included (quotes are not recognised).
[[nodiscard]] std::optional<std::string_view> ExtractJSONObject(std::string_view reply);
/// The scope map in a reply, or nothing when no usable object is found
/// (an object nesting deeper than kMaxScopeNesting is not usable).
[[nodiscard]] std::optional<core::ScopeMap> ParseScopesResponse(std::string_view reply,
                                                                DroppedEntries* dropped = nullptr);
/// Arrays become prefix lists (blank elements dropped), texts one-prefix
/// scopes, anything else is left out. Names and prefixes holding a control
/// character are left out too, counted in `dropped` when given. Nothing when
/// no entry survives or `loose` is not an object.
[[nodiscard]] std::optional<core::ScopeMap> CoerceScopeMap(const nlohmann::json& loose,
                                                           DroppedEntries* dropped = nullptr);

/// The commit types every header may have.
inline constexpr std::array<std::string_view, 11> kCommitTypes = {"feat", "fix",   "docs", "style", "refactor", "perf",
                                                                  "test", "build", "ci",   "chore", "revert"};

/// Whether the text after a reply's header is kept as the message's body.
enum class CommitBody { kDrop, kKeep };

/// What a commit reply is held to.
struct CommitRules {
  std::string_view scope;                   ///< a scope group's scope, which every header gets; empty for none
  std::span<const std::string> extraTypes;  ///< types a repository adds to kCommitTypes, any case
  CommitBody body = CommitBody::kDrop;
};

/// The commit message in a model reply, or nothing when no line of it is a
/// Conventional Commit header: the reply is unusable. Controls and reasoning
/// are removed first; the header is the first line, inside a code fence or
/// not, that reads `type[(scope)][!]: description` once trimmed and stripped
/// of a leading "- " or "* " and of enclosing backticks, with a type from
/// kCommitTypes or `rules.extraTypes` in any case. It comes back as
/// "type(scope)!: description" with the type in lower case, the scope
/// `rules.scope` when given, else the reply's in lower case, none when its
/// parentheses are empty. A fence line after the header ends the message;
/// the lines up to it become the body only with CommitBody::kKeep.
[[nodiscard]] std::optional<std::string> ParseCommitReply(std::string_view reply, const CommitRules& rules = {});

/// A message the user typed in the editor: control characters and lines
/// starting with '#' removed, blank lines before it and white space after it
/// trimmed; nothing else changed and nothing refused.
[[nodiscard]] std::string CleanEditedMessage(std::string_view text);

}  // namespace korvel::ai
