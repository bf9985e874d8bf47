#!/usr/bin/env bash
# The whole commit run (gh-korvel --auto) against its git floor and the same commits by hand; see commit_run.py.
# usage: bench/commit_run.sh [BUILD_DIR] [REPS] [many|big|mono]   (BUILD_DIR: a Release tree, default build-rel)
# GH_KORVEL_NO_PREFETCH=1 in the environment measures the run without prefetching.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/commit_run.py "${1:-build-rel}" "${2:-5}" ${3:+"$3"}
