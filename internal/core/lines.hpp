#pragma once
// The one way to walk a text line by line.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace korvel::core {

/// The lines of a text split at line feeds, without them: "a\nb" and "a\nb\n"
/// differ by a last empty line, and "" is one empty line, so joining the
/// lines with line feeds gives the text back. Views into the text, which must
/// outlive the walk.
class Lines {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    Iterator(std::string_view text, std::size_t begin) : text_(text), begin_(begin) { findEnd(); }

    std::string_view operator*() const { return text_.substr(begin_, end_ - begin_); }
    /// Where the current line starts in the text.
    [[nodiscard]] std::size_t offset() const { return begin_; }
    Iterator& operator++() {
      begin_ = end_ == text_.size() ? kDone : end_ + 1;
      findEnd();
      return *this;
    }
    bool operator==(const Iterator& other) const { return begin_ == other.begin_; }

   private:
    static constexpr std::size_t kDone = std::string_view::npos;

    void findEnd() {
      if (begin_ == kDone) return;
      end_ = std::min(text_.find('\n', begin_), text_.size());
    }

    std::string_view text_;
    std::size_t begin_ = kDone;
    std::size_t end_ = 0;
  };

  explicit Lines(std::string_view text) : text_(text) {}
  [[nodiscard]] Iterator begin() const { return Iterator(text_, 0); }
  [[nodiscard]] static Iterator end() { return {}; }

 private:
  std::string_view text_;
};

/// Calls `each` with every line of `text`, as Lines splits them, until it returns false.
template <class Each>
void ForEachLine(std::string_view text, Each&& each) {
  for (const std::string_view line : Lines(text)) {
    if (!each(line)) return;
  }
}

/// The lines of `text` as a list, where a last line feed ends the last line
/// instead of starting an empty one (as files and editors count lines); ""
/// has none.
[[nodiscard]] inline std::vector<std::string_view> LineList(std::string_view text) {
  if (text.empty()) return {};
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> out;
  for (const std::string_view line : Lines(text)) out.push_back(line);
  return out;
}

}  // namespace korvel::core
