#pragma once
// The request writer: the JSON bodies sent to an Ollama server, compact,
// members in the server's documented order.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/http.hpp"

namespace korvel::ai {

/// What one generation asks for.
struct GenerateParams {
  std::string_view model;
  std::string_view prompt;
  int tokenLimit = 0;
  int contextSize = 0;
};

/// The generate body. Invalid UTF-8 in the prompt becomes U+FFFD.
[[nodiscard]] std::string generateBody(const GenerateParams& params);
/// The pull body.
[[nodiscard]] std::string pullBody(std::string_view model);

/// The generate body, written as libcurl reads it: the prompt's pieces one
/// JSON string, neither the prompt nor the body ever held whole.
class GenerateBody {
 public:
  GenerateBody(const std::string& model, std::initializer_list<std::string_view> prompt, int tokenLimit,
               int contextSize);
  GenerateBody(const GenerateBody&) = delete;
  GenerateBody& operator=(const GenerateBody&) = delete;

  void attach(http::Request& request);
  /// The body's length in bytes.
  [[nodiscard]] std::size_t size() const { return size_; }
  /// Writes up to `room` bytes of the body into `buffer`; 0 at its end.
  std::size_t read(char* buffer, std::size_t room);

 private:
  struct Segment {
    std::string_view text;
    bool escaped;
  };
  static size_t onRead(char* buffer, size_t size, size_t count, void* user);
  static int onSeek(void* user, curl_off_t offset, int origin);

  std::string frame_;
  std::vector<Segment> segments_;
  std::size_t size_ = 0;
  std::size_t segment_ = 0;  // the segment being written
  std::size_t offset_ = 0;   // how far into it
  std::string pending_;      // written but not yet read by libcurl
  std::size_t pendingAt_ = 0;
};

}  // namespace korvel::ai
