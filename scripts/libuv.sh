#!/usr/bin/env bash
# Builds libuv 1.44.2 for the target from Debian's source package, for the HTTP benchmark's
# libuv server only (usage: libuv.sh DEPS): DEPS/libuv1-1.44.2/include holds its headers and
# DEPS/libuv-build/libuv_a.a the static library. Nothing of vumo links it.
#
# A tarball already in DEPS whose SHA-256 matches is used as it is; otherwise it is
# downloaded with `apt-get source`, which needs the source packages that
# scripts/http-parser.sh makes visible (run scripts/build.sh first) and root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

say() { printf 'libuv: %s\n' "$*"; }
die() { printf 'libuv: %s\n' "$*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: libuv.sh DEPS_FOLDER"
mkdir -p "$1"
deps=$(cd "$1" && pwd)
version=1.44.2
package="libuv1=$version-1+deb12u1"
tarball="libuv1_$version.orig.tar.gz"
sha256=d79b4b06ef04be85fb890bf39d55942cc64c2e15fd14eaa32dae5dce94485484
src="libuv1-$version"
build="$deps/libuv-build"
lib="$build/libuv_a.a"

checked() { [ -f "$deps/$tarball" ] && echo "$sha256  $deps/$tarball" | sha256sum -c --status; }

download() {
  [ "$(id -u)" -eq 0 ] || die "downloading $package needs root"
  # Read whole first: grep -q stopping early would fail the pipe.
  local offered
  offered=$(apt-cache showsrc libuv1 2>/dev/null || true)
  grep -qxF "Version: $version-1+deb12u1" <<<"$offered" \
    || die "apt offers no source of $package (run scripts/build.sh first, or apt-get update)"
  rm -f "$deps/$tarball"
  say "downloading $package"
  local log="$deps/libuv-download.log"
  if ! (cd "$deps" && apt-get source -qq --download-only "$package") >"$log" 2>&1; then
    cat "$log" >&2
    die "apt-get source --download-only $package failed (log: $log)"
  fi
  [ -f "$deps/$tarball" ] || die "apt-get source gave no $tarball"
  rm -f "$log"
}

if ! checked; then
  download
  if ! checked; then
    mv -f "$deps/$tarball" "$deps/$tarball.bad"
    die "$tarball has the wrong SHA-256 (kept as $tarball.bad); expected $sha256"
  fi
  rm -rf "${deps:?}/$src" "$build"
fi

if [ ! -f "$deps/$src/CMakeLists.txt" ]; then
  # Unpacked beside and moved in whole, so that an interrupted unpack is never taken as done.
  rm -rf "${deps:?}/$src.tmp"
  mkdir "$deps/$src.tmp"
  tar xzf "$deps/$tarball" -C "$deps/$src.tmp" || die "cannot unpack $tarball"
  [ -f "$deps/$src.tmp/$src/CMakeLists.txt" ] || die "$tarball holds no $src/CMakeLists.txt"
  mv "$deps/$src.tmp/$src" "$deps/$src"
  rm -rf "${deps:?}/$src.tmp"
  rm -rf "$build"
  say "unpacked $deps/$src"
fi

if [ ! -f "$lib" ]; then
  say "building $lib"
  cmake -S "$deps/$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-mingw.cmake" \
        -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF >"$build.log" 2>&1 \
    || { cat "$build.log" >&2; die "configuring libuv failed (log: $build.log)"; }
  ninja -C "$build" -j6 uv_a >>"$build.log" 2>&1 \
    || { tail -40 "$build.log" >&2; die "building libuv failed (log: $build.log)"; }
  [ -f "$lib" ] || die "the build made no $lib"
  rm -f "$build.log"
fi
