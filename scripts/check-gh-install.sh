#!/usr/bin/env bash
# `gh extension install OWNER/gh-korvel` with the real gh against a local
# stand-in for a GitHub Enterprise host's releases API (HTTPS, a CA made here
# and given to gh by SSL_CERT_FILE), then `gh korvel version`; and a release
# without an asset for this platform, which gh must refuse.
# usage: scripts/check-gh-install.sh   (after scripts/release.sh; needs gh, openssl, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(gh-korvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
asset=$PWD/dist/gh-korvel-linux-amd64
[ -f "$asset" ] || { echo "$asset is missing: run scripts/release.sh first" >&2; exit 2; }
for tool in gh openssl python3; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }; done

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=korvel gh check CA" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$work/host.key" -out "$work/host.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/host.ext"
openssl x509 -req -in "$work/host.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/host.ext" -out "$work/host.crt" 2>/dev/null

# Starts a releases API for $1 with the files after it; sets $port and $log.
serve() {
  local repo=$1
  shift
  log="$work/requests-${repo//\//_}.log"
  mkfifo "$log.in"
  python3 tests/support/fake_releases.py "$work/host.crt" "$work/host.key" "$repo" "v$version" "$@" \
    <"$log.in" >"$log" &
  pids+=($!)
  exec {hold}>"$log.in"
  for _ in $(seq 50); do [ -s "$log" ] && break; sleep 0.1; done
  port=$(head -n 1 "$log")
}
gh_here() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/${data:-data}" \
    XDG_STATE_HOME="$work/state" GH_HOST="localhost:$port" GH_ENTERPRISE_TOKEN=check-token \
    SSL_CERT_FILE="$work/ca.crt" GH_NO_UPDATE_NOTIFIER=1 GH_PROMPT_DISABLED=1 NO_COLOR=1 gh "$@"
}

status=0
mkdir -p "$work/release" "$work/other"
cp "$asset" "$work/release/gh-korvel-linux-amd64"
printf 'not this platform\n' >"$work/release/gh-korvel-darwin-arm64"
echo "== $(gh --version | head -n 1)"
serve owner/gh-korvel "$work/release/gh-korvel-darwin-arm64" "$work/release/gh-korvel-linux-amd64"
if gh_here extension install owner/gh-korvel; then
  out=$(gh_here korvel version) || true
  echo "gh korvel version: $out"
  [ "$out" = "gh-korvel v$version" ] || status=1
  gh_here extension list
  installed=$(find "$work/data/gh/extensions/gh-korvel" -maxdepth 1 -type f -name gh-korvel)
  cmp -s "$installed" "$asset" && echo "installed file is the asset, byte for byte" || status=1
else
  echo "gh extension install failed"
  status=1
fi
echo "requests:"
tail -n +2 "$log" | sed 's/^/  /'

# A release that has nothing for linux-amd64.
cp "$work/release/gh-korvel-darwin-arm64" "$work/other/"
serve other/gh-korvel "$work/other/gh-korvel-darwin-arm64"
if out=$(data=data-other gh_here extension install other/gh-korvel 2>&1); then
  echo "gh installed a release without a linux-amd64 asset"
  status=1
else
  echo "without a linux-amd64 asset gh refuses: $(echo "$out" | head -n 3)"
fi
exit $status
