// The Repo.toml reader never crashes, names the file when it fails, and lets
// no control character into a scope name or prefix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/migrate.hpp"
#include "internal/core/controls.hpp"
#include "tests/fuzz/fuzz_check.hpp"

// Hands the raw bytes to parseLegacyTOML and, with no second reader to compare against, checks
// properties of the outcome: the error text on failure, the names and prefixes on success.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  korvel::ai::DroppedEntries dropped;
  const auto got = korvel::cmd::parseLegacyTOML(content, "Repo.toml", dropped);
  if (!got) {
    korvel::fuzz::expect(got.error().message().starts_with("Repo.toml"), "the error names the file",
                         got.error().message());
    return 0;
  }
  for (const auto& [name, prefixes] : *got) {
    korvel::fuzz::expect(!korvel::core::HasControl(name), "no control in a name", name);
    for (const auto& prefix : prefixes) {
      korvel::fuzz::expect(!korvel::core::HasControl(prefix), "no control in a prefix", prefix);
      // A blank prefix may stand only as the sole prefix of its scope: a list holding just " "
      // passes, while "src/" followed by " " aborts.
      korvel::fuzz::expect(
          prefix.find_first_not_of(korvel::fuzz::kWhiteSpace) != std::string::npos || prefixes.size() == 1,
          "blank prefixes only from a text value", prefix);
    }
  }
  return 0;
}
