#!/usr/bin/env bash
# Installs the Debian packages gh-korvel needs to build, test and run.
# Skips apt entirely when everything is already there.
set -euo pipefail

packages=(
  ca-certificates git cmake make g++ pkg-config
  clang clang-format clang-tidy
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev
  libre2-dev libssl-dev libsqlite3-dev libfmt-dev libutf8proc-dev libexpected-dev zlib1g-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  gh openssh-client
)
# The fuzz targets under tests/fuzz are built with clang and its libFuzzer.
packages+=(libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
