#pragma once
// How every pattern of ours is compiled.

#include <re2/re2.h>

namespace korvel::core {

/// Byte-wise matching: in UTF-8 mode a stray non-UTF-8 byte stops "." and
/// "[^ ]", so a path or a reasoning block with one would slip past a pattern.
[[nodiscard]] inline RE2::Options Latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

}  // namespace korvel::core
