#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format (.clang-format) makes of it.
# Fix with: git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format || command -v clang-format-14 || true)
[ -n "$format" ] || { echo "clang-format not found (bash scripts/deps.sh installs it)" >&2; exit 1; }
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "$format" --dry-run -Werror
echo "format: clean"
