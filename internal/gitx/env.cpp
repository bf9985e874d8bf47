/*
 * Turns relative paths in git's environment variables into absolute ones: one function computes a
 * new value from its arguments alone, the other applies it to the process environment.
 */
#include "internal/gitx/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace korvel::gitx {
namespace {

std::string absolute(std::string_view path, std::string_view cwd) {
  // An empty path stays empty instead of becoming the directory itself.
  if (path.empty() || path.front() == '/') return std::string(path);
  std::string out(cwd);
  // A cwd of "/" already ends in a slash, so "x" gives "/x", not "//x".
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

std::string AbsoluteGitPath(std::string_view name, std::string_view value, std::string_view cwd) {
  if (name != "GIT_ALTERNATE_OBJECT_DIRECTORIES") return absolute(value, cwd);
  std::string out;
  while (true) {
    const std::size_t colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    // A quoted entry may hold colons of its own; git unquotes it, we leave it be.
    out += !entry.empty() && entry.front() == '"' ? std::string(entry) : absolute(entry, cwd);
    if (colon == std::string_view::npos || (!entry.empty() && entry.front() == '"')) {
      if (colon != std::string_view::npos) out += value.substr(colon);
      return out;
    }
    // Empty entries keep their place: under "/r", "a::b" becomes "/r/a::/r/b".
    out += ':';
    value.remove_prefix(colon + 1);
  }
}

void MakeGitPathsAbsolute() {
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return;
  // Cuts the buffer's NUL padding, which would otherwise sit between the directory and the
  // appended path.
  cwd.resize(std::strlen(cwd.c_str()));
  for (const char* name : kPathVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string fixed = AbsoluteGitPath(name, value, cwd);
    if (fixed != value) ::setenv(name, fixed.c_str(), 1);
  }
}

}  // namespace korvel::gitx
