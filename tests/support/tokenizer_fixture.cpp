#include "tests/support/tokenizer_fixture.hpp"

#include <zlib.h>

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
