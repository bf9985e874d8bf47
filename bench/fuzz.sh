#!/usr/bin/env bash
# Every fuzz target for ten minutes (or SECONDS), one after the other.
# Not part of bench/run.sh: it takes well over an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash tests/fuzz/run.sh "${1:-600}"
