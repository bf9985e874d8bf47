#!/usr/bin/env bash
# Builds a Release tree and prints every benchmark's figures.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v python3 >/dev/null || { [ "$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3; }
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF >/dev/null
cmake --build build-rel -j"$(nproc)"
echo "== start-up"
python3 bench/startup.py build-rel
if [ -x build-rel/korvel_bench ]; then
  echo "== micro-benchmarks"
  build-rel/korvel_bench
fi
for script in bench/*.sh; do
  [ "$script" = bench/run.sh ] && continue
  [ "$script" = bench/fuzz.sh ] && continue  # over an hour: run it on its own
  echo "== $script"
  bash "$script" build-rel
done
