#pragma once
// The request writer: the JSON bodies sent to an Ollama server, compact,
// members in the server's documented order.

#include <string>
#include <string_view>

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
/// The body asking for a model's full metadata, vocabulary included.
[[nodiscard]] std::string showBody(std::string_view model);

}  // namespace korvel::ai
