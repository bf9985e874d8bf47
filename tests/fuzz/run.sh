#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UBSan, and runs
# each on its seed corpus for SECONDS (default 10). New inputs go to a
# scratch folder, so the committed corpus stays small. Prints each target's
# execution count; fails when a target finds a crash or a broken property.
set -euo pipefail
seconds="${1:-10}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KORVEL_FUZZ_BUILD:-$root/build-fuzz}"

CXX=clang++ CC=clang cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON \
  -DKORVEL_ASAN_UBSAN=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
targets=()
for source in "$here"/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j"${KORVEL_JOBS:-6}" --target "${targets[@]}" >/dev/null

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  seeds="$here/corpus/${target%_fuzz}"
  mkdir -p "$scratch/$target" "$seeds"
  log="$scratch/$target.log"
  if "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$scratch/$target-" "$scratch/$target" "$seeds" >"$log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    echo "$target: $runs executions in ${seconds} s, no failure"
  else
    status=1
    echo "$target: FAILED"
    tail -n 40 "$log"
    for artifact in "$scratch/$target"-*; do
      [ -e "$artifact" ] && cp "$artifact" "$root/" && echo "  input kept: $root/$(basename "$artifact")"
    done
  fi
done
exit "$status"
