#include "internal/ai/request.hpp"

#include <nlohmann/json.hpp>

namespace korvel::ai {

namespace {

using nlohmann::ordered_json;

std::string compact(const ordered_json& value) {
  // Invalid UTF-8 from a diff becomes U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string GenerateBody(const GenerateParams& params) {
  ordered_json request;
  request["model"] = std::string(params.model);
  request["prompt"] = std::string(params.prompt);
  request["stream"] = false;
  request["think"] = false;
  request["keep_alive"] = "10m";
  // Servers that know the field refuse an over-long prompt instead of silently
  // dropping its middle; older ones ignore it.
  request["truncate"] = false;
  ordered_json options;
  options["temperature"] = 0.2;
  options["top_p"] = 0.9;
  options["num_predict"] = params.tokenLimit;
  options["num_ctx"] = params.contextSize;
  request["options"] = std::move(options);
  return compact(request);
}

std::string PullBody(std::string_view model) { return compact(ordered_json{{"name", std::string(model)}}); }

namespace {

ordered_json userMessage(std::string_view text) {
  ordered_json message;
  message["role"] = "user";
  message["content"] = std::string(text);
  return ordered_json::array({std::move(message)});
}

}  // namespace

std::string ChatBody(std::string_view model, std::string_view prompt, int tokenLimit) {
  ordered_json request;
  request["model"] = std::string(model);
  request["messages"] = userMessage(prompt);
  request["stream"] = false;
  request["max_tokens"] = tokenLimit;
  request["temperature"] = 0.2;
  request["top_p"] = 0.9;
  return compact(request);
}

std::string TokenizeContentBody(std::string_view text) { return compact(ordered_json{{"content", std::string(text)}}); }

std::string TokenizeMessagesBody(std::string_view model, std::string_view text) {
  ordered_json request;
  request["model"] = std::string(model);
  request["messages"] = userMessage(text);
  return compact(request);
}

std::string ShowBody(std::string_view model) {
  // Without "verbose" the server empties every long array, the vocabulary's among them.
  return compact(ordered_json{{"model", std::string(model)}, {"verbose", true}});
}

}  // namespace korvel::ai
