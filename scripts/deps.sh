#!/usr/bin/env bash
# Installs the Debian packages of the named groups (default: build test).
#   build    building and running gh-korvel (scripts/setup.sh)
#   test     the tests, the checks, the fuzzing and the benchmarks (scripts/test.sh, .ci/run)
#   release  what scripts/release.sh needs beyond the build group
# Skips apt entirely when everything is already there.
set -euo pipefail

[ $# -gt 0 ] || set -- build test
packages=()
for group in "$@"; do
  case $group in
    build)
      packages+=(
        ca-certificates git cmake make g++ pkg-config
        libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev
        libre2-dev libssl-dev libsqlite3-dev libfmt-dev libutf8proc-dev libexpected-dev
        gh openssh-client
      )
      ;;
    test)
      packages+=(
        clang clang-format clang-tidy
        libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev zlib1g-dev
        # The completion scripts are checked by the shells they are for; the man page by mandoc.
        zsh fish mandoc man-db
        # The fuzz targets under tests/fuzz are built with clang and its libFuzzer.
        libclang-rt-14-dev
      )
      ;;
    release)
      # dpkg-dev: `apt-get source` and CPack's dependency scan.
      packages+=(dpkg-dev file)
      ;;
    *)
      echo "unknown package group: $group (build, test or release)" >&2
      exit 2
      ;;
  esac
done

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
