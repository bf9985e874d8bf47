/*
 * Asks the model for commit messages and scope maps. Each request hands Fitting::generate a
 * function that builds a prompt for a given room in tokens, with a note for the user when
 * something had to be shortened. Commit requests, from a patch or from counts per file, meet in
 * askFitted, which parses the reply and falls back to its cleaned text. Scope requests only have
 * the reasoning stripped from theirs. A failed generation is passed on as the error it came with.
 */
#include "internal/ai/messages.hpp"

#include <fmt/format.h>

#include "internal/ai/budget/fit.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/text.hpp"
#include "internal/diff/filter.hpp"

namespace korvel::ai {
namespace {

std::string window(int contextSize) {
  return fmt::format("the model's {}-token window", core::GroupedNumber(static_cast<std::size_t>(contextSize)));
}

// Called only for a shortened prompt. The total is named once, in the first part: "3 of 40 files
// cut, 5 summarized", but "5 of 40 files summarized" when none were cut. With neither, only text
// inside the files was condensed, which the fallback says.
std::string commitNote(const budget::CommitFit& fit, int contextSize) {
  std::vector<std::string> parts;
  if (fit.cut > 0)
    parts.push_back(fmt::format("{} of {} files cut", core::GroupedNumber(fit.cut), core::GroupedNumber(fit.files)));
  if (fit.summarized > 0) {
    parts.push_back(fit.cut > 0 ? fmt::format("{} summarized", core::GroupedNumber(fit.summarized))
                                : fmt::format("{} of {} files summarized", core::GroupedNumber(fit.summarized),
                                              core::GroupedNumber(fit.files)));
  }
  if (parts.empty()) parts.emplace_back("long lines and generated files condensed");
  return fmt::format("Diff shortened to fit {}: {}", window(contextSize), fmt::join(parts, ", "));
}

core::Result<CommitReply> askFitted(const Model& model, Fitting& fitting,
                                    const std::function<budget::CommitFit(std::size_t)>& fitInto,
                                    const CommitRules& rules, const CommitShape& shape) {
  auto fit = [&](std::size_t room) {
    budget::CommitFit fitted = fitInto(room);
    // Only the prompt is moved out; the counts in `fitted` are still read for the note.
    Candidate candidate{std::move(fitted.prompt), fitted.tokens, {}};
    if (fitted.shortened) candidate.shortened = commitNote(fitted, EffectiveWindow(model, kCommitContext));
    return candidate;
  };
  TRY_ASSIGN(Reply reply, fitting.generate(model, fit, CommitTokenLimit(shape), kCommitContext));
  CommitReply out{std::move(reply)};
  // A parsed message replaces the whole reply text; `usable` keeps its default of true.
  if (std::optional<std::string> message = ParseCommitReply(out.text, rules)) {
    out.text = std::move(*message);
  } else {
    out.text = stripThink(RemoveControls(out.text));
    out.usable = false;
  }
  return out;
}

}  // namespace

// The filter runs first, so secrets are looked for, and counted, only in what the prompt would
// carry.
diff::Withheld PromptDiff(std::string_view diff) { return diff::WithholdSecrets(diff::Filter(diff)); }

// Uses the same window as askFitted, so the choice between patch and counts matches the prompt
// built later.
bool ListsOnly(const Model& model, const Fitting& fitting, const std::vector<std::string>& paths) {
  const auto window = static_cast<std::size_t>(EffectiveWindow(model, kCommitContext));
  return budget::HeadersOverflow(paths, window, fitting.counter());
}

core::Result<CommitReply> AskCommitMessage(const Model& model, Fitting& fitting, std::string_view diff,
                                           const CommitRules& rules, const CommitShape& shape) {
  // The unfiltered diff gives the fitting line counts only: none of its text is sent.
  const std::string filtered = PromptDiff(diff).text;
  // Filtering happens once, outside the function that fits. That function borrows `filtered` by
  // reference, which holds because askFitted generates before it returns.
  return askFitted(
      model, fitting,
      [&](std::size_t room) {
        return budget::FitCommitPrompt(filtered, diff, rules.scope, room, fitting.counter(), shape);
      },
      rules, shape);
}

core::Result<CommitReply> AskCommitMessage(const Model& model, Fitting& fitting, const StagedChange& change,
                                           const CommitRules& rules, const CommitShape& shape) {
  // Counts win whenever they are set; a change with neither goes the patch way with an empty diff.
  if (change.numstat.empty()) return AskCommitMessage(model, fitting, change.patch, rules, shape);
  return askFitted(
      model, fitting,
      [&](std::size_t room) {
        return budget::FitCommitListing(change.numstat, rules.scope, room, fitting.counter(), shape);
      },
      rules, shape);
}

core::Result<Reply> CommitMessage(const Model& model, Fitting& fitting, std::string_view diff, std::string_view scope,
                                  const CommitShape& shape) {
  CommitRules rules;
  rules.scope = scope;
  TRY_ASSIGN(CommitReply reply, AskCommitMessage(model, fitting, diff, rules, shape));
  if (!reply.usable) reply.text.clear();
  // Converting to the base drops `usable`, so the empty text is all that tells the caller the
  // reply was no commit message.
  return Reply(std::move(reply));
}

core::Result<Reply> ScopesRaw(const Model& model, Fitting& fitting, std::string_view filetree,
                              const core::ScopeMap* existing) {
  // Builds the scope prompt for one room. A null `existing` is passed through as it is.
  auto fit = [&](std::size_t room) {
    budget::ScopeFit fitted = budget::FitScopePrompt(filetree, existing, room, fitting.counter());
    Candidate candidate{std::move(fitted.prompt), fitted.tokens, {}};
    if (fitted.shortened) {
      // For 120 of 400 paths folded into one folder the note ends in "120 of 400 paths shown as 1
      // folder"; any other count takes the "s".
      candidate.shortened = fmt::format("File tree shortened to fit {}: {} of {} paths shown as {} folder{}",
                                        window(EffectiveWindow(model, kScopesContext)),
                                        core::GroupedNumber(fitted.hidden), core::GroupedNumber(fitted.paths),
                                        core::GroupedNumber(fitted.folders), fitted.folders == 1 ? "" : "s");
    }
    return candidate;
  };
  TRY_ASSIGN(Reply reply, fitting.generate(model, fit, kScopesTokenLimit, kScopesContext));
  // Unlike a commit reply, this one is not parsed here and keeps its control characters unless
  // stripThink drops them.
  reply.text = stripThink(reply.text);
  return reply;
}

}  // namespace korvel::ai
