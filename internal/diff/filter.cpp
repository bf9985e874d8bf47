#include "internal/diff/filter.hpp"

#include <re2/re2.h>

#include <cstring>

namespace korvel::diff {
namespace {

constexpr std::size_t kJsonChangeLimit = 50;
constexpr std::size_t kSectionLineLimit = 200;
constexpr std::string_view kGeneratedMarker = "[Generated/lock file - content filtered]";
constexpr std::string_view kJsonMarker = "[... JSON truncated after 50 lines ...]";
constexpr std::string_view kSectionMarker = "[... truncated after 200 lines ...]";
constexpr std::string_view kFileHeader = "diff --git";

// Byte-wise, so a path with non-UTF-8 bytes is matched like any other.
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& generatedOrLock() {
  static const RE2 re(
      R"((package-lock\.json|yarn\.lock|pnpm-lock\.yaml|bun\.lockb|go\.sum|go\.mod|Cargo\.lock|poetry\.lock|)"
      R"(composer\.lock|Gemfile\.lock|.*\.min\.(js|css)|.*\.bundle\.js|.*\.map|dist/.*|build/.*|\.next/.*|)"
      R"(node_modules/.*|vendor/.*|__pycache__/.*|\.pyc$|target/.*))",
      latin1());
  return re;
}
const RE2& pathInHeader() {
  static const RE2 re("b/([^ ]+)", latin1());
  return re;
}
const RE2& headerLine() {
  static const RE2 re(R"(^(index|---|\+\+\+|@@))", latin1());
  return re;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

enum class Mode { Normal, Json, Generated };

// Collects output lines joined by line feeds. Consecutive kept input lines
// are copied as one span, so a long run costs a single memcpy.
class Output {
 public:
  explicit Output(std::string_view input) : input_(input) {
    // Only markers can make the output longer than the input; untouched
    // capacity costs no resident memory.
    out_.reserve(input.size() + 2 * kGeneratedMarker.size());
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
  if (!RE2::PartialMatch(piece(headerLine), pathInHeader(), &path)) path = {};
  if (RE2::PartialMatch(path, generatedOrLock())) return Mode::Generated;
  if (std::string_view(path.data(), path.size()).ends_with(".json")) return Mode::Json;
  return Mode::Normal;
}

}  // namespace

std::string Filter(std::string_view diff) {
  Output out(diff);
  Mode mode = Mode::Normal;
  std::size_t normalCount = 0;
  std::size_t changeCount = 0;

  std::size_t begin = 0;
  for (;;) {
    const void* found = std::memchr(diff.data() + begin, '\n', diff.size() - begin);
    const std::size_t end = found ? static_cast<const char*>(found) - diff.data() : diff.size();
    const std::string_view line = diff.substr(begin, end - begin);

    bool normalRule = mode == Mode::Normal;
    if (line.starts_with(kFileHeader)) {
      normalCount = 0;
      changeCount = 0;
      mode = sectionMode(line);
      normalRule = mode == Mode::Normal;
      if (!normalRule) out.keep(begin, end);
    } else if (mode == Mode::Generated) {
      if (RE2::PartialMatch(piece(line), headerLine())) {
        out.keep(begin, end);
        if (line.starts_with("@@")) out.marker(kGeneratedMarker);
      }
    } else if (mode == Mode::Json) {
      if (RE2::PartialMatch(piece(line), headerLine())) {
        out.keep(begin, end);
      } else if (line.starts_with('+') || line.starts_with('-')) {
        ++changeCount;
        if (changeCount <= kJsonChangeLimit) {
          out.keep(begin, end);
        } else if (changeCount == kJsonChangeLimit + 1) {
          out.marker(kJsonMarker);
        }
      } else {
        out.keep(begin, end);
      }
    }
    if (normalRule) {
      if (normalCount < kSectionLineLimit) {
        out.keep(begin, end);
      } else if (normalCount == kSectionLineLimit) {
        out.marker(kSectionMarker);
      }
      if (normalCount <= kSectionLineLimit) ++normalCount;
    }

    if (!found) break;
    begin = end + 1;
  }
  return std::move(out).finish();
}

}  // namespace korvel::diff
