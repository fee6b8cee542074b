#!/usr/bin/env bash
# Installs what building and testing vumo needs on a Debian machine: the i686 and x86_64
# mingw-w64 cross compilers (posix thread model) and binutils, CMake, Ninja, pkg-config, the
# GoogleTest sources, 32- and 64-bit wine, clang-format 14, python3, and curl, wrk and chromium
# for the demo's tests. Each step is skipped when what it installs is already there. Needs root.
set -euo pipefail

say() { printf 'setup: %s\n' "$*"; }

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v i686-w64-mingw32-gcc-posix >/dev/null || need+=(gcc-mingw-w64-i686-posix)
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
# objcopy splits the installed DLL's debug information off, dlltool makes vumo.lib.
command -v i686-w64-mingw32-objcopy >/dev/null || need+=(binutils-mingw-w64-i686)
command -v i686-w64-mingw32-dlltool >/dev/null || need+=(binutils-mingw-w64-i686)
command -v x86_64-w64-mingw32-gcc-posix >/dev/null || need+=(gcc-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-objcopy >/dev/null || need+=(binutils-mingw-w64-x86-64)
command -v x86_64-w64-mingw32-dlltool >/dev/null || need+=(binutils-mingw-w64-x86-64)
# The install test builds a program with pkg-config.
command -v pkg-config >/dev/null || need+=(pkgconf)
# The format check: one version of clang-format, since another may lay code out otherwise.
command -v clang-format-14 >/dev/null || need+=(clang-format-14)
# The benchmark chart and the hostile peers are python3 scripts.
command -v python3 >/dev/null || need+=(python3)
command -v wine >/dev/null || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
# 64-bit wine runs the x64 programs (and, in a prefix it made, the 32-bit ones as well).
dpkg -s wine64 >/dev/null 2>&1 || need+=(wine64)
# The HTTP parser is built from Debian's source package: apt-get source needs dpkg-dev.
command -v dpkg-source >/dev/null || need+=(dpkg-dev)
# The demo's test drives the service with curl and wrk from this machine.
command -v curl >/dev/null || need+=(curl)
command -v wrk >/dev/null || need+=(wrk)
# The demo's test loads a page with a module script in headless chromium.
command -v chromium >/dev/null || need+=(chromium)

if [ ${#need[@]} -eq 0 ]; then
  say "all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: installing ${need[*]} needs root" >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture (wine32 is an i386 package)"
  dpkg --add-architecture i386
fi
say "installing ${need[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
say "done"
