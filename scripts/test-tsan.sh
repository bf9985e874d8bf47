#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs every test; a reported race fails the test it happens in.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# Without -Werror: the GCC and clang builds hold the warnings; this one is for races
# (and GCC 12 gives false -Wrestrict warnings at this optimisation level).
cmake -S . -B build-tsan -DKORVEL_TSAN=ON -DKORVEL_WERROR=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" ctest --test-dir build-tsan -j"$(nproc)" --output-on-failure
