#pragma once
// The Ollama server behind the model interface: tags for readiness, pull,
// and non-streamed generation.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"

namespace korvel::ai {

/// Why the readiness request got no reply, in Ollama's words: connectionFailure
/// with "start it with 'ollama serve'" and the host settings to check.
[[nodiscard]] std::string ReadinessFailure(CURLcode code, std::string_view reason, std::string_view shown,
                                           long limitMs);

/// The counter of the vocabulary cached at `path` for the model named
/// `model`, read without asking any server; null when the file is missing,
/// was saved for another name, or holds a vocabulary that cannot count.
[[nodiscard]] std::shared_ptr<const budget::BpeCounter> CachedCounter(const std::string& path,
                                                                      const std::string& model);

class OllamaModel final : public Model {
 public:
  /// No I/O; trailing "/" are removed from `host`.
  OllamaModel(std::string host, std::string model, std::chrono::seconds timeout);

  /// Confirms the server answers and has the model; offers a pull through `hooks` otherwise.
  [[nodiscard]] core::Result<> EnsureReady(const ReadyHooks& hooks) override;
  [[nodiscard]] core::Result<Generation> Generate(std::string_view prompt, int tokenLimit,
                                                  int contextSize) const override;
  /// The model's own tokenizer once EnsureReady has read its vocabulary;
  /// nullptr when the server did not share one this code can count with.
  [[nodiscard]] const TokenCounter* Counter() const override { return counter_.get(); }

  /// Where the vocabulary is kept between runs, keyed by the model's digest
  /// and saved with its listed name; empty (the default) fetches it on every run.
  void setVocabularyCache(std::string path) { vocabularyCache_ = std::move(path); }

  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] std::chrono::seconds timeout() const { return timeout_; }

 private:
  /// Pulls model() from the server, handing each progress status (maybe empty) to `progress`.
  [[nodiscard]] core::Result<> pull(const std::function<void(const std::string&)>& progress) const;

  /// The vocabulary of the model at `digest` (empty: not known), listed by
  /// the server as `listedName`, from the cache file or the server; without
  /// one, Counter() stays null.
  void loadCounter(const std::string& digest, const std::string& listedName);
  [[nodiscard]] core::Result<budget::Vocabulary> fetchVocabulary() const;

  std::string host_;
  std::string model_;
  std::chrono::seconds timeout_;
  std::string vocabularyCache_;
  std::shared_ptr<const budget::BpeCounter> counter_;  // shared by copies
};

}  // namespace korvel::ai
