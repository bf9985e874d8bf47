#pragma once
// The Ollama server behind the model interface: tags for readiness, pull,
// and non-streamed generation.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"

namespace korvel::ai {

/// Why the readiness request got no reply, in words that say what to do:
/// refused ("not reachable — start it with 'ollama serve'"), no answer within
/// `limitMs`, a failed TLS handshake or certificate (libcurl's `reason`), a
/// scheme other than http or https, a host name that does not resolve, or
/// else libcurl's reason. `shown` is the server URL without credentials.
[[nodiscard]] std::string ReadinessFailure(CURLcode code, std::string_view reason, std::string_view shown,
                                           long limitMs);

class OllamaModel final : public Model {
 public:
  /// No I/O; trailing "/" are removed from `host`.
  OllamaModel(std::string host, std::string model, std::chrono::seconds timeout);

  /// Confirms the server answers and has the model; offers a pull through `hooks` otherwise.
  [[nodiscard]] core::Result<> EnsureReady(const ReadyHooks& hooks) override;
  [[nodiscard]] core::Result<Generation> Generate(std::string_view prompt, int tokenLimit,
                                                  int contextSize) const override;
  [[nodiscard]] std::string Name() const override { return "Ollama"; }

  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] std::chrono::seconds timeout() const { return timeout_; }

 private:
  /// Pulls model() from the server, handing each progress status (maybe empty) to `progress`.
  [[nodiscard]] core::Result<> pull(const std::function<void(const std::string&)>& progress) const;

  std::string host_;
  std::string model_;
  std::chrono::seconds timeout_;
};

}  // namespace korvel::ai
