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

nlohmann::json readJson(const char* name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + name);
  std::stringstream content;
  content << in.rdbuf();
  return nlohmann::json::parse(content.str());
}

// An entry's text: "text", or "hex" for bytes that are not UTF-8, or "unit" repeated "times".
std::string textOf(const nlohmann::json& entry) {
  std::string text;
  if (entry.contains("hex")) {
    const auto& hex = entry["hex"].get_ref<const std::string&>();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
  } else if (entry.contains("unit")) {
    const auto& unit = entry["unit"].get_ref<const std::string&>();
    const auto times = entry["times"].get<std::size_t>();
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
  } else {
    text = entry["text"].get<std::string>();
  }
  return text;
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
  std::vector<TokenizerSample> samples;
  for (const auto& entry : readJson("samples.json"))
    samples.push_back({textOf(entry), entry["ids"].get<std::vector<std::uint32_t>>()});
  return samples;
}

std::vector<LlamaSample> llamaSamples() {
  std::vector<LlamaSample> samples;
  for (const auto& entry : readJson("llama_samples.json")) {
    LlamaSample sample{textOf(entry), entry["count"].get<std::size_t>(), {}};
    if (entry.contains("ids")) sample.ids = entry["ids"].get<std::vector<std::uint32_t>>();
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace korvel::testing
