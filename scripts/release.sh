#!/usr/bin/env bash
# Writes the release files into dist/:
#   gh-korvel-linux-amd64       the gh extension asset: one file that needs only the C library
#   gh-korvel_VERSION_amd64.deb  the same program with its man page and completions
#   SHA256SUMS                   over both
# Run as root on Debian 12 (it installs what it needs), in any folder.
# libcurl is built here from Debian's own source package with HTTP and HTTPS
# over OpenSSL only: Debian's static archive needs GSSAPI, LDAP, libpsl and
# more, none of which ship static archives.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build-static}
jobs=${JOBS:-$(nproc)}
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS

# `apt-get source` reads deb-src lines: add one for the Debian mirror this machine already uses.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
has_src() {
  grep -qsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
if ! has_src; then
  mirror=$(grep -lsE "^Suites:.*\\b$codename\\b" /etc/apt/sources.list.d/*.sources | head -n 1 |
    xargs -r grep -h -m1 -oE '^URIs: *[^ ]+' | sed 's/^URIs: *//' || true)
  [ -n "$mirror" ] ||
    mirror=$(grep -hsE "^deb +(\\[[^]]*\\] +)?[^ ]+ +$codename( |$)" /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      head -n 1 | sed -E 's/^deb +(\[[^]]*\] +)?([^ ]+).*/\2/' || true)
  [ -n "$mirror" ] || { echo "no Debian mirror for $codename in /etc/apt/sources.list*" >&2; exit 1; }
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" "$codename" >/etc/apt/sources.list.d/gh-korvel-src.sources
  apt-get update -q
fi
bash scripts/deps.sh build release

# libcurl, once per source version: a second run reuses it.
mkdir -p "$build"
curl_version=$(apt-cache showsrc curl | sed -n 's/^Version: //p' | sort -V | tail -n 1)
curl_prefix="$build/curl-$curl_version"
if [ ! -f "$curl_prefix/lib/libcurl.a" ]; then
  rm -rf "$build/curl-src" && mkdir -p "$build/curl-src"
  (cd "$build/curl-src" && apt-get source -q "curl=$curl_version" >/dev/null 2>&1) ||
    (cd "$build/curl-src" && apt-get source "curl=$curl_version")
  src=$(find "$build/curl-src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  # Only what the program uses: HTTP and HTTPS over OpenSSL, the threaded
  # resolver (glibc's, so /etc/nsswitch.conf applies). No CA path is built
  # in: the program finds the system's bundle at run time.
  (cd "$src" && ./configure -q --prefix="$curl_prefix" --disable-shared --enable-static --with-pic \
    --with-openssl --enable-http --enable-threaded-resolver --enable-ipv6 \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-doh --disable-netrc --disable-alt-svc --disable-hsts \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libssh2 --without-libssh \
    --without-librtmp --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-libidn2 \
    --without-gssapi --without-libgsasl --without-ca-bundle --without-ca-path --without-ca-fallback >/dev/null)
  make -C "$src/lib" -s -j"$jobs" >/dev/null
  make -C "$src/lib" -s install >/dev/null
  make -C "$src/include" -s install >/dev/null
  rm -rf "$build/curl-src"
fi

# Library paths found by an earlier configure may be shared ones: find them afresh.
rm -f "$build/CMakeCache.txt"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_STATIC=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF \
  -DCURL_INCLUDE_DIR="$curl_prefix/include" -DCURL_LIBRARY="$curl_prefix/lib/libcurl.a" >/dev/null
cmake --build "$build" -j"$jobs"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
rm -rf dist && mkdir -p dist
strip -o dist/gh-korvel-linux-amd64 "$build/gh-korvel"
(cd "$build" && cpack -G DEB -B "$root/dist/cpack" >/dev/null)
mv "dist/cpack/gh-korvel_${version}_amd64.deb" dist/
rm -rf dist/cpack
(cd dist && sha256sum gh-korvel-linux-amd64 "gh-korvel_${version}_amd64.deb" >SHA256SUMS)

# What the asset still links dynamically: the C library and nothing else.
needed=$(objdump -p dist/gh-korvel-linux-amd64 | awk '/NEEDED/ {print $2}' | sort | tr '\n' ' ')
for lib in $needed; do
  case $lib in
    libc.so.* | libm.so.* | ld-linux-*) ;;
    *) echo "dist/gh-korvel-linux-amd64 still needs $lib (all: $needed)" >&2 && exit 1 ;;
  esac
done
ls -l dist
echo "needs: $needed"
echo "release: $((SECONDS - started)) s"
