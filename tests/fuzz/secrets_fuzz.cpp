// Withholding is settled after one pass, changes nothing when it withholds
// nothing, and a token added to any diff never comes out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/diff/secrets.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view diff(reinterpret_cast<const char*>(data), size);
  const korvel::diff::Withheld once = korvel::diff::WithholdSecrets(diff);
  if (once.lines == 0) korvel::fuzz::expectEqual("nothing withheld, nothing changed", once.text, diff);
  korvel::fuzz::expectEqual("a second pass changes nothing", korvel::diff::WithholdSecrets(once.text).text, once.text);

  // Put together so that this file holds no token whole.
  const std::string token = std::string("ghp_") + "Zq8Xw7Vu6Ts5Rq4Po3Nm2Lk1Jh0Gf9Ed8Cb";
  const std::string added = std::string(diff) + "\n+key=" + token + "\n";
  const korvel::diff::Withheld withheld = korvel::diff::WithholdSecrets(added);
  // A header line names a file and stays, whatever the name spells.
  if (diff.find(token) == std::string_view::npos) {
    korvel::fuzz::expect(withheld.text.find(token) == std::string::npos, "an added token is withheld", withheld.text);
  }
  return 0;
}
