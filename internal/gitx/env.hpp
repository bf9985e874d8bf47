#pragma once
// git's own environment variables that name paths are relative to where git
// reads them: the repository's (GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR) to the
// directory git starts in, the others (GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY,
// GIT_ALTERNATE_OBJECT_DIRECTORIES) to the top of the work tree, where git has
// moved by then. The run changes to the root itself and passes the index on to
// git elsewhere, so they are made absolute first, as git would read them.

#include <string>
#include <string_view>

namespace korvel::gitx {

/// The path variables git reads relative to the directory it starts in.
inline constexpr const char* kStartPathVariables[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"};
/// The path variables git reads relative to the top of the work tree.
inline constexpr const char* kTopPathVariables[] = {"GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                                    "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

/// `value` of variable `name` with every relative path made absolute against
/// `base`. GIT_ALTERNATE_OBJECT_DIRECTORIES is a colon-separated list (a
/// double-quoted entry is left as it is); the others are one path.
[[nodiscard]] std::string AbsoluteGitPath(std::string_view name, std::string_view value, std::string_view base);

/// Rewrites the process's own path variables that hold relative paths: those
/// of kStartPathVariables against the current directory, then those of
/// kTopPathVariables against the top of the work tree git finds from here
/// (the current directory when there is none).
void MakeGitPathsAbsolute();

}  // namespace korvel::gitx
