#include "internal/ai/budget/scope_fit.hpp"
#include "internal/ai/budget/inert_tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/ai/budget/counting.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/lines.hpp"
#include "internal/core/text.hpp"

namespace korvel::ai::budget {

namespace {

// Bytes of the tree's start counted to learn its tokens per byte.
constexpr std::size_t kSampleBytes = 4 * kChunk;
// The sampled ratio is raised by this factor: the rest of a tree is rarely denser than its start, but may be.
constexpr double kSampleMargin = 1.05;
// Each round that comes out over the budget raises the ratio by at least this factor, so rounds always progress.
constexpr double kRatioStep = 1.02;
// Collapsing is cheap and each round one count: more rounds than a diff gets.
constexpr int kScopeRounds = 4 * kRefineRounds;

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
  return fmt::format("{} ({})", folder.path, FilesWord(folder.end - folder.start));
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
    core::ForEachLine(filetree, [&](std::string_view line) {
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
  core::ForEachLine(tree, [&](std::string_view line) {
    entries.emplace_back(line);
    return true;
  });
  const std::size_t endTokens =
      counter.Count(fmt::format("[... {} more entries ...]", core::GroupedNumber(entries.size()))) + 1;
  std::string out;
  const std::size_t shown = AppendWithin(out, entries.size(), MinusOrZero(room, endTokens), counter,
                                         [&](std::size_t i) { return entries[i]; });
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
    const PromptFrame plain = ScopePromptFrame(existing);
    if (auto whole = FitsWhole({plain.head, filetree, plain.tail}, budget, counter)) {
      fit.prompt = std::move(whole->text);
      fit.tokens = whole->tokens;
      core::ForEachLine(filetree, [&](std::string_view) { return ++fit.paths, true; });
      return fit;
    }
  }
  fit.shortened = true;
  const PromptFrame frame = ScopePromptFrame(existing, kFolderLine);
  const std::size_t room = MinusOrZero(budget, counter.Count(frame.head) + counter.Count(frame.tail) + kFrameJoins);

  Tree tree(filetree);
  fit.paths = tree.size();

  // Bytes stand in for tokens while choosing; the ratio is measured on the
  // tree itself and corrected by each whole count.
  Tally sample;
  const std::string_view head = filetree.substr(0, std::min<std::size_t>(filetree.size(), kSampleBytes));
  AddUpTo(sample, head, SIZE_MAX / 2, counter);
  double perByte =
      head.empty() ? 1.0 : kSampleMargin * static_cast<double>(sample.tokens) / static_cast<double>(head.size());
  for (int round = 0; round < kScopeRounds; ++round) {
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
    const std::size_t treeTokens = MinusOrZero(tokens, budget - room);
    perByte = std::max(perByte * kRatioStep,
                       kRatioStep * static_cast<double>(treeTokens) / static_cast<double>(shown.size() + 1));
  }

  // Even with every folder collapsed the top level is too long: list what fits.
  fit.prompt = frame.head + topLevelWithin(tree.render(fit), room, counter) + frame.tail;
  fit.tokens = counter.Count(fit.prompt);
  return fit;
}

}  // namespace korvel::ai::budget
