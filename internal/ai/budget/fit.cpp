#include "internal/ai/budget/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/ai/budget/inert_tokens.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/core/text.hpp"

namespace korvel::ai::budget {
namespace {

// Counting goes in chunks of about this size, split where counts add up.
constexpr std::size_t kChunk = 4096;
// A chunk without such a point is split here anyway, at a character boundary.
constexpr std::size_t kMaxChunk = 16 * 1024;
// What a split inside a line may add to a sum of counts.
constexpr std::size_t kSplitSlack = 2;
// Rounds of shrinking when the whole count of a candidate comes out above the budget.
constexpr int kRefineRounds = 6;

constexpr std::string_view kFileHeader = "diff --git";
constexpr std::string_view kFilterGenerated = "[Generated/lock file - content filtered]";

bool isBreak(char c) { return c == '\n' || c == '\r'; }

// Moves `at` back to the start of the UTF-8 character it falls in.
std::size_t charStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// End of the chunk that starts at `pos`: just after a line feed that is not
// followed by another line break, or a forced split that adds to `slack`.
std::size_t chunkEnd(std::string_view text, std::size_t pos, std::size_t& slack) {
  if (text.size() - pos <= kChunk) return text.size();
  const std::size_t hardEnd = std::min(text.size(), pos + kMaxChunk);
  std::size_t from = pos + kChunk;
  while (from < hardEnd) {
    const void* hit = std::memchr(text.data() + from, '\n', hardEnd - from);
    if (hit == nullptr) break;
    const auto feed = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (feed + 1 >= text.size()) return text.size();
    if (!isBreak(text[feed + 1])) return feed + 1;
    from = feed + 1;
  }
  if (hardEnd == text.size()) return text.size();
  slack += kSplitSlack;
  const std::size_t cut = charStart(text, hardEnd);
  return cut > pos ? cut : hardEnd;
}

// A sum of counts and how far it may lie above the count of the whole.
struct Tally {
  std::size_t tokens = 0;
  std::size_t slack = 0;
  [[nodiscard]] bool over(std::size_t limit) const { return tokens > limit + slack; }
};

// Adds `text` to `tally`; true as soon as the tally is certainly over `limit`.
bool addUpTo(Tally& tally, std::string_view text, std::size_t limit, const TokenCounter& counter) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = chunkEnd(text, pos, tally.slack);
    tally.tokens += counter.Count(text.substr(pos, end - pos));
    if (tally.over(limit)) return true;
    pos = end;
  }
  return false;
}

// The pieces joined, with their exact count, when they fit `budget`.
struct Whole {
  std::string text;
  std::size_t tokens = 0;
};
std::optional<Whole> fitsWhole(std::initializer_list<std::string_view> pieces, std::size_t budget,
                               const TokenCounter& counter) {
  Tally tally;
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    if (addUpTo(tally, piece, budget, counter)) return std::nullopt;
    ++tally.slack;  // the join of two pieces
    size += piece.size();
  }
  Whole whole;
  whole.text.reserve(size);
  for (const std::string_view piece : pieces) whole.text.append(piece);
  whole.tokens = counter.Count(whole.text);
  if (whole.tokens > budget) return std::nullopt;
  return whole;
}

std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Calls `each` with every line of `text` (split at line feeds, as Filter joins them).
template <typename Each>
void forEachLine(std::string_view text, Each&& each) {
  std::size_t begin = 0;
  for (;;) {
    const void* hit = std::memchr(text.data() + begin, '\n', text.size() - begin);
    const std::size_t end =
        hit == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (!each(text.substr(begin, end - begin))) return;
    if (hit == nullptr) return;
    begin = end + 1;
  }
}

// ---- commit prompt -------------------------------------------------------

struct Section {
  std::string_view header;  // the "diff --git" line; empty for text before the first one
  std::string_view body;    // the lines after it, joined by line feeds
  bool hasBody = false;
  bool collapse = false;  // a generated file whose hunk lines become one
  std::size_t hunks = 0;
  std::size_t lineCap = kLongLine;  // longer lines are cut to about this many bytes
  std::size_t headerTokens = 0;

  // Counting state: rendered lines are counted lazily, only as far as needed.
  struct Cursor {
    std::size_t pos = 0;         // next raw line in body
    bool hunkLineShown = false;  // the collapsed hunk line was rendered
  } counted;
  bool done = false;       // every line counted
  std::size_t tokens = 0;  // of the lines counted so far
  std::vector<std::uint32_t> lineTokens;
};
using Cursor = Section::Cursor;

// Splits a diff at its file headers; `marks` looks for the filter's
// generated-file markers, which only a filtered diff has.
std::vector<Section> splitSections(std::string_view diff, bool marks) {
  std::vector<Section> sections;
  std::size_t start = 0;
  for (;;) {
    const void* hit = memmem(diff.data() + start, diff.size() - start, "\ndiff --git", 11);
    const std::size_t next =
        hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - diff.data());
    const std::string_view text = diff.substr(start, next == std::string_view::npos ? diff.npos : next - start);
    Section section;
    if (text.starts_with(kFileHeader)) {
      const std::size_t feed = text.find('\n');
      section.header = text.substr(0, feed);
      if (feed != std::string_view::npos) {
        section.hasBody = true;
        section.body = text.substr(feed + 1);
      }
    } else {
      section.hasBody = true;
      section.body = text;
    }
    if (!section.header.empty() || !text.empty() || next != std::string_view::npos) sections.push_back(section);
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (!marks) return sections;
  // Filter marks each hunk of a generated file, right after its first hunk
  // line; many such pairs say little.
  for (Section& section : sections) {
    const std::string_view body = section.body;
    const std::size_t hunk = body.starts_with("@@") ? 0 : body.find("\n@@");
    if (hunk == std::string_view::npos) continue;
    const std::size_t after = body.find('\n', hunk + 1);
    if (after == std::string_view::npos || body.substr(after + 1, kFilterGenerated.size()) != kFilterGenerated) {
      continue;
    }
    forEachLine(body, [&](std::string_view line) {
      if (line.starts_with("@@")) ++section.hunks;
      return true;
    });
    section.collapse = section.hunks >= 2;
  }
  return sections;
}

// Renders the section's next line into `out` (without its line feed); false at the end.
bool nextLine(const Section& section, Cursor& at, std::string& out) {
  while (section.hasBody && at.pos <= section.body.size()) {
    const std::string_view body = section.body;
    const std::size_t feed = std::min(body.find('\n', at.pos), body.size());
    const std::string_view line = body.substr(at.pos, feed - at.pos);
    at.pos = feed + 1;
    if (section.collapse && (line.starts_with("@@") || line == kFilterGenerated)) {
      if (!line.starts_with("@@") || at.hunkLineShown) continue;
      at.hunkLineShown = true;
      out = fmt::format(fmt::runtime(kGeneratedHunks), core::GroupedNumber(section.hunks));
      return true;
    }
    if (line.size() > section.lineCap) {
      const std::size_t cut = charStart(line, section.lineCap);
      out.assign(line.substr(0, cut));
      out += fmt::format(fmt::runtime(kLineCut), core::GroupedNumber(line.size() - cut));
      return true;
    }
    out.assign(line);
    return true;
  }
  return false;
}

// Raw lines of the body not yet rendered.
std::size_t linesLeft(const Section& section, const Cursor& at) {
  if (!section.hasBody || at.pos > section.body.size()) return 0;
  const std::string_view rest = section.body.substr(at.pos);
  return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
}

// Counts the section's lines until more than `cap` tokens are counted or it ends.
void advance(Section& section, std::size_t cap, const TokenCounter& counter, std::string& scratch) {
  while (!section.done && section.tokens <= cap) {
    if (!nextLine(section, section.counted, scratch)) {
      section.done = true;
      break;
    }
    scratch.push_back('\n');
    const auto tokens = static_cast<std::uint32_t>(counter.Count(scratch));
    section.lineTokens.push_back(tokens);
    section.tokens += tokens;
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
Plan share(std::vector<Section>& sections, std::size_t room, std::size_t markerTokens, const TokenCounter& counter) {
  Plan plan;
  plan.kind.assign(sections.size(), Plan::kHeaderOnly);
  plan.keep.assign(sections.size(), 0);
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].hasBody) active.push_back(i);
  }
  std::string scratch;
  std::size_t left = room;
  while (!active.empty()) {
    const std::size_t each = left / active.size();
    std::vector<std::size_t> still;
    std::size_t finished = 0;
    for (const std::size_t i : active) {
      advance(sections[i], each, counter, scratch);
      if (sections[i].done && sections[i].tokens <= each) {
        plan.kind[i] = Plan::kWhole;
        finished += sections[i].tokens;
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
    const auto& lines = sections[i].lineTokens;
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
  const std::size_t least = 4 * markerTokens;
  for (const std::size_t i : active) {
    if (left < least) break;
    advance(sections[i], least, counter, scratch);
    left -= cut(i, least);
  }
  return plan;
}

// The diff text for a plan, and its statistics.
std::string render(const std::vector<Section>& sections, const Plan& plan, CommitFit& fit) {
  std::string out;
  std::string line;
  bool any = false;
  auto append = [&](std::string_view text) {
    if (any) out.push_back('\n');
    any = true;
    out.append(text);
  };
  fit.cut = fit.summarized = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& section = sections[i];
    if (!section.header.empty()) append(section.header);
    Cursor at;
    switch (plan.kind[i]) {
      case Plan::kWhole:
        while (nextLine(section, at, line)) append(line);
        break;
      case Plan::kCut: {
        for (std::size_t n = 0; n < plan.keep[i] && nextLine(section, at, line); ++n) append(line);
        append(fmt::format(fmt::runtime(kSectionCut), core::GroupedNumber(linesLeft(section, at))));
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

// The path a file header names: the new side, read as git writes it.
std::string_view sectionPath(std::string_view header) {
  std::string_view rest = header.substr(std::min(header.size(), kFileHeader.size() + 1));
  // "a/P b/P": both halves alike, whatever blanks P holds.
  if (rest.size() % 2 == 1 && rest.starts_with("a/")) {
    const std::size_t half = rest.size() / 2;
    if (rest[half] == ' ' && rest.substr(half + 1).starts_with("b/") &&
        rest.substr(2, half - 2) == rest.substr(half + 3)) {
      return rest.substr(half + 3);
    }
  }
  if (const std::size_t b = rest.rfind(" b/"); b != std::string_view::npos) return rest.substr(b + 3);
  return rest;
}

// The files of a diff with their added and removed lines, counted only when asked.
class FileCounts : core::NonCopyable {  // holds pointers into its own sections
 public:
  FileCounts(const std::vector<Section>& filtered, std::string_view raw) {
    if (!raw.empty()) raw_ = splitSections(raw, false);
    const bool useRaw = raw_.size() == filtered.size();
    if (!useRaw) raw_.clear();
    const std::vector<Section>& from = useRaw ? raw_ : filtered;
    for (const Section& section : from) {
      if (!section.header.empty()) files_.push_back(&section);
    }
  }

  [[nodiscard]] std::size_t size() const { return files_.size(); }
  [[nodiscard]] std::string_view path(std::size_t i) const { return sectionPath(files_[i]->header); }

  /// "added<TAB>removed<TAB>path", as git's numstat prints it.
  [[nodiscard]] std::string line(std::size_t i) const {
    std::size_t added = 0;
    std::size_t removed = 0;
    bool binary = false;
    bool inHunks = false;
    forEachLine(files_[i]->body, [&](std::string_view text) {
      if (text.empty()) return true;
      if (inHunks) {
        added += text[0] == '+' ? 1 : 0;
        removed += text[0] == '-' ? 1 : 0;
      } else if (text.starts_with("@@")) {
        inHunks = true;
      } else if (text.starts_with("Binary files ") || text.starts_with("GIT binary patch")) {
        binary = true;
      }
      return true;
    });
    if (binary) return fmt::format("-\t-\t{}", path(i));
    return fmt::format("{}\t{}\t{}", added, removed, path(i));
  }

 private:
  std::vector<Section> raw_;
  std::vector<const Section*> files_;
};

// Joined lines from `make(i)` for i from 0 while they fit `limit` tokens; how many fit.
template <typename Make>
std::size_t appendWithin(std::string& out, std::size_t count, std::size_t limit, const TokenCounter& counter,
                         Make&& make) {
  std::size_t used = 0;
  std::size_t shown = 0;
  for (; shown < count; ++shown) {
    const std::string line = make(shown);
    const std::size_t tokens = counter.Count(line) + 1;  // the line feed, counted on its own
    if (used + tokens > limit) break;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
    used += tokens;
  }
  return shown;
}

std::string folderOf(std::string_view path, std::size_t depth) {
  std::size_t end = 0;
  for (std::size_t level = 0; level < depth; ++level) {
    const std::size_t slash = path.find('/', end);
    if (slash == std::string_view::npos) break;
    end = slash + 1;
  }
  return end == 0 ? std::string("./") : std::string(path.substr(0, end));
}

std::string filesWord(std::size_t n) { return n == 1 ? "1 file" : core::GroupedNumber(n) + " files"; }

// Every file on one line with its counts. Failing that, files per folder (as
// deep as fits), then the count lines of as many files as still fit.
std::string listFiles(const FileCounts& files, std::size_t room, const TokenCounter& counter) {
  const std::size_t headingTokens = counter.Count(kCountsHeading) + 1;
  if (headingTokens <= room) {
    std::string out(kCountsHeading);
    const std::size_t shown =
        appendWithin(out, files.size(), room - headingTokens, counter, [&](std::size_t i) { return files.line(i); });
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
    for (const std::string& name : order) lines.push_back(fmt::format("{} ({})", name, filesWord(folders[name])));
    std::string out;
    const std::size_t shown = appendWithin(out, lines.size(), room, counter, [&](std::size_t i) { return lines[i]; });
    if (shown < lines.size()) continue;
    // What is left goes to the first files' own lines.
    const std::size_t used = counter.Count(out) + 1;
    if (used + headingTokens < room) {
      std::string detail(kSomeCountsHeading);
      const std::size_t detailed = appendWithin(detail, files.size(), room - used - headingTokens, counter,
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
      appendWithin(out, lines.size(), minus(room, probeTokens), counter, [&](std::size_t i) { return lines[i]; });
  if (shown < lines.size()) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("[... {} more folders ...]", core::GroupedNumber(lines.size() - shown));
  }
  return out;
}

}  // namespace

bool SurelyOver(std::string_view text, std::size_t limit, const TokenCounter& counter) {
  Tally tally;
  return addUpTo(tally, text, limit, counter);
}

namespace {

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
  std::vector<Section> sections = splitSections(filtered, true);
  CommitFit fit;
  fit.shortened = true;
  std::size_t headers = 0;
  for (Section& section : sections) {
    section.lineCap = lineCap;
    if (section.header.empty()) continue;
    ++fit.files;
    std::string line(section.header);
    line.push_back('\n');
    section.headerTokens = counter.Count(line);
    headers += section.headerTokens;
    if (headers > room) return std::nullopt;
  }
  const std::size_t markerTokens =
      counter.Count(fmt::format(fmt::runtime(kSectionCut), core::GroupedNumber(9'999'999))) + 1;
  std::size_t bodies = room - headers;
  for (int round = 0; round < kRefineRounds; ++round) {
    const Plan plan = share(sections, bodies, markerTokens, counter);
    std::string prompt = assemble(frame, render(sections, plan, fit));
    const std::size_t tokens = counter.Count(prompt);
    if (tokens <= budget) {
      fit.prompt = std::move(prompt);
      fit.tokens = tokens;
      return fit;
    }
    const std::size_t over = tokens - budget;
    if (bodies == 0) break;
    bodies = minus(bodies, over + over / 4 + 4);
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

}  // namespace

CommitFit FitCommitPrompt(std::string_view filtered, std::string_view raw, std::string_view scope, std::size_t budget,
                          const TokenCounter& counter) {
  // Repository text spells no control token; counted as sent.
  const auto sentFiltered = BreakControlTokens(filtered, counter);
  const auto sentRaw = BreakControlTokens(raw, counter);
  if (sentFiltered) filtered = *sentFiltered;
  if (sentRaw) raw = *sentRaw;
  const PromptFrame frame = commitPromptFrame(scope);
  CommitFit fit;
  if (auto whole = fitsWhole({frame.head, filtered, frame.tail}, budget, counter)) {
    fit.prompt = std::move(whole->text);
    fit.tokens = whole->tokens;
    return fit;
  }
  // Two for the joins of the diff with the frame.
  const std::size_t frameTokens = counter.Count(frame.head) + counter.Count(frame.tail) + 2;
  std::size_t room = minus(budget, frameTokens);

  if (auto shared = fitSections(filtered, frame, budget, room, kLongLine, counter)) {
    // Only long lines were cut and most of the window is empty: show more of
    // each, as much as still fits without cutting a section.
    auto wanted = [&](std::size_t cap, const CommitFit& at) {
      return cap * (room * 19 / 20) / std::max<std::size_t>(minus(at.tokens, frameTokens), 1);
    };
    const bool widen = shared->cut == 0 && shared->summarized == 0 && hasLongLine(filtered);
    std::size_t good = kLongLine;
    std::size_t next = wanted(good, *shared);
    for (int round = 0; widen && round < 6 && next > good && shared->tokens < budget * 9 / 10; ++round) {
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
  fit.shortened = true;
  const std::vector<Section> sections = splitSections(filtered, true);
  for (const Section& section : sections) fit.files += section.header.empty() ? 0 : 1;
  const FileCounts counts(sections, raw);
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
    room = minus(room, over + over / 4 + 4);
  }
  fit.cut = 0;
  fit.summarized = fit.files;
  fit.prompt = assemble(frame, {});
  fit.tokens = counter.Count(fit.prompt);
  return fit;
}

// ---- scope prompt --------------------------------------------------------

namespace {

struct Folder {
  std::string_view path;  // with its trailing slash
  std::size_t start = 0;  // first line under it
  std::size_t end = 0;    // one past the last
  std::size_t depth = 0;  // 1 for a top-level folder
  std::size_t parent = SIZE_MAX;
  std::size_t shown = 0;  // bytes its lines take as currently shown
  bool collapsed = false;
};

std::string folderLine(const Folder& folder) {
  return fmt::format("{} ({})", folder.path, filesWord(folder.end - folder.start));
}

// Folders of sorted paths, parents before children.
std::vector<Folder> foldersOf(const std::vector<std::string_view>& paths, const std::vector<std::size_t>& offset) {
  std::vector<Folder> folders;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    while (!open.empty() && !path.starts_with(folders[open.back()].path)) {
      folders[open.back()].end = i;
      open.pop_back();
    }
    std::size_t from = open.empty() ? 0 : folders[open.back()].path.size();
    for (std::size_t slash = path.find('/', from); slash != std::string_view::npos; slash = path.find('/', from)) {
      Folder folder;
      folder.path = path.substr(0, slash + 1);
      folder.start = i;
      folder.depth = open.size() + 1;
      folder.parent = open.empty() ? SIZE_MAX : open.back();
      open.push_back(folders.size());
      folders.push_back(folder);
      from = slash + 1;
    }
  }
  for (const std::size_t index : open) folders[index].end = paths.size();
  for (Folder& folder : folders) folder.shown = offset[folder.end] - offset[folder.start];
  return folders;
}

// The sorted paths of a file tree and its folders, collapsed step by step.
class Tree {
 public:
  explicit Tree(std::string_view filetree) {
    forEachLine(filetree, [&](std::string_view line) {
      paths_.push_back(line);
      return true;
    });
    if (!std::is_sorted(paths_.begin(), paths_.end())) std::sort(paths_.begin(), paths_.end());
    offset_.assign(paths_.size() + 1, 0);
    for (std::size_t i = 0; i < paths_.size(); ++i) offset_[i + 1] = offset_[i] + paths_[i].size() + 1;
    folders_ = foldersOf(paths_, offset_);
    shownBytes_ = offset_.back();
    // Deepest first, then largest; ties in tree order.
    order_.resize(folders_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      const Folder& x = folders_[a];
      const Folder& y = folders_[b];
      if (x.depth != y.depth) return x.depth > y.depth;
      if (x.end - x.start != y.end - y.start) return x.end - x.start > y.end - y.start;
      return x.start < y.start;
    });
  }

  [[nodiscard]] std::size_t size() const { return paths_.size(); }

  /// Collapses folders in order until the shown lines take at most `bytes`;
  /// false once no folder is left to collapse.
  bool collapseTo(std::size_t bytes) {
    while (shownBytes_ > bytes && next_ < order_.size()) {
      Folder& folder = folders_[order_[next_++]];
      const std::size_t lineBytes = folderLine(folder).size() + 1;
      if (folder.shown <= lineBytes) continue;
      const std::size_t saving = folder.shown - lineBytes;
      folder.collapsed = true;
      for (std::size_t up = folder.parent; up != SIZE_MAX; up = folders_[up].parent) folders_[up].shown -= saving;
      folder.shown = lineBytes;
      shownBytes_ -= saving;
    }
    return next_ < order_.size();
  }

  /// The tree as shown, joined by line feeds as it came; counts go to `fit`.
  std::string render(ScopeFit& fit) const {
    std::string out;
    out.reserve(shownBytes_);
    std::size_t cursor = 0;
    fit.hidden = fit.folders = 0;
    auto lines = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) out.append(paths_[i]).push_back('\n');
    };
    for (const Folder& folder : folders_) {
      if (!folder.collapsed || folder.start < cursor) continue;
      lines(cursor, folder.start);
      out.append(folderLine(folder)).push_back('\n');
      fit.hidden += folder.end - folder.start;
      ++fit.folders;
      cursor = folder.end;
    }
    lines(cursor, paths_.size());
    if (!out.empty()) out.pop_back();
    return out;
  }

 private:
  std::vector<std::string_view> paths_;
  std::vector<std::size_t> offset_;
  std::vector<Folder> folders_;
  std::vector<std::size_t> order_;
  std::size_t shownBytes_ = 0;
  std::size_t next_ = 0;
};

// The first entries of `tree` that fit `room`, then how many are left.
std::string topLevelWithin(const std::string& tree, std::size_t room, const TokenCounter& counter) {
  std::vector<std::string> entries;
  forEachLine(tree, [&](std::string_view line) {
    entries.emplace_back(line);
    return true;
  });
  const std::size_t endTokens =
      counter.Count(fmt::format("[... {} more entries ...]", core::GroupedNumber(entries.size()))) + 1;
  std::string out;
  const std::size_t shown =
      appendWithin(out, entries.size(), minus(room, endTokens), counter, [&](std::size_t i) { return entries[i]; });
  if (!out.empty()) out.push_back('\n');
  out += fmt::format("[... {} more entries ...]", core::GroupedNumber(entries.size() - shown));
  return out;
}

}  // namespace

ScopeFit FitScopePrompt(std::string_view filetree, const core::ScopeMap* existing, std::size_t budget,
                        const TokenCounter& counter) {
  const auto sentTree = BreakControlTokens(filetree, counter);  // as for the commit prompt
  if (sentTree) filetree = *sentTree;
  ScopeFit fit;
  {
    const PromptFrame plain = scopePromptFrame(existing);
    if (auto whole = fitsWhole({plain.head, filetree, plain.tail}, budget, counter)) {
      fit.prompt = std::move(whole->text);
      fit.tokens = whole->tokens;
      forEachLine(filetree, [&](std::string_view) { return ++fit.paths, true; });
      return fit;
    }
  }
  fit.shortened = true;
  const PromptFrame frame = scopePromptFrame(existing, kFolderLine);
  const std::size_t room = minus(budget, counter.Count(frame.head) + counter.Count(frame.tail) + 2);

  Tree tree(filetree);
  fit.paths = tree.size();

  // Bytes stand in for tokens while choosing; the ratio is measured on the
  // tree itself and corrected by each whole count.
  Tally sample;
  const std::string_view head = filetree.substr(0, std::min<std::size_t>(filetree.size(), 4 * kChunk));
  addUpTo(sample, head, SIZE_MAX / 2, counter);
  double perByte = head.empty() ? 1.0 : 1.05 * static_cast<double>(sample.tokens) / static_cast<double>(head.size());
  for (int round = 0; round < 4 * kRefineRounds; ++round) {
    const bool more = tree.collapseTo(static_cast<std::size_t>(static_cast<double>(room) / perByte));
    const std::string shown = tree.render(fit);
    std::string prompt = frame.head + shown + frame.tail;
    const std::size_t tokens = counter.Count(prompt);
    if (tokens <= budget) {
      fit.prompt = std::move(prompt);
      fit.tokens = tokens;
      return fit;
    }
    if (!more) break;
    const std::size_t treeTokens = minus(tokens, budget - room);
    perByte = std::max(perByte * 1.02, 1.02 * static_cast<double>(treeTokens) / static_cast<double>(shown.size() + 1));
  }

  // Even with every folder collapsed the top level is too long: list what fits.
  fit.prompt = frame.head + topLevelWithin(tree.render(fit), room, counter) + frame.tail;
  fit.tokens = counter.Count(fit.prompt);
  return fit;
}

}  // namespace korvel::ai::budget
