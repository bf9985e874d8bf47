/*
 * Runs git once for the settings matching a pattern and turns a failed run into "".
 */
#include "internal/gitx/config.hpp"

#include "internal/core/process.hpp"

namespace korvel::gitx {

std::string ConfigEntries(const std::string& pattern) {
  auto out = core::Run({"git", "config", "-z", "--get-regexp", pattern}, {core::Mode::kCaptured});
  return out ? std::move(*out) : std::string();
}

}  // namespace korvel::gitx
