#include "internal/ai/budget/commit_fit.hpp"
#include "internal/ai/budget/inert_tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/ai/budget/counting.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/core/text.hpp"
#include "internal/diff/numstat.hpp"

namespace korvel::ai::budget {
namespace {

/// A share of a count, rounded down.
struct Share {
  std::size_t parts;
  std::size_t of;
  [[nodiscard]] constexpr std::size_t times(std::size_t n) const { return n * parts / of; }
};

// The cut marker is counted with the widest number a diff will show, so every section's marker fits.
constexpr std::size_t kWidestCount = 9'999'999;
// With too many sections for an equal share worth its marker, each of the
// first ones gets this many markers' worth of lines: fewer say little.
constexpr std::size_t kCrowdedMarkers = 4;
// Widening long lines aims at this share of the room: the guess from one
// fit's size to the next is rough, and a guess over the room costs a round.
constexpr Share kWidenAim{19, 20};
// A prompt at this share of the budget shows enough; more rounds cost counting for little.
constexpr Share kWidenEnough{9, 10};
// Rounds of widening long lines at most: each is a whole fit.
constexpr int kWidenRounds = 6;
// Headers counted at this many windows cannot fit one, renames or not: a
// rename halves the count, and counts joined may differ a little.
constexpr std::size_t kSurelyOver = 3;

// A section as the fitting counts it: its lines are counted lazily, only as far as needed.
struct Part {
  Section section;
  std::size_t lineCap = kLongLine;  // longer lines are cut to about this many bytes
  std::size_t headerTokens = 0;
  Cursor counted;
  bool done = false;       // every line counted
  std::size_t tokens = 0;  // of the lines counted so far
  std::vector<std::uint32_t> lineTokens;
};

std::vector<Part> partsOf(std::string_view filtered, std::size_t lineCap) {
  std::vector<Part> parts;
  for (const Section& section : SplitSections(filtered, DiffKind::kFiltered)) {
    parts.push_back(Part{section, lineCap, 0, {}, false, 0, {}});
  }
  return parts;
}

// Counts the part's lines until more than `cap` tokens are counted or it ends.
void advance(Part& part, std::size_t cap, const TokenCounter& counter, std::string& scratch) {
  while (!part.done && part.tokens <= cap) {
    if (!NextLine(part.section, part.lineCap, part.counted, scratch)) {
      part.done = true;
      break;
    }
    scratch.push_back('\n');
    const auto tokens = static_cast<std::uint32_t>(counter.Count(scratch));
    part.lineTokens.push_back(tokens);
    part.tokens += tokens;
  }
}

// One plan for the sections' bodies: whole, cut to `keep` lines, or header only.
struct Plan {
  enum Kind { kWhole, kCut, kHeaderOnly };
  std::vector<Kind> kind;
  std::vector<std::size_t> keep;
};

// Shares `room` tokens fairly: sections below the share stay whole, the
// others get an equal share each (their marker line included).
Plan share(std::vector<Part>& parts, std::size_t room, std::size_t markerTokens, const TokenCounter& counter) {
  Plan plan;
  plan.kind.assign(parts.size(), Plan::kHeaderOnly);
  plan.keep.assign(parts.size(), 0);
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].section.hasBody) active.push_back(i);
  }
  std::string scratch;
  std::size_t left = room;
  while (!active.empty()) {
    const std::size_t each = left / active.size();
    std::vector<std::size_t> still;
    std::size_t finished = 0;
    for (const std::size_t i : active) {
      advance(parts[i], each, counter, scratch);
      if (parts[i].done && parts[i].tokens <= each) {
        plan.kind[i] = Plan::kWhole;
        finished += parts[i].tokens;
      } else {
        still.push_back(i);
      }
    }
    left -= finished;
    if (still.size() == active.size()) break;
    active = std::move(still);
  }
  if (active.empty()) return plan;
  const std::size_t each = left / active.size();
  auto cut = [&](std::size_t i, std::size_t tokens) {
    const auto& lines = parts[i].lineTokens;
    std::size_t used = 0;
    std::size_t keep = 0;
    while (keep < lines.size() && used + lines[keep] <= tokens - markerTokens) used += lines[keep++];
    plan.kind[i] = Plan::kCut;
    plan.keep[i] = keep;
    return used + markerTokens;
  };
  if (each > markerTokens) {
    for (const std::size_t i : active) cut(i, each);
    return plan;
  }
  // Too many sections for an equal share worth its marker: the first ones in
  // order get a few lines each while room lasts; the rest keep their header.
  const std::size_t least = kCrowdedMarkers * markerTokens;
  for (const std::size_t i : active) {
    if (left < least) break;
    advance(parts[i], least, counter, scratch);
    left -= cut(i, least);
  }
  return plan;
}

// The diff text for a plan, and its statistics.
std::string render(const std::vector<Part>& parts, const Plan& plan, CommitFit& fit) {
  std::string out;
  std::string line;
  bool any = false;
  auto append = [&](std::string_view text) {
    if (any) out.push_back('\n');
    any = true;
    out.append(text);
  };
  fit.cut = fit.summarized = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Section& section = parts[i].section;
    const std::size_t lineCap = parts[i].lineCap;
    if (!section.header.empty()) append(section.header);
    Cursor at;
    switch (plan.kind[i]) {
      case Plan::kWhole:
        while (NextLine(section, lineCap, at, line)) append(line);
        break;
      case Plan::kCut: {
        for (std::size_t n = 0; n < plan.keep[i] && NextLine(section, lineCap, at, line); ++n) append(line);
        append(fmt::format(fmt::runtime(kSectionCut), core::GroupedNumber(LinesLeft(section, at))));
        ++fit.cut;
        break;
      }
      case Plan::kHeaderOnly:
        if (section.hasBody) ++fit.summarized;
        break;
    }
  }
  return out;
}

// The files of a diff with their added and removed lines, counted only when asked.
class FileCounts : core::NonCopyable {  // holds pointers into its own sections
 public:
  FileCounts(const std::vector<Section>& filtered, std::string_view raw) {
    if (!raw.empty()) raw_ = SplitSections(raw, DiffKind::kRaw);
    const bool useRaw = raw_.size() == filtered.size();
    if (!useRaw) raw_.clear();
    for (const Section& section : useRaw ? raw_ : filtered) {
      if (!section.header.empty()) sections_.push_back(&section);
    }
  }
  /// From git's own counts, when the patch was never read.
  explicit FileCounts(std::vector<diff::FileCount> listed) : listed_(std::move(listed)) {}

  [[nodiscard]] std::size_t size() const { return listed_.empty() ? sections_.size() : listed_.size(); }
  [[nodiscard]] std::string_view path(std::size_t i) const {
    return listed_.empty() ? SectionPath(sections_[i]->header) : listed_[i].path;
  }
  /// "added<TAB>removed<TAB>path", as git's numstat prints it.
  [[nodiscard]] std::string line(std::size_t i) const {
    return listed_.empty() ? NumstatLine(*sections_[i]) : diff::NumstatLine(listed_[i]);
  }

 private:
  std::vector<Section> raw_;
  std::vector<const Section*> sections_;
  std::vector<diff::FileCount> listed_;
};

std::string folderOf(std::string_view path, std::size_t depth) {
  std::size_t end = 0;
  for (std::size_t level = 0; level < depth; ++level) {
    const std::size_t slash = path.find('/', end);
    if (slash == std::string_view::npos) break;
    end = slash + 1;
  }
  return end == 0 ? std::string("./") : std::string(path.substr(0, end));
}

// Every file on one line with its counts. Failing that, files per folder (as
// deep as fits), then the count lines of as many files as still fit.
std::string listFiles(const FileCounts& files, std::size_t room, const TokenCounter& counter) {
  const std::size_t headingTokens = counter.Count(kCountsHeading) + 1;
  if (headingTokens <= room) {
    std::string out(kCountsHeading);
    const std::size_t shown =
        AppendWithin(out, files.size(), room - headingTokens, counter, [&](std::size_t i) { return files.line(i); });
    if (shown == files.size()) return out;
  }

  std::size_t deepest = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view path = files.path(i);
    deepest = std::max<std::size_t>(deepest, std::count(path.begin(), path.end(), '/'));
  }
  std::vector<std::string> lines;
  for (std::size_t depth = deepest + 1; depth-- > 0;) {
    std::vector<std::string> order;
    std::unordered_map<std::string, std::size_t> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string folder = folderOf(files.path(i), depth);
      auto [it, fresh] = folders.try_emplace(folder, 0);
      if (fresh) order.push_back(std::move(folder));
      ++it->second;
    }
    lines.assign(1, std::string(kFoldersHeading));
    for (const std::string& name : order) lines.push_back(fmt::format("{} ({})", name, FilesWord(folders[name])));
    std::string out;
    const std::size_t shown = AppendWithin(out, lines.size(), room, counter, [&](std::size_t i) { return lines[i]; });
    if (shown < lines.size()) continue;
    // What is left goes to the first files' own lines.
    const std::size_t used = counter.Count(out) + 1;
    if (used + headingTokens < room) {
      std::string detail(kSomeCountsHeading);
      const std::size_t detailed = AppendWithin(detail, files.size(), room - used - headingTokens, counter,
                                                [&](std::size_t i) { return files.line(i); });
      if (detailed > 0) out.append("\n").append(detail);
    }
    return out;
  }
  // Not even one line per top-level folder fits: as many as do, then how many are left.
  const std::string probe = fmt::format("[... {} more folders ...]", core::GroupedNumber(lines.size()));
  const std::size_t probeTokens = counter.Count(probe) + 1;
  std::string out;
  const std::size_t shown =
      AppendWithin(out, lines.size(), MinusOrZero(room, probeTokens), counter, [&](std::size_t i) { return lines[i]; });
  if (shown < lines.size()) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("[... {} more folders ...]", core::GroupedNumber(lines.size() - shown));
  }
  return out;
}

std::string assemble(const PromptFrame& frame, std::string_view diffText) {
  std::string prompt;
  prompt.reserve(frame.head.size() + diffText.size() + frame.tail.size());
  prompt.append(frame.head).append(diffText).append(frame.tail);
  return prompt;
}

// Every header and the bodies shared out in `room`, lines cut at `lineCap`;
// nullopt when the headers alone do not fit.
std::optional<CommitFit> fitSections(std::string_view filtered, const PromptFrame& frame, std::size_t budget,
                                     std::size_t room, std::size_t lineCap, const TokenCounter& counter) {
  std::vector<Part> parts = partsOf(filtered, lineCap);
  CommitFit fit;
  fit.shortened = true;
  std::size_t headers = 0;
  for (Part& part : parts) {
    if (part.section.header.empty()) continue;
    ++fit.files;
    std::string line(part.section.header);
    line.push_back('\n');
    part.headerTokens = counter.Count(line);
    headers += part.headerTokens;
    if (headers > room) return std::nullopt;
  }
  const std::size_t markerTokens =
      counter.Count(fmt::format(fmt::runtime(kSectionCut), core::GroupedNumber(kWidestCount))) + 1;
  std::size_t bodies = room - headers;
  for (int round = 0; round < kRefineRounds; ++round) {
    const Plan plan = share(parts, bodies, markerTokens, counter);
    std::string prompt = assemble(frame, render(parts, plan, fit));
    const std::size_t tokens = counter.Count(prompt);
    if (tokens <= budget) {
      fit.prompt = std::move(prompt);
      fit.tokens = tokens;
      return fit;
    }
    const std::size_t over = tokens - budget;
    if (bodies == 0) break;
    bodies = ShrunkRoom(bodies, over);
  }
  return std::nullopt;
}

bool hasLongLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = std::min(text.find('\n', at), text.size());
    if (feed - at > kLongLine) return true;
    at = feed + 1;
  }
  return false;
}

// The frame as sent: the team's instructions are repository text too; the user's hints are not.
PromptFrame sentFrame(std::string_view scope, const CommitShape& shape, const TokenCounter& counter) {
  if (auto instructions = BreakControlTokens(shape.instructions, counter)) {
    CommitShape broken = shape;
    broken.instructions = std::move(*instructions);
    return CommitPromptFrame(scope, broken);
  }
  return CommitPromptFrame(scope, shape);
}

std::size_t tokensOf(const PromptFrame& frame, const TokenCounter& counter) {
  return counter.Count(frame.head) + counter.Count(frame.tail) + kFrameJoins;
}

// Only the names and counts of `files` files, in `room` tokens of a `budget`.
CommitFit listedOnly(const FileCounts& counts, std::size_t files, const PromptFrame& frame, std::size_t budget,
                     std::size_t room, const TokenCounter& counter) {
  CommitFit fit;
  fit.shortened = true;
  fit.files = files;
  for (int round = 0; round < kRefineRounds; ++round) {
    std::string prompt = assemble(frame, listFiles(counts, room, counter));
    const std::size_t tokens = counter.Count(prompt);
    if (tokens <= budget || room == 0) {
      fit.cut = 0;
      fit.summarized = fit.files;
      fit.prompt = std::move(prompt);
      fit.tokens = tokens;
      return fit;
    }
    const std::size_t over = tokens - budget;
    room = ShrunkRoom(room, over);
  }
  fit.cut = 0;
  fit.summarized = fit.files;
  fit.prompt = assemble(frame, {});
  fit.tokens = counter.Count(fit.prompt);
  return fit;
}

}  // namespace

CommitFit FitCommitPrompt(std::string_view filtered, std::string_view raw, std::string_view scope, std::size_t budget,
                          const TokenCounter& counter, const CommitShape& shape) {
  // Repository text spells no control token; counted as sent.
  const auto sentFiltered = BreakControlTokens(filtered, counter);
  const auto sentRaw = BreakControlTokens(raw, counter);
  if (sentFiltered) filtered = *sentFiltered;
  if (sentRaw) raw = *sentRaw;
  const PromptFrame frame = sentFrame(scope, shape, counter);
  CommitFit fit;
  if (auto whole = FitsWhole({frame.head, filtered, frame.tail}, budget, counter)) {
    fit.prompt = std::move(whole->text);
    fit.tokens = whole->tokens;
    return fit;
  }
  const std::size_t frameTokens = tokensOf(frame, counter);
  std::size_t room = MinusOrZero(budget, frameTokens);

  if (auto shared = fitSections(filtered, frame, budget, room, kLongLine, counter)) {
    // Only long lines were cut and most of the window is empty: show more of
    // each, as much as still fits without cutting a section.
    auto wanted = [&](std::size_t cap, const CommitFit& at) {
      return cap * kWidenAim.times(room) / std::max<std::size_t>(MinusOrZero(at.tokens, frameTokens), 1);
    };
    const bool widen = shared->cut == 0 && shared->summarized == 0 && hasLongLine(filtered);
    std::size_t good = kLongLine;
    std::size_t next = wanted(good, *shared);
    for (int round = 0; widen && round < kWidenRounds && next > good && shared->tokens < kWidenEnough.times(budget);
         ++round) {
      auto wider = fitSections(filtered, frame, budget, room, next, counter);
      if (wider && wider->cut == 0 && wider->summarized == 0 && wider->tokens > shared->tokens) {
        shared = std::move(wider);
        good = next;
        next = wanted(good, *shared);
      } else {
        next = good + (next - good) / 2;
      }
    }
    return std::move(*shared);
  }

  // Only names and counts.
  const std::vector<Section> sections = SplitSections(filtered, DiffKind::kFiltered);
  std::size_t files = 0;
  for (const Section& section : sections) files += section.header.empty() ? 0 : 1;
  return listedOnly(FileCounts(sections, raw), files, frame, budget, room, counter);
}

bool HeadersOverflow(const std::vector<std::string>& paths, std::size_t window, const TokenCounter& counter) {
  // A rename's one header names two of these paths for about the tokens of
  // one of these headers, so the real headers may count half this sum.
  const std::size_t limit = kSurelyOver * window;
  std::size_t tokens = 0;
  std::string header;
  for (const std::string& path : paths) {
    header.assign("diff --git a/").append(path).append(" b/").append(path).push_back('\n');
    tokens += counter.Count(header);
    if (tokens > limit) return true;
  }
  return false;
}

CommitFit FitCommitListing(std::string_view numstat, std::string_view scope, std::size_t budget,
                           const TokenCounter& counter, const CommitShape& shape) {
  const auto sentNumstat = BreakControlTokens(numstat, counter);
  if (sentNumstat) numstat = *sentNumstat;
  const PromptFrame frame = sentFrame(scope, shape, counter);
  const std::size_t frameTokens = tokensOf(frame, counter);
  FileCounts counts(diff::ParseNumstat(numstat));
  const std::size_t files = counts.size();
  return listedOnly(counts, files, frame, budget, MinusOrZero(budget, frameTokens), counter);
}

}  // namespace korvel::ai::budget
