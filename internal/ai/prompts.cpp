#include "internal/ai/prompts.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/ai/budget/inert_tokens.hpp"
#include "internal/core/controls.hpp"
#include "internal/core/regex.hpp"

namespace korvel::ai {
namespace {

constexpr std::string_view kCommitTemplate =
    "You are an expert conventional commit message writer.\n"
    "Use one of these commit types: feat, fix, docs, style, refactor, perf, test, build, ci, chore, revert. "
    "Mark a breaking change with ! before the colon.\n"
    "Determine a precise commit message from the provided diff and scope.\n"
    "The commit message must follow this format: <type>(<scope>): <description>\n"
    "Examples:\n"
    "- fix(auth): reject expired session tokens\n"
    "- feat(api): add pagination to the users endpoint\n"
    "- feat(ui): add a dark mode toggle to settings\n"
    "- refactor(db): extract the query builder into its own module\n"
    "- refactor(parser): simplify token lookahead\n"
    "- chore(repo): set up the project structure\n"
    "- perf(cache): reuse buffers when serializing entries\n"
    "- ci(github): run the test suite on pull requests\n"
    "- docs(readme): describe the installation steps\n"
    "- test(cli): cover invalid flag combinations\n"
    "- feat(api)!: rename the timeout option to request_timeout\n"
    "Never explain anything. Return only the commit message.\n"
    "Do not think. Answer immediately.\n"
    "\n"
    "{scope_hint}### Git Diff\n"
    "{diff}\n";

// The two scope prompts share everything up to the empty line 12.
constexpr std::string_view kScopeHead =
    "You are a repository scope identifier for Conventional Commits.\n"
    "You receive a repository file tree, one repo-relative path per line.\n"
    "Map logical project areas to the repo-relative path prefixes (directories or files) they cover.\n"
    "Scope names must read well in Conventional Commits, e.g. core, api, ui, cli, docs, tests, ci, "
    "config, scripts, deps.\n"
    "Each scope maps to a JSON array of repo-relative path prefixes.\n"
    "Group related paths together and cover the meaningful source areas.\n"
    "Never create scopes for generated, vendored, or build-output paths.\n"
    "If existing scopes are provided, keep the ones that still apply, drop scopes whose paths no "
    "longer exist, and add scopes for new areas.\n"
    "Never explain anything or print your thoughts. Never include Markdown code blocks.\n"
    "Only return a single JSON object of the form {\"scope\": [\"path\", ...], ...}.\n"
    "Do not think. Answer immediately.\n"
    "\n";

constexpr std::string_view kScopeFirstTail =
    "Repository file tree (one repo-relative path per line):\n"
    "\n"
    "{filetree}\n";

constexpr std::string_view kScopeUpdateTail =
    "Existing scopes (JSON):\n"
    "{existing}\n"
    "\n"
    "The repository structure may have changed (e.g. its .gitignore was edited).\n"
    "Updated repository file tree (one repo-relative path per line):\n"
    "\n"
    "{filetree}\n";

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

const RE2& thinkBlock() {
  static const RE2 re("(?s)<think>.*?</think>", core::Latin1());
  return re;
}
const RE2& openingFence() {
  static const RE2 re("^```[a-zA-Z]*\n", core::Latin1());
  return re;
}
// The closing fence always matches exactly these bytes at the very end.
constexpr std::string_view kClosingFence = "\n```";
const RE2& closingFence() {
  static const RE2 re("\n```$", core::Latin1());
  return re;
}
const RE2& scopedHeader() {
  static const RE2 re(R"(^\w+\([^)]+\): .+)", core::Latin1());
  return re;
}
const RE2& plainHeader() {
  static const RE2 re(R"(^\w+: .+)", core::Latin1());
  return re;
}

using Substitution = std::pair<std::string_view, std::string_view>;

// Appends `tmpl` to `out` with its placeholders replaced in one left-to-right
// pass: inserted text is never scanned again, so a diff that contains "{diff}"
// reaches the model unchanged.
void fillInto(std::string& out, std::string_view tmpl, std::initializer_list<Substitution> substitutions) {
  std::size_t size = out.size() + tmpl.size();
  for (const auto& substitution : substitutions) size += substitution.second.size();
  out.reserve(size);
  std::size_t pos = 0;
  for (auto brace = tmpl.find('{'); brace != std::string_view::npos; brace = tmpl.find('{', pos)) {
    out.append(tmpl.substr(pos, brace - pos));
    const std::string_view rest = tmpl.substr(brace);
    const auto hit = std::find_if(substitutions.begin(), substitutions.end(),
                                  [&](const Substitution& s) { return rest.starts_with(s.first); });
    if (hit == substitutions.end()) {
      out.push_back('{');
      pos = brace + 1;
    } else {
      out.append(hit->second);
      pos = brace + hit->first.size();
    }
  }
  out.append(tmpl.substr(pos));
}

// Sorted keys, two-blank indentation; <, > and & go out as \u escapes, which
// is still the same JSON to the model.
std::string existingScopesJson(const core::ScopeMap& scopes) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, prefixes] : scopes) object[name] = prefixes;
  std::string dumped = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Paths come from the repository: "[INST]" survives the escapes below.
  if (auto inert = budget::BreakControlTokens(dumped)) dumped = std::move(*inert);
  std::string out;
  out.reserve(dumped.size());
  for (const char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace {
constexpr std::string_view kDiffField = "{diff}";
// Known at compile time, so the split below has fixed bounds.
constexpr std::size_t kDiffAt = kCommitTemplate.find(kDiffField);
static_assert(kDiffAt != std::string_view::npos && kDiffAt > kCommitTemplate.find("{scope_hint}"));
constexpr std::string_view kCommitHead = kCommitTemplate.substr(0, kDiffAt);
constexpr std::string_view kCommitTail = kCommitTemplate.substr(kDiffAt + kDiffField.size());
}  // namespace

namespace {

// One line of the user's own text: controls go, a line feed would start another instruction.
std::string oneLine(std::string_view text) {
  std::string line = RemoveControls(text);
  for (char& c : line) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return std::string(trim(line));
}

// The shape's lines, between the scope line and the diff.
void appendShape(std::string& out, const CommitShape& shape) {
  if (!shape.types.empty()) {
    out.append("This repository also uses these commit types: ");
    for (std::size_t i = 0; i < shape.types.size(); ++i) out.append(i > 0 ? ", " : "").append(shape.types[i]);
    out.append(".\n");
  }
  if (shape.body) {
    out.append(
        "After the header line, write one blank line and then a body of a few lines saying what changed and why, "
        "wrapped at 72 columns. Add no trailers (no Signed-off-by, Co-authored-by or Refs lines).\n");
  }
  if (const std::string language = oneLine(shape.language); !language.empty()) {
    out.append("Write the description").append(shape.body ? " and the body" : "").append(" in ").append(language);
    out.append("; keep the type and the scope as Conventional Commits has them.\n");
  }
  bool sectioned = false;
  if (const std::string text = RemoveControls(shape.instructions); !trim(text).empty()) {
    sectioned = true;
    out.append("\n### Team conventions (").append(oneLine(shape.instructionsFile)).append(")\n");
    out.append(trim(text)).append("\n");
  }
  bool noted = false;
  for (const std::string& hint : shape.hints) {
    const std::string line = oneLine(hint);
    if (line.empty()) continue;
    if (!noted) out.append("\n### Why, in the author's words\n");
    noted = sectioned = true;
    out.append(line).push_back('\n');
  }
  // A blank line before the diff's heading, as after the instructions above.
  if (sectioned) out.push_back('\n');
}

}  // namespace

PromptFrame CommitPromptFrame(std::string_view scope, const CommitShape& shape) {
  std::string hint;
  if (!scope.empty()) {
    const auto inert = budget::BreakControlTokens(scope);  // a name the model or the repository chose
    if (inert) scope = *inert;
    hint.reserve(scope.size() + 17);
    hint.append("Use this scope: ").append(scope).push_back('\n');
  }
  appendShape(hint, shape);
  PromptFrame frame;
  fillInto(frame.head, kCommitHead, {{"{scope_hint}", hint}});
  frame.tail = std::string(kCommitTail);
  return frame;
}

std::string buildCommitPrompt(std::string_view diff, std::string_view scope, const CommitShape& shape) {
  const PromptFrame frame = CommitPromptFrame(scope, shape);
  std::string prompt;
  prompt.reserve(frame.head.size() + diff.size() + frame.tail.size());
  prompt.append(frame.head).append(diff).append(frame.tail);
  return prompt;
}

std::string buildScopePrompt(std::string_view filetree, const core::ScopeMap* existing) {
  std::string prompt(kScopeHead);
  if (existing == nullptr || existing->empty()) {
    fillInto(prompt, kScopeFirstTail, {{"{filetree}", filetree}});
  } else {
    const std::string json = existingScopesJson(*existing);
    fillInto(prompt, kScopeUpdateTail, {{"{existing}", json}, {"{filetree}", filetree}});
  }
  return prompt;
}

PromptFrame ScopePromptFrame(const core::ScopeMap* existing, std::string_view folderLine) {
  constexpr std::string_view kTree = "{filetree}";
  PromptFrame frame;
  frame.head = kScopeHead;
  const bool first = existing == nullptr || existing->empty();
  const std::string_view tail = first ? kScopeFirstTail : kScopeUpdateTail;
  const std::size_t at = tail.find(kTree);
  if (first) {
    frame.head.append(tail.substr(0, at));
  } else {
    const std::string json = existingScopesJson(*existing);
    fillInto(frame.head, tail.substr(0, at), {{"{existing}", json}});
  }
  if (!folderLine.empty()) frame.head.append(folderLine).push_back('\n');
  frame.tail = tail.substr(at + kTree.size());
  return frame;
}

std::string stripThink(std::string_view reply) {
  // Some servers eat the opening tag: a closing tag with none before it ends
  // reasoning that began with the reply.
  const std::size_t close = reply.find(kCloseTag);
  if (close != std::string_view::npos && reply.substr(0, close).find(kOpenTag) == std::string_view::npos) {
    reply.remove_prefix(close + kCloseTag.size());
  }
  std::string text(reply);
  RE2::GlobalReplace(&text, thinkBlock(), "");
  // Reasoning cut off before its closing tag runs to the end of the reply.
  if (const std::size_t open = text.find(kOpenTag); open != std::string::npos) text.resize(open);
  return std::string(trim(text));
}

std::string RemoveControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\t') {
      out.push_back(c);
    } else if (byte == 0xC2) {
      // A C2 survives only with its own second byte: one left alone could meet
      // 0x80..0x9F once the bytes between them are removed, here or in a later
      // cleaning step, and form a C1 control after all.
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next >= 0xA0 && next <= 0xBF) {
        out.append(text.substr(i, 2));
        ++i;
      } else if (next >= 0x80 && next <= 0x9F) {
        ++i;  // a C1 control goes whole
      }
    } else if (core::ControlLength(text, i) == 0) {
      out.push_back(c);
    }
  }
  return out;
}

std::string CleanCommitMessage(std::string_view reply) {
  // First, so that the panel shows exactly the bytes git will store: a CR or
  // an escape sequence could otherwise hide part of the message on screen.
  const std::string visible = RemoveControls(reply);
  const std::string stripped = stripThink(trim(visible));
  re2::StringPiece rest(stripped);
  RE2::Consume(&rest, openingFence());  // drops the fence when it is there
  std::string_view body(rest.data(), rest.size());
  if (RE2::PartialMatch(rest, closingFence())) body.remove_suffix(kClosingFence.size());
  body = trim(body);
  if (body.empty()) return {};
  const std::string_view first = trim(body.substr(0, body.find('\n')));
  const re2::StringPiece head(first.data(), first.size());
  if (RE2::PartialMatch(head, scopedHeader()) || RE2::PartialMatch(head, plainHeader())) {
    return std::string(first);  // a header alone: any body or explanation is dropped
  }
  return std::string(body);
}

}  // namespace korvel::ai
