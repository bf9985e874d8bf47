#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the product sources, with the compile commands of
# a build tree: BUILD_DIR (default build-tidy, configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
[ -n "$tidy" ] || { echo "clang-tidy not found (bash scripts/deps.sh installs it)" >&2; exit 1; }
build=${BUILD_DIR:-build-tidy}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
fi

mapfile -t sources < <(git ls-files 'main.cpp' 'cmd/*.cpp' 'internal/*.cpp')
jobs=${JOBS:-$(nproc)}
# One process per file, as many at once as there are cores; any finding fails the run.
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --warnings-as-errors='*'
echo "tidy: ${#sources[@]} files clean"
