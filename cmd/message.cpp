/*
 * Turns settings, the instructions file and the branch name into what a run's commit messages are
 * asked for and finished with. The text from readInstructions goes into messageRecipe, which also
 * stores the ticket trailer; groupCommitRules then derives the rules for one group from that
 * recipe. withTrailer comes last, on the cleaned message. Problems with the instructions only
 * cause a warning and leave their text empty.
 */
#include "cmd/message.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "internal/core/os.hpp"
#include "internal/core/regex.hpp"
#include "internal/core/text.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// "ABC-123" anywhere, as a word of its own.
const RE2& trackerId() {
  // Needs two or more characters before the hyphen, capitals or digits after a leading capital:
  // "AB-1" matches, "A-1" and "abc-1" do not.
  static const RE2 re("(?:^|[^A-Za-z0-9])([A-Z][A-Z0-9]+-[0-9]+)(?:[^A-Za-z0-9]|$)", core::Latin1());
  return re;
}
// An issue number leading the name or one of its parts: "123-fix", "feature/123-login".
const RE2& issueNumber() {
  // The number must start the name or follow a slash, so "fix-123" gives nothing, while
  // "release/42" gives 42.
  static const RE2 re("(?:^|/)([0-9]+)(?:[-_]|$)", core::Latin1());
  return re;
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A path that stays below the root: not absolute, no ".." part.
bool insideWorkTree(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  // Compares whole parts, so "docs/..notes" passes and "docs/../x" does not.
  return std::ranges::none_of(core::SplitNonEmpty(path, '/'), [](const std::string& part) { return part == ".."; });
}

}  // namespace

Instructions readInstructions(const Settings& settings, const std::string& root, const ai::TokenCounter& counter,
                              int window) {
  Instructions found;
  found.file = settings.Instructions;
  const std::string shown = ui::Quote(found.file);
  if (!insideWorkTree(found.file)) {
    ui::Warnf("⚠ korvel.instructions names %s, which is not a path inside the work tree: left out", shown);
    return found;
  }
  auto text = core::ReadFileBounded(root + "/" + found.file, kMaxInstructionsBytes);
  if (!text) {
    if (text.error().Is(core::ErrNoSuchFile)) {
      if (settings.InstructionsNamed) ui::Warnf("⚠ korvel.instructions names %s, which does not exist", shown);
    } else if (text.error().message().ends_with(" bytes")) {
      ui::Warnf("⚠ The instructions in %s are left out: the file is larger than %s bytes", shown,
                core::GroupedNumber(kMaxInstructionsBytes));
    } else {
      ui::Warnf("⚠ The instructions in %s are left out: %s", shown, ui::Quote(text.error().message()));
    }
    return found;
  }
  const std::size_t tokens = counter.Count(*text);
  // Integer division: a window of 8192 gives 2048, so 2048 tokens are kept and 2049 refused.
  const auto quarter = static_cast<std::size_t>(window) / 4;
  if (tokens > quarter) {
    ui::Warnf("⚠ The instructions in %s are left out: %s tokens, more than a quarter of the model's %s-token window",
              shown, core::GroupedNumber(tokens), core::GroupedNumber(static_cast<std::size_t>(window)));
    return found;
  }
  // Text and count are set together, only after every check has passed; each earlier return leaves
  // both empty but keeps the file name.
  found.text = std::move(*text);
  found.tokens = tokens;
  return found;
}

std::string TicketTrailer(std::string_view branch, const std::string& pattern) {
  std::string id;
  const re2::StringPiece name(branch.data(), branch.size());
  if (!pattern.empty()) {
    const RE2 custom(pattern, core::Latin1());
    // A custom pattern replaces both built-in ones, with no fallback. RE2 also reports no match
    // for an invalid pattern or one without a group.
    if (!RE2::PartialMatch(name, custom, &id)) return "";
  } else if (!RE2::PartialMatch(name, trackerId(), &id) && !RE2::PartialMatch(name, issueNumber(), &id)) {
    return "";
  }
  // A custom group can match empty text, which would leave a bare "Refs: ".
  if (id.empty()) return "";
  return "Refs: " + (allDigits(id) ? "#" + id : id);
}

std::string withTrailer(std::string message, const std::string& trailer) {
  if (message.empty() || trailer.empty()) return message;
  // Whole lines are compared, so "Refs: #12" is not taken as present because of "Refs: #123".
  for (const std::string& line : core::SplitNonEmpty(message, '\n')) {
    if (line == trailer) return message;
  }
  return message + "\n\n" + trailer;
}

ai::CommitRules groupCommitRules(const MessageRecipe& recipe, const std::string& label) {
  ai::CommitRules rules;
  // Both arguments must outlive the returned rules, which view them.
  rules.scope = label;
  rules.extraTypes = recipe.shape.types;
  rules.body = recipe.shape.body ? ai::CommitBody::kKeep : ai::CommitBody::kDrop;
  return rules;
}

MessageRecipe messageRecipe(const Settings& settings, const Instructions& instructions, const std::string& branch) {
  MessageRecipe recipe;
  recipe.shape.body = settings.Body;
  recipe.shape.language = settings.Language;
  recipe.shape.types = settings.Types;
  recipe.shape.instructions = instructions.text;
  recipe.shape.instructionsFile = instructions.file;
  if (!settings.Hint.empty()) recipe.shape.hints.push_back(settings.Hint);
  if (settings.Ticket) recipe.trailer = TicketTrailer(branch, settings.TicketPattern);
  return recipe;
}

}  // namespace korvel::cmd
