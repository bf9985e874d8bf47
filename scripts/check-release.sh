#!/usr/bin/env bash
# Checks dist/ (from scripts/release.sh) on minimal Debian systems that hold
# only the base system, git and ca-certificates, each a debootstrap chroot:
#   the asset runs `version`, `--help`, and a commit run against a local model
#   server over HTTP, over HTTPS with a CA the system trusts, and with one named
#   by SSL_CERT_FILE; a certificate from an unknown CA is refused;
#   the .deb installs (on the first suite) with its five paths, and `man` shows the page.
# usage: scripts/check-release.sh [SUITE...]   (default: bookworm trixie), as root.
# Needs debootstrap, openssl and python3 here; the model server runs here too
# (a chroot shares this machine's network).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
[ $# -gt 0 ] || set -- bookworm trixie
version=$(sed -n 's/^project(gh-korvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
asset=dist/gh-korvel-linux-amd64
deb=dist/gh-korvel_${version}_amd64.deb
for f in "$asset" "$deb"; do [ -f "$f" ] || { echo "$f is missing: run scripts/release.sh first" >&2; exit 2; }; done
(cd dist && sha256sum --quiet -c SHA256SUMS)
for tool in debootstrap openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (apt-get install $tool)" >&2; exit 2; }
done

cache="${XDG_CACHE_HOME:-$HOME/.cache}/korvel/check-release"
mkdir -p "$cache"
# The Debian mirror this machine's apt already uses.
mirror=$(grep -h -m1 -oE '^URIs: *[^ ]+' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 | sed 's/^URIs: *//')
[ -n "$mirror" ] || mirror=$(grep -h -m1 -oE '^deb +[^ ]+' /etc/apt/sources.list 2>/dev/null | awk '{print $2}')

work=$(mktemp -d)
roots=()
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for root in "${roots[@]}"; do
    for m in dev/pts dev proc; do mountpoint -q "$root/$m" && umount "$root/$m"; done
    if grep -q " $root/" /proc/mounts; then echo "mounts left under $root; not removing it"; else rm -rf "$root"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Three CAs: one the systems trust, one named by SSL_CERT_FILE, one nobody knows.
certs() {
  local name=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=korvel check $name CA" \
    -keyout "$work/$name-ca.key" -out "$work/$name-ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$work/$name.key" -out "$work/$name.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/$name-ca.crt" -CAkey "$work/$name-ca.key" -CAcreateserial \
    -days 2 -extfile "$work/$name.ext" -out "$work/$name.crt" 2>/dev/null
}
# Starts the fake model server (HTTPS with the named certificate); sets $port.
serve() {
  local fifo="$work/serve-$1.fifo" out="$work/serve-$1.port"
  mkfifo "$fifo"
  if [ "$1" = http ]; then
    python3 tests/support/fake_ollama.py <"$fifo" >"$out" &
  else
    FAKE_OLLAMA_CERT="$work/$1.crt" FAKE_OLLAMA_KEY="$work/$1.key" python3 tests/support/fake_ollama.py <"$fifo" >"$out" &
  fi
  servers+=($!)
  exec {keep}>"$fifo"  # the server runs until its stdin closes
  for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
  port=$(head -n 1 "$out")
}
for name in trusted named unknown; do certs "$name"; done
serve http && http_port=$port
serve trusted && trusted_port=$port
serve named && named_port=$port
serve unknown && unknown_port=$port

base() {
  local suite=$1 tgz="$cache/$1.tgz"
  if [ ! -f "$tgz" ]; then
    rm -rf "$cache/seed-$suite"
    debootstrap --variant=minbase --include=git,ca-certificates "$suite" "$cache/seed-$suite" "$mirror" \
      >"$cache/debootstrap-$suite.log" 2>&1 || { echo "debootstrap $suite failed: $(tail -n 2 "$cache/debootstrap-$suite.log")"; return 1; }
    tar -C "$cache/seed-$suite" -czf "$tgz" . && rm -rf "$cache/seed-$suite"
  fi
  root=$(mktemp -d "$cache/root-$suite.XXXXXX")
  roots+=("$root")
  tar -C "$root" -xzf "$tgz"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  grep -qs localhost "$root/etc/hosts" || printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' >>"$root/etc/hosts"
  mount --bind /dev "$root/dev" && mount -t proc proc "$root/proc" && mount --bind /dev/pts "$root/dev/pts"
}
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb LANG=C.UTF-8 "$@"
}

failures=0
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "  ok    $what"
  else
    echo "  FAIL  $what"
    sed 's/^/        /' "$work/out" | tail -n 8
    failures=$((failures + 1))
  fi
}
# A commit run in a fresh repository of the chroot, against URL; extra
# variables before it. Succeeds when the change was committed.
commit_run() {
  local url=$1
  shift
  in_root "$@" GH_KORVEL_OLLAMA_HOST="$url" /bin/bash -c '
    set -e
    rm -rf /tmp/repo /tmp/data && mkdir -p /tmp/repo/src /tmp/data && cd /tmp/repo
    git init -q -b main && git config user.name check && git config user.email check@example.com
    echo one >README && git add README && git commit -qm init
    echo "[{\"scope\": \"app\", \"path\": \"src\"}]" >.github-scopes && mkdir .github && mv .github-scopes .github/scopes.json
    git add .github && git commit -qm scopes
    echo change >src/a.txt
    XDG_DATA_HOME=/tmp/data gh-korvel --auto || true
    git log --format=%s -n 1 -- src/a.txt | grep -x "chore(app): update files\|chore: update files"
    test -z "$(git status --porcelain -- src)"'
}
refused() {
  ! commit_run "$@" && grep -q "TLS connection to the Ollama server at .* failed" "$work/out"
}

first=1
for suite in "$@"; do
  echo "== $suite"
  base "$suite" || { failures=$((failures + 1)); continue; }
  echo "  $(in_root /bin/sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), $(in_root ldd --version | head -n 1), $(in_root git --version)"
  install -m 0755 "$asset" "$root/usr/local/bin/gh-korvel"
  cp "$work/trusted-ca.crt" "$root/usr/local/share/ca-certificates/korvel-check.crt"
  in_root update-ca-certificates >/dev/null 2>&1
  cp "$work/named-ca.crt" "$root/tmp/named-ca.crt"
  check "version: $(in_root gh-korvel version)" test "$(in_root gh-korvel version)" = "gh-korvel v$version"
  check "--help" sh -c "chroot '$root' /usr/local/bin/gh-korvel --help | grep -q '^AI-powered scoped git commits'"
  check "ldd: $(in_root ldd /usr/local/bin/gh-korvel | awk '{print $1}' | tr '\n' ' ')" \
    sh -c "! chroot '$root' ldd /usr/local/bin/gh-korvel | grep -q 'not found'"
  check "commit run over HTTP" commit_run "http://localhost:$http_port"
  check "commit run over HTTPS, CA in the system's store" commit_run "https://localhost:$trusted_port"
  check "commit run over HTTPS, CA named by SSL_CERT_FILE" commit_run "https://localhost:$named_port" SSL_CERT_FILE=/tmp/named-ca.crt
  check "HTTPS with the SSL_CERT_FILE CA refused without it" refused "https://localhost:$named_port"
  check "HTTPS with an unknown CA refused" refused "https://localhost:$unknown_port"
  check "HTTPS with an unknown CA refused beside SSL_CERT_FILE" refused "https://localhost:$unknown_port" SSL_CERT_FILE=/tmp/named-ca.crt
  if [ $first = 1 ]; then
    first=0
    # The package on a clean system of its own.
    rm -f "$root/usr/local/bin/gh-korvel"
    cp "$deb" "$root/tmp/"
    check "apt-get install ./$(basename "$deb")" in_root DEBIAN_FRONTEND=noninteractive /bin/sh -c \
      "apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends /tmp/$(basename "$deb")"
    for path in /usr/bin/gh-korvel /usr/share/man/man1/gh-korvel.1.gz /usr/share/bash-completion/completions/gh-korvel \
      /usr/share/zsh/vendor-completions/_gh-korvel /usr/share/fish/vendor_completions.d/gh-korvel.fish; do
      check "package holds $path" sh -c "chroot '$root' dpkg -L gh-korvel | grep -qx '$path'"
    done
    check "gh-korvel version from the package" sh -c "chroot '$root' gh-korvel version | grep -qx 'gh-korvel v$version'"
    check "man gh-korvel (after apt-get install man-db)" in_root DEBIAN_FRONTEND=noninteractive /bin/sh -c \
      "apt-get install -y -q --no-install-recommends man-db >/dev/null && man -P cat gh-korvel | grep -q 'GH_KORVEL_OLLAMA_HOST'"
    echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
  fi
done
echo "failures: $failures"
[ $failures -eq 0 ]
