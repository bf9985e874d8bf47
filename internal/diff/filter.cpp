#include "internal/diff/filter.hpp"

#include <re2/re2.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "internal/core/regex.hpp"

namespace korvel::diff {
namespace {

constexpr std::size_t kJsonChangeLimit = 50;
constexpr std::size_t kSectionLineLimit = 200;
constexpr std::string_view kGeneratedMarker = "[Generated/lock file - content filtered]";
constexpr std::string_view kJsonMarker = "[... JSON truncated after 50 lines ...]";
constexpr std::string_view kSectionMarker = "[... truncated after 200 lines ...]";
constexpr std::string_view kFileHeader = "diff --git";

// Compiled together on the first filtered diff, once per process.
struct Patterns {
  RE2 generatedOrLock{
      R"((package-lock\.json|yarn\.lock|pnpm-lock\.yaml|bun\.lockb|go\.sum|go\.mod|Cargo\.lock|poetry\.lock|)"
      R"(composer\.lock|Gemfile\.lock|.*\.min\.(js|css)|.*\.bundle\.js|.*\.map|dist/.*|build/.*|\.next/.*|)"
      R"(node_modules/.*|vendor/.*|__pycache__/.*|\.pyc$|target/.*))",
      core::Latin1()};
  RE2 pathInHeader{"b/([^ ]+)", core::Latin1()};
  RE2 header{R"(^(index|---|\+\+\+|@@))", core::Latin1()};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

enum class Mode { Normal, Json, Generated };

// Writing a large output into fresh memory costs more in page faults than in
// copying; 2 MiB pages take a five-hundredth of the faults. Only whole pages
// inside the buffer are advised; untouched ones still cost nothing, so at
// most the last, partly written page is resident beyond the output.
void preferHugePages(const char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Collects output lines joined by line feeds. Consecutive kept input lines
// are copied as one span, so a long run costs a single memcpy.
class Output {
 public:
  explicit Output(std::string_view input) : input_(input) {
    // Only markers can make the output longer than the input; untouched
    // capacity costs no resident memory.
    out_.reserve(input.size() + 2 * kGeneratedMarker.size());
    preferHugePages(out_.data(), out_.capacity());
  }

  void keep(std::size_t begin, std::size_t end) {
    if (running_ && begin == runEnd_ + 1) {
      runEnd_ = end;
      return;
    }
    flush();
    running_ = true;
    runBegin_ = begin;
    runEnd_ = end;
  }

  void marker(std::string_view text) {
    flush();
    line(text);
  }

  std::string finish() && {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (!running_) return;
    running_ = false;
    line(input_.substr(runBegin_, runEnd_ - runBegin_));
  }

  void line(std::string_view text) {
    if (any_) out_.push_back('\n');
    any_ = true;
    out_.append(text);
  }

  std::string_view input_;
  std::string out_;
  bool any_ = false;
  bool running_ = false;
  std::size_t runBegin_ = 0;
  std::size_t runEnd_ = 0;
};

Mode sectionMode(std::string_view headerLine) {
  re2::StringPiece path;
  if (!RE2::PartialMatch(piece(headerLine), patterns().pathInHeader, &path)) path = {};
  if (RE2::PartialMatch(path, patterns().generatedOrLock)) return Mode::Generated;
  if (std::string_view(path.data(), path.size()).ends_with(".json")) return Mode::Json;
  return Mode::Normal;
}

// Every alternative of the header pattern begins with one of these two-byte
// prefixes; other lines, most of a diff, skip the regex.
bool isHeaderLine(std::string_view line) {
  if (line.size() < 2) return false;
  const bool candidate = (line[0] == 'i' && line[1] == 'n') || (line[0] == '-' && line[1] == '-') ||
                         (line[0] == '+' && line[1] == '+') || (line[0] == '@' && line[1] == '@');
  return candidate && RE2::PartialMatch(piece(line), patterns().header);
}

// Index of the line feed ending the line that starts at `begin`, or the size.
std::size_t lineEnd(std::string_view text, std::size_t begin) {
  const void* found = std::memchr(text.data() + begin, '\n', text.size() - begin);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

// Index of the line feed before the next line that starts a file section
// after the line at `begin`, or the size when there is none.
std::size_t nextFileHeader(std::string_view text, std::size_t begin) {
  constexpr std::string_view kNeedle = "\ndiff --git";
  const void* found = memmem(text.data() + begin, text.size() - begin, kNeedle.data(), kNeedle.size());
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

// The normal rule from the line [begin, end) (which may be the section's file
// header) up to the next file header. Returns where that header starts, or
// one past the size when the text ends first.
std::size_t normalSection(Output& out, std::string_view text, std::size_t begin, std::size_t end, std::size_t& count) {
  while (count < kSectionLineLimit) {
    out.keep(begin, end);
    ++count;
    if (end == text.size()) return end + 1;
    begin = end + 1;
    end = lineEnd(text, begin);
    if (text.substr(begin, end - begin).starts_with(kFileHeader)) return begin;
  }
  if (count == kSectionLineLimit) {
    out.marker(kSectionMarker);
    ++count;
  }
  // Everything up to the next file header is dropped: skip it in one search.
  const std::size_t next = nextFileHeader(text, begin);
  return next + 1;
}

}  // namespace

std::string Filter(std::string_view diff) {
  Output out(diff);
  Mode mode = Mode::Normal;
  std::size_t normalCount = 0;
  std::size_t changeCount = 0;

  std::size_t begin = 0;
  while (begin <= diff.size()) {
    const std::size_t end = lineEnd(diff, begin);
    const std::string_view line = diff.substr(begin, end - begin);
    if (line.starts_with(kFileHeader)) {
      normalCount = 0;
      changeCount = 0;
      mode = sectionMode(line);
      if (mode != Mode::Normal) {
        out.keep(begin, end);
        begin = end + 1;
        continue;
      }
    }
    switch (mode) {
      case Mode::Normal:
        // The rest of the section in one go; it resumes at the next file header.
        begin = normalSection(out, diff, begin, end, normalCount);
        continue;
      case Mode::Generated:
        if (isHeaderLine(line)) {
          out.keep(begin, end);
          if (line.starts_with("@@")) out.marker(kGeneratedMarker);
        }
        break;
      case Mode::Json:
        // The header test comes first, so "+++x" or "---x" is kept and not counted.
        if (isHeaderLine(line) || !(line.starts_with('+') || line.starts_with('-'))) {
          out.keep(begin, end);
        } else if (++changeCount <= kJsonChangeLimit) {
          out.keep(begin, end);
        } else if (changeCount == kJsonChangeLimit + 1) {
          out.marker(kJsonMarker);
        }
        break;
    }
    begin = end + 1;
  }
  return std::move(out).finish();
}

}  // namespace korvel::diff
