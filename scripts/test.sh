#!/usr/bin/env bash
# Builds with -Werror, AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build-test -DKORVEL_WERROR=ON -DKORVEL_ASAN_UBSAN=ON -DKORVEL_BENCH=OFF >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test -j"$(nproc)" --output-on-failure
