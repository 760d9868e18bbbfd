#!/usr/bin/env bash
# Builds libcurl (Schannel, HTTP(S) only, static) and libsodium (static) for
# 64-bit Windows with MinGW-w64, from Debian's source packages (with Debian's
# patches applied), into <prefix>. Nothing prebuilt is fetched. A stamp per
# library keeps a second run from building again.
#   tests/windows/build-deps.sh <prefix>
set -euo pipefail
prefix=$1
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
host=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)
toolchain=$(cd "$here/../../cmake" && pwd)/mingw-w64-x86_64.cmake
jobs=2

fetch() { # fetch <source package> <folder>: the unpacked, patched source
  local work=$2
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get source --download-only -qq "$1" >/dev/null 2>&1)
  (cd "$work" && dpkg-source --no-check -x ./*.dsc tree >/dev/null 2>&1)
}

if [ ! -f "$prefix/.sodium-done" ]; then
  work=$prefix/src/libsodium
  fetch libsodium "$work"
  # The source package has no generated configure script: a small CMake
  # list of its own builds the portable C code instead.
  cmake -S "$here/libsodium" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DSODIUM_SOURCE_DIR="$work/tree" >/dev/null
  cmake --build "$work/build" -j$jobs >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  touch "$prefix/.sodium-done"
fi

if [ ! -f "$prefix/.curl-done" ]; then
  work=$prefix/src/curl
  fetch curl "$work"
  # Only the library, for HTTP and HTTPS, with the system's TLS (Schannel)
  # and no optional compression, HTTP/2, SSH, IDN or LDAP.
  cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
    >"$prefix/curl-configure.log"
  grep -E 'Enabled (features|protocols|SSL backends)' "$prefix/curl-configure.log" || true
  cmake --build "$work/build" -j$jobs -- libcurl >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  touch "$prefix/.curl-done"
fi
