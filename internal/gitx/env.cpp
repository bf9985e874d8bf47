/*
 * Rewrites relative paths in git's environment variables in two passes, so that a later change of
 * directory does not alter what they name. The start-path variables go first, because the git call
 * that finds the top of the work tree already reads them. The rest are then resolved against that
 * top.
 */
#include "internal/gitx/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/core/os.hpp"
#include "internal/gitx/git.hpp"

namespace korvel::gitx {
namespace {

std::string absolute(std::string_view path, std::string_view cwd) {
  // An empty path stays empty instead of turning into the base itself.
  if (path.empty() || path.front() == '/') return std::string(path);
  std::string out(cwd);
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

std::string AbsoluteGitPath(std::string_view name, std::string_view value, std::string_view base) {
  if (name != "GIT_ALTERNATE_OBJECT_DIRECTORIES") return absolute(value, base);
  std::string out;
  while (true) {
    const std::size_t colon = value.find(':');
    // Without a colon the count is npos and the entry is the whole rest: "a:/b" against "/r" gives
    // "/r/a:/b".
    const std::string_view entry = value.substr(0, colon);
    // A quoted entry may hold colons of its own; git unquotes it, we leave it be.
    out += !entry.empty() && entry.front() == '"' ? std::string(entry) : absolute(entry, base);
    if (colon == std::string_view::npos || (!entry.empty() && entry.front() == '"')) {
      if (colon != std::string_view::npos) out += value.substr(colon);
      return out;
    }
    out += ':';
    value.remove_prefix(colon + 1);
  }
}

void MakeGitPathsAbsolute() {
  std::string cwd(4096, '\0');
  // On failure, as with a path too long for the buffer, no variable is touched.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return;
  cwd.resize(std::strlen(cwd.c_str()));
  for (const char* name : kStartPathVariables) {
    const std::string value = core::EnvValue(name);
    if (value.empty()) continue;
    const std::string fixed = AbsoluteGitPath(name, value, cwd);
    if (fixed != value) ::setenv(name, fixed.c_str(), 1);
  }
  // Holds copies of the values, which must outlive the unsetting below.
  std::vector<std::pair<const char*, std::string>> relative;
  for (const char* name : kTopPathVariables) {
    const std::string value = core::EnvValue(name);
    if (!value.empty() && AbsoluteGitPath(name, value, cwd) != value) relative.emplace_back(name, value);
  }
  if (relative.empty()) return;
  // Asked without them: git checks a relative object folder against the
  // starting directory while it looks for the repository, and would fail.
  for (const auto& [name, value] : relative) ::unsetenv(name);
  std::string top = Git({"rev-parse", "--show-toplevel"});
  if (top.empty()) top = cwd;
  // Puts back each variable unset above, so nothing may return in between.
  for (const auto& [name, value] : relative) ::setenv(name, AbsoluteGitPath(name, value, top).c_str(), 1);
}

}  // namespace korvel::gitx
