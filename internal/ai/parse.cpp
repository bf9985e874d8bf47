#include "internal/ai/parse.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/ai/prompts.hpp"
#include "internal/core/controls.hpp"
#include "internal/core/lines.hpp"
#include "internal/core/regex.hpp"

namespace korvel::ai {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool isBlank(std::string_view text) { return text.find_first_not_of(kWhiteSpace) == std::string_view::npos; }

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

std::string_view trimEnd(std::string_view text) {
  const auto last = text.find_last_not_of(kWhiteSpace);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// type, (scope), !, description; the line is trimmed, so the description
// starts and ends with a character that is not white space. A scope holds no
// angle brackets: lowered, "</thinK>" would become a reasoning tag.
const RE2& headerPattern() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9_-]*)(?:\(([^()<>]*)\))?(!)?:[ \t]+(\S.*))", core::Latin1());
  return re;
}

bool knownType(const std::string& type, std::span<const std::string> extra) {
  return std::find(kCommitTypes.begin(), kCommitTypes.end(), type) != kCommitTypes.end() ||
         std::any_of(extra.begin(), extra.end(), [&](const std::string& own) { return lowered(own) == type; });
}

// The header a reply line holds, written the one way it is committed.
std::optional<std::string> headerOf(std::string_view line, const CommitRules& rules) {
  if (line.starts_with("- ") || line.starts_with("* ")) line = trim(line.substr(2));
  if (line.size() >= 2 && line.front() == '`' && line.back() == '`') line = trim(line.substr(1, line.size() - 2));
  std::string type;
  std::string scope;
  std::string bang;
  std::string description;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), headerPattern(), &type, &scope, &bang,
                      &description)) {
    return std::nullopt;
  }
  type = lowered(type);
  if (!knownType(type, rules.extraTypes)) return std::nullopt;
  // A stored scope name is outside text too: nothing of it may drive the terminal.
  const std::string group = RemoveControls(rules.scope);
  scope = group.empty() ? lowered(trim(scope)) : group;
  std::string header = type;
  if (!scope.empty()) header.append("(").append(scope).append(")");
  return header.append(bang).append(": ").append(description);
}

// Prints on one line; the replace handler substitutes invalid UTF-8, where the default handler
// would throw.
std::string compactDump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text a list element becomes; null and nested values become their JSON,
// which is never blank.
std::string elementText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return fmt::format("{}", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("{}", value.get<std::uint64_t>());
    // Shortest round-trip form: 2.5 → "2.5", 3.0 → "3".
    case nlohmann::json::value_t::number_float: return fmt::format("{}", value.get<double>());
    default: return compactDump(value);
  }
}

}  // namespace

// A flat scan that needs no decoding, so its own cost does not grow with depth. With limit 1,
// {"a":["x"]} gives true at the '[', where depth reaches 2.
bool NestsDeeperThan(std::string_view json, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : json) {
    if (inString) {
      // The character after a backslash is skipped, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string_view> ExtractJSONObject(std::string_view reply) {
  std::size_t start = std::string_view::npos;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '{') {
      if (start == std::string_view::npos) start = i;
      ++depth;
    } else if (reply[i] == '}' && start != std::string_view::npos) {
      // Once start is set, depth is at least 1 here. In "Sure: {"a":{}} ok" the first '}' lowers
      // depth from 2 to 1 and the second returns {"a":{}}.
      if (depth == 1) return reply.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<core::ScopeMap> ParseScopesResponse(std::string_view reply, DroppedEntries* dropped) {
  const auto span = ExtractJSONObject(reply);
  if (!span) return std::nullopt;
  // Decoding is iterative, but turning nested elements into text is not.
  if (NestsDeeperThan(*span, kMaxScopeNesting)) return std::nullopt;
  // The final false turns off exceptions: a syntax error yields a discarded value, tested next.
  const auto decoded = nlohmann::json::parse(span->begin(), span->end(), nullptr, false);
  if (decoded.is_discarded()) return std::nullopt;  // a later object is deliberately not tried
  return CoerceScopeMap(decoded, dropped);
}

std::optional<core::ScopeMap> CoerceScopeMap(const nlohmann::json& loose, DroppedEntries* dropped) {
  if (!loose.is_object()) return std::nullopt;
  DroppedEntries left;
  // A name or prefix with control characters could drive the terminal when
  // shown, and is no path anyone meant: it never enters the map.
  auto keep = [&left](const std::string& prefix) {
    if (!core::HasControl(prefix)) return true;
    ++left.prefixes;
    return false;
  };
  core::ScopeMap scopes;
  for (const auto& [name, value] : loose.items()) {
    if (!value.is_array() && !value.is_string()) continue;
    if (core::HasControl(name)) {
      ++left.names;
      continue;
    }
    std::vector<std::string> prefixes;
    if (value.is_array()) {
      prefixes.reserve(value.size());
      for (const auto& element : value) {
        std::string text = elementText(element);
        // Blankness is tested first, so a blank element is skipped without being counted as
        // dropped.
        if (!isBlank(text) && keep(text)) prefixes.push_back(std::move(text));  // kept untrimmed
      }
    } else if (const auto& text = value.get_ref<const std::string&>(); keep(text)) {
      prefixes.push_back(text);
    }
    // The scope is stored even when its list ended up empty.
    scopes[name] = std::move(prefixes);
  }
  // Written before the empty check, so the caller gets the counts even when no scope survives; the
  // earlier failure returns leave it untouched.
  if (dropped != nullptr) *dropped = left;
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

std::optional<std::string> ParseCommitReply(std::string_view reply, const CommitRules& rules) {
  const std::string text = stripThink(RemoveControls(reply));
  std::optional<std::string> header;
  std::string body;
  core::ForEachLine(text, [&](std::string_view line) {
    if (trim(line).starts_with("```")) return !header;  // after the header, a fence ends the message
    if (!header) {
      header = headerOf(trim(line), rules);
      return true;
    }
    if (rules.body == CommitBody::kDrop) return false;
    body.append(trimEnd(line)).push_back('\n');
    return true;
  });
  if (!header) return std::nullopt;
  const std::string_view kept = trim(body);
  if (kept.empty()) return header;
  // The body's first line keeps its indentation: only blank lines before it go.
  const std::string_view from = std::string_view(body).substr(body.find_first_not_of('\n'));
  return header->append("\n\n").append(trimEnd(from));
}

std::string CleanEditedMessage(std::string_view text) {
  const std::string visible = RemoveControls(text);
  std::string kept;
  kept.reserve(visible.size());
  core::ForEachLine(visible, [&](std::string_view line) {
    if (!line.starts_with('#')) kept.append(line).push_back('\n');
    return true;
  });
  // Blank lines before and white space after go, as git's own cleanup does;
  // the first line keeps its indentation.
  const std::size_t first = kept.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  const std::size_t feed = kept.rfind('\n', first);
  const std::size_t from = feed == std::string::npos ? 0 : feed + 1;
  return std::string(trimEnd(std::string_view(kept).substr(from)));
}

}  // namespace korvel::ai
