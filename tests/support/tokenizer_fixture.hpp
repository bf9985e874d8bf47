#pragma once
// The committed Qwen3 vocabulary fixture (a verbose /api/show reply, gzipped)
// and the reference tokenizer's ids for sample texts. Made once by
// tests/fixtures/tokenizer/make_fixture.mjs; reading them needs only zlib.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/budget/vocabulary.hpp"

namespace korvel::testing {

/// The whole content of a gzip file; throws std::runtime_error when unreadable.
[[nodiscard]] std::string gunzipFile(const std::string& path);

/// The fixture's /api/show reply, parsed. Parsed once per process.
[[nodiscard]] const nlohmann::json& qwen3ShowReply();

/// The vocabulary of qwen3ShowReply(). ctest runs each test in a process of
/// its own, so it is made once per build of the tests and saved beside them;
/// the processes after the first read that file. Throws when it cannot be made.
[[nodiscard]] const ai::budget::Vocabulary& qwen3Vocabulary();

/// One sample text with the reference's ids for it.
struct TokenizerSample {
  std::string text;  ///< raw bytes, possibly invalid UTF-8
  std::vector<std::uint32_t> ids;
};

/// Every sample of the fixture.
[[nodiscard]] std::vector<TokenizerSample> tokenizerSamples();

/// One text with llama.cpp's count for it (tests/fixtures/tokenizer/make_llama_fixture.mjs),
/// and its ids when the text is short.
struct LlamaSample {
  std::string text;
  std::size_t count = 0;
  std::vector<std::uint32_t> ids;  ///< empty for long texts
};

/// Every sample of the llama.cpp fixture, the 1 MB ones spelled out.
[[nodiscard]] std::vector<LlamaSample> llamaSamples();

}  // namespace korvel::testing
