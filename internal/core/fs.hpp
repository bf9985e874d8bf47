#pragma once
// Reading files the repository supplies: a clone decides what they are.

#include <cstddef>
#include <string>

#include "internal/core/error.hpp"

namespace korvel::core {

/// The whole content of the regular file `path`, at most `maxBytes` long.
/// The file is opened without following a symbolic link and without waiting
/// (a FIFO or a terminal never blocks); a link, a device, a FIFO, a folder or
/// a longer file is an error naming `path`, as is any error opening or reading it.
[[nodiscard]] Result<std::string> ReadFileBounded(const std::string& path, std::size_t maxBytes);

}  // namespace korvel::core
