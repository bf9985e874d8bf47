#pragma once
// Which certificates TLS trusts: those the system trusts, wherever this
// system keeps them, so that one binary works across distributions.

#include <curl/curl.h>

#include <functional>
#include <string>

namespace korvel::ai::http {

/// A CA bundle file and a folder of hashed certificates; either may be "".
struct CaSource {
  std::string file;
  std::string dir;
  bool operator==(const CaSource&) const = default;
};

/// SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the first usual
/// bundle file that `exists`, else the first usual certificate folder.
[[nodiscard]] CaSource FindCaSource(const std::function<std::string(const char*)>& env,
                                    const std::function<bool(const std::string&)>& exists);

/// Points `easy` at this system's CAs (looked up once per process), and at
/// nothing else; with none found, libcurl keeps its own default.
void UseSystemCAs(CURL* easy);

}  // namespace korvel::ai::http
