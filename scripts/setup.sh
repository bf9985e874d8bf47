#!/usr/bin/env bash
# Installs what is missing, builds gh-korvel, puts it on PATH, registers it as
# the gh extension `gh korvel`, and shows its help.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build build-release -j"$(nproc)"
cmake --install build-release --prefix "${PREFIX:-/usr/local}" >/dev/null

# gh runs a local extension from a directory named gh-<name> holding an executable of that name.
ext_src="$PWD/build-release/gh-extension"
mkdir -p "$ext_src"
ln -sfn "$PWD/build-release/gh-korvel" "$ext_src/gh-korvel"
ext_dir="${XDG_DATA_HOME:-$HOME/.local/share}/gh/extensions"
mkdir -p "$ext_dir"
ln -sfn "$ext_src" "$ext_dir/gh-korvel"

echo "installed $(command -v gh-korvel || echo "${PREFIX:-/usr/local}/bin/gh-korvel"); registered as 'gh korvel'"
"${PREFIX:-/usr/local}/bin/gh-korvel" --help
