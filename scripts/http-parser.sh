#!/usr/bin/env bash
# Puts the sources of http-parser 2.9.4 into DEPS (usage: http-parser.sh DEPS), from Debian's
# source package: DEPS/http-parser-2.9.4/http_parser.{c,h}. The repository holds no copy;
# Debian has no Windows build, so cmake/http_parser.cmake compiles them for the target.
#
# A tarball already in DEPS whose SHA-256 matches is used as it is; otherwise it is
# downloaded with `apt-get source`, which needs source packages visible (a deb-src entry is
# added from the binary entries once) and root. A failed or mismatching download stops the
# build.
set -euo pipefail

say() { printf 'http-parser: %s\n' "$*"; }
die() { printf 'http-parser: %s\n' "$*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: http-parser.sh DEPS_FOLDER"
deps=$1
version=2.9.4
package="http-parser=$version-5"
tarball="http-parser_$version.orig.tar.gz"
sha256=467b9e30fd0979ee301065e70f637d525c28193449e1b13fbcb1b1fab3ad224f
src="http-parser-$version"

checked() { [ -f "$deps/$tarball" ] && echo "$sha256  $deps/$tarball" | sha256sum -c --status; }
unpacked() { [ -f "$deps/$src/http_parser.c" ] && [ -f "$deps/$src/http_parser.h" ]; }

# True when some apt source already offers source packages.
have_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    || grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}

# Source entries from the same mirrors as the binary ones, written once.
add_deb_src() {
  local from=/etc/apt/sources.list.d/debian.sources
  local to=/etc/apt/sources.list.d/debian-src.sources
  if [ -f "$from" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$from" >"$to.tmp"
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"${to%.sources}.list.tmp"
    to=${to%.sources}.list
  else
    die "no apt sources found to derive a deb-src entry from"
  fi
  mv "$to.tmp" "$to"
  say "added source packages: $to"
}

download() {
  [ "$(id -u)" -eq 0 ] || die "downloading $package needs root (apt sources, apt-get update)"
  command -v apt-get >/dev/null || die "apt-get not found: put $tarball into $deps by hand"
  local updated=0
  if ! have_deb_src; then
    add_deb_src
    apt-get update -qq || die "apt-get update failed"
    updated=1
  fi
  # The lists may predate the deb-src entry: refresh them once when the version is unknown.
  if [ $updated -eq 0 ] && ! apt-cache showsrc "http-parser" 2>/dev/null \
       | grep -qx "Version: $version-5"; then
    apt-get update -qq || die "apt-get update failed"
  fi
  rm -f "$deps/$tarball"
  say "downloading $package"
  if ! (cd "$deps" && apt-get source -qq --download-only "$package") >"$deps/download.log" 2>&1
  then
    cat "$deps/download.log" >&2
    die "apt-get source --download-only $package failed (log: $deps/download.log)"
  fi
  [ -f "$deps/$tarball" ] || die "apt-get source gave no $tarball"
  rm -f "$deps/download.log"
}

mkdir -p "$deps"
if ! checked; then
  download
  if ! checked; then
    mv -f "$deps/$tarball" "$deps/$tarball.bad"
    die "$tarball has the wrong SHA-256 (kept as $tarball.bad); expected $sha256"
  fi
  rm -rf "${deps:?}/$src"
fi

if ! unpacked; then
  # Unpacked beside and moved in whole, so that an interrupted unpack is never taken as done.
  rm -rf "${deps:?}/$src.tmp"
  mkdir "$deps/$src.tmp"
  tar xzf "$deps/$tarball" -C "$deps/$src.tmp" || die "cannot unpack $tarball"
  [ -f "$deps/$src.tmp/$src/http_parser.c" ] || die "$tarball holds no $src/http_parser.c"
  rm -rf "${deps:?}/$src"
  mv "$deps/$src.tmp/$src" "$deps/$src"
  rm -rf "${deps:?}/$src.tmp"
  say "unpacked $deps/$src"
fi
