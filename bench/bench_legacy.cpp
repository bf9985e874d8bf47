// Reading a legacy scopes.json whose one entry has many keys: the one-pass
// reader beside a plain parse of the same text into a key-sorted JSON object,
// the reference a linear reader should stay near.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "cmd/migrate.hpp"

namespace {

std::string manyKeys(std::size_t keys) {
  std::string text = "[{";
  for (std::size_t i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10) + ",";
  text += "\"scope\":\"api\",\"path\":\"src/api\"}]";
  return text;
}

void BM_LegacyJsonReader(benchmark::State& state) {
  const std::string text = manyKeys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    korvel::ai::DroppedEntries dropped;
    auto scopes = korvel::cmd::parseLegacyJSON(text, "scopes.json", dropped);
    benchmark::DoNotOptimize(scopes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LegacyJsonReader)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_PlainJsonParse(benchmark::State& state) {
  const std::string text = manyKeys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainJsonParse)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
