#pragma once
// git's own environment variables that name paths are relative to the
// directory git starts in; the run changes to the repository root first, so
// they must be made absolute before, or git would see another repository.

#include <string>
#include <string_view>

namespace korvel::gitx {

/// The path variables git reads, each relative to the starting directory.
inline constexpr const char* kPathVariables[] = {"GIT_DIR",        "GIT_WORK_TREE",
                                                 "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                                 "GIT_COMMON_DIR", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

/// `value` of variable `name` with every relative path made absolute against
/// `cwd`. GIT_ALTERNATE_OBJECT_DIRECTORIES is a colon-separated list (a
/// double-quoted entry is left as it is); the others are one path.
[[nodiscard]] std::string AbsoluteGitPath(std::string_view name, std::string_view value, std::string_view cwd);

/// Rewrites the process's own variables of kPathVariables that hold relative
/// paths, against the current directory.
void MakeGitPathsAbsolute();

}  // namespace korvel::gitx
