#include "tests/support/tokenizer_fixture.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KORVEL_SOURCE_DIR
#error "KORVEL_SOURCE_DIR must name the source tree"
#endif

namespace korvel::testing {
namespace {

std::string fixturePath(const char* name) {
  return std::string(KORVEL_SOURCE_DIR) + "/tests/fixtures/tokenizer/" + name;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::runtime_error("bad hex digit in tokenizer samples");
}

/// Size and change time of `path`, to tell one build or fixture from another.
std::string stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return std::to_string(info.st_size) + "." + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

}  // namespace

std::string gunzipFile(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const int got = gzread(file, buffer, sizeof buffer);
    if (got < 0) {
      gzclose(file);
      throw std::runtime_error("cannot decompress " + path);
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  gzclose(file);
  return out;
}

const nlohmann::json& qwen3ShowReply() {
  static const nlohmann::json reply = nlohmann::json::parse(gunzipFile(fixturePath("qwen3_show.json.gz")));
  return reply;
}

const ai::budget::Vocabulary& qwen3Vocabulary() {
  using ai::budget::Vocabulary;
  static const Vocabulary vocabulary = [] {
    // The file is trusted only from this very test binary and fixture: a
    // change to the code that reads the reply makes it anew.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string fixture = fixturePath("qwen3_show.json.gz");
    const std::string key = "test-binary " + stamp(self) + " fixture " + stamp(fixture);
    const std::string path = std::filesystem::path(self).parent_path().string() + "/qwen3-vocabulary.bin";
    if (auto saved = Vocabulary::Load(path, key); saved && *saved) return std::move(**saved);
    auto made = Vocabulary::FromShowReply(qwen3ShowReply());
    if (!made) throw std::runtime_error(made.error().message());
    // Saved whole or not at all; a test that cannot save still has its vocabulary.
    (void)made->Save(path, key, "qwen3 fixture");
    return std::move(*made);
  }();
  return vocabulary;
}

std::vector<TokenizerSample> tokenizerSamples() {
  std::ifstream in(fixturePath("samples.json"), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open tokenizer samples");
  std::stringstream content;
  content << in.rdbuf();
  const auto entries = nlohmann::json::parse(content.str());
  std::vector<TokenizerSample> samples;
  for (const auto& entry : entries) {
    TokenizerSample sample;
    if (entry.contains("hex")) {
      const auto& hex = entry["hex"].get_ref<const std::string&>();
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        sample.text.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
    } else {
      sample.text = entry["text"].get<std::string>();
    }
    sample.ids = entry["ids"].get<std::vector<std::uint32_t>>();
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace korvel::testing
