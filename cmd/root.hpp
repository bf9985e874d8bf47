#pragma once
// Entry and exit: the command line, the pre-run step, the run step, the exit status.

#include <functional>
#include <string>

#include "internal/core/error.hpp"

namespace korvel::cmd {

/// Runs the whole command line and ends the process with status 1 after any
/// error, also after an exception that escaped a run step.
[[noreturn]] void Execute(const std::string& version, int argc, char** argv);
/// `body`'s result; an exception escaping it becomes an error ("out of memory"
/// for std::bad_alloc).
[[nodiscard]] core::Result<> guarded(const std::function<core::Result<>()>& body) noexcept;

}  // namespace korvel::cmd
