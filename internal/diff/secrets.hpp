#pragma once
// Keeps what looks like a secret out of the diff a prompt carries: a diff sent
// to a shared model server leaves the machine.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::diff {

/// The one line standing for the content of a file named like a secret.
inline constexpr std::string_view kContentWithheld = "[content withheld: the file looks like a secret]";
/// What a line holding a key or a token becomes, after its diff prefix.
inline constexpr std::string_view kLineWithheld = "[line withheld: looks like a secret]";

/// Whether the base name of `path` is one that secrets are kept under:
/// `.env` and `.env.*` (but `.env.example` and `.env.sample`), `*.pem`,
/// `*.key`, `*.p12`, `*.pfx`, `id_rsa*`, `id_ecdsa*`, `id_ed25519*`,
/// `.netrc`, `.npmrc`, `.pypirc`, `credentials*.json`; ASCII case ignored.
[[nodiscard]] bool LooksLikeSecretFile(std::string_view path);

/// A diff with its secrets withheld.
struct Withheld {
  std::string text;
  std::size_t lines = 0;  ///< lines of the input that `text` no longer holds
};

/// `diff` as it may leave the machine. A file section named like a secret
/// (any of the names in its header) keeps its header up to the `+++` line;
/// everything after becomes one kContentWithheld line. Elsewhere a line
/// holding a token of a well-known shape, and every line of a private-key
/// block (to its END line, else to the section's end), becomes its diff
/// prefix and kLineWithheld; a hunk header keeps its ranges. Everything else
/// is copied unchanged. Pure; never fails.
[[nodiscard]] Withheld WithholdSecrets(std::string_view diff);

}  // namespace korvel::diff
