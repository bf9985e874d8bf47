#include "internal/ai/cabundle.hpp"

#include <sys/stat.h>

#include <array>

#include "internal/core/os.hpp"

namespace korvel::ai::http {
namespace {

// Debian and Ubuntu, Fedora and RHEL, Alpine and the BSDs, older RHEL, openSUSE, OpenELEC, Android.
constexpr std::array<const char*, 7> kBundles{"/etc/ssl/certs/ca-certificates.crt",
                                              "/etc/pki/tls/certs/ca-bundle.crt",
                                              "/etc/ssl/cert.pem",
                                              "/etc/pki/tls/cacert.pem",
                                              "/etc/ssl/ca-bundle.pem",
                                              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                              "/usr/local/share/certs/ca-root-nss.crt"};
constexpr std::array<const char*, 3> kFolders{"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"};

}  // namespace

CaSource FindCaSource(const std::function<std::string(const char*)>& env,
                      const std::function<bool(const std::string&)>& exists) {
  CaSource source{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
  if (!source.file.empty() || !source.dir.empty()) return source;
  for (const char* file : kBundles) {
    if (exists(file)) return {file, ""};
  }
  for (const char* dir : kFolders) {
    if (exists(dir)) return {"", dir};
  }
  return {};
}

void UseSystemCAs(CURL* easy) {
  static const CaSource source = FindCaSource([](const char* name) { return core::EnvValue(name); },
                                              [](const std::string& path) {
                                                struct stat info {};
                                                return ::stat(path.c_str(), &info) == 0;
                                              });
  if (source.file.empty() && source.dir.empty()) return;
  // Both are set, so a libcurl with a CA path of its own trusts exactly the same.
  curl_easy_setopt(easy, CURLOPT_CAINFO, source.file.empty() ? nullptr : source.file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, source.dir.empty() ? nullptr : source.dir.c_str());
}

}  // namespace korvel::ai::http
