#pragma once
// The only link to the model: plain HTTP + JSON to an Ollama server.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/core/error.hpp"
#include "internal/core/scope_map.hpp"

namespace korvel::ai {

class Client {
 public:
  /// No I/O; trailing "/" are removed from `host`.
  static Client New(std::string host, std::string model, std::chrono::seconds timeout);

  /// Confirms the server answers and has the model; offers a pull otherwise.
  [[nodiscard]] core::Result<> EnsureReady() const;
  /// One cleaned commit message for a staged diff (may be empty).
  [[nodiscard]] core::Result<std::string> CommitMessage(std::string_view diff, std::string_view scope) const;
  /// The model's raw scope-map reply, reasoning removed and trimmed.
  [[nodiscard]] core::Result<std::string> ScopesRaw(std::string_view filetree, const core::ScopeMap* existing) const;

  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] std::chrono::seconds timeout() const { return timeout_; }

 private:
  Client(std::string host, std::string model, std::chrono::seconds timeout)
      : host_(std::move(host)), model_(std::move(model)), timeout_(timeout) {}

  /// One generation; the prompt is the concatenation of its pieces.
  [[nodiscard]] core::Result<std::string> generate(std::initializer_list<std::string_view> prompt, int tokenLimit,
                                                   int contextSize) const;
  /// Pulls model() from the server, handing each progress status (maybe empty) to `progress`.
  [[nodiscard]] core::Result<> pull(const std::function<void(const std::string&)>& progress) const;

  std::string host_;
  std::string model_;
  std::chrono::seconds timeout_;
};

}  // namespace korvel::ai
