#!/usr/bin/env bash
# Builds with clang and -Werror, and runs every test: what GCC lets pass, clang may not.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEL_WERROR=ON -DKORVEL_BENCH=OFF >/dev/null
cmake --build build-clang -j"$(nproc)"
ctest --test-dir build-clang -j"$(nproc)" --output-on-failure
