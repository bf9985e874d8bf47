#!/usr/bin/env bash
# A run with a slow fake model and a scripted reading user, with and without prefetching; see prefetch_run.py.
# usage: bench/prefetch_run.sh [BUILD_DIR] [options of prefetch_run.py]   (BUILD_DIR: a Release tree, default build-rel)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-rel}"
[ $# -gt 0 ] && shift
exec python3 bench/prefetch_run.py "$build" "$@"
