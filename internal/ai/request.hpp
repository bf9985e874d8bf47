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
[[nodiscard]] std::string GenerateBody(const GenerateParams& params);
/// The pull body.
[[nodiscard]] std::string PullBody(std::string_view model);
/// The body asking for a model's full metadata, vocabulary included.
[[nodiscard]] std::string ShowBody(std::string_view model);

/// The chat-completions body of an OpenAI-style server: the prompt as one
/// user message, no window (the server's is fixed when it starts).
[[nodiscard]] std::string ChatBody(std::string_view model, std::string_view prompt, int tokenLimit);
/// A tokenize body that counts `text` alone: {"content": text}.
[[nodiscard]] std::string TokenizeContentBody(std::string_view text);
/// A tokenize body that counts `text` as one user message, template included.
[[nodiscard]] std::string TokenizeMessagesBody(std::string_view model, std::string_view text);

}  // namespace korvel::ai
