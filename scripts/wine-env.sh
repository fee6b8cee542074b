# Sourced: the wine environment of a build, `. wine-env.sh TOP [BUILD]` (BUILD defaults to
# TOP/build). The prefix lives inside the build folder, so that runs do not depend on the
# user's home; the first start in a new prefix creates it.
#
# With 64-bit wine installed, one prefix runs 32- and 64-bit programs alike, but only when it
# was made by 64-bit wine: a prefix made while only 32-bit wine was there runs no x64 program
# and stays so. Such a prefix (it has no syswow64 folder) is made anew.
export WINEDEBUG=-all
export WINEPREFIX="${2:-$1/build}/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts
wine64_installed() {
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1
}
if [ -f "$WINEPREFIX/system.reg" ] && wine64_installed \
   && [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
  echo "wine: $WINEPREFIX was made by 32-bit wine alone; making it anew"
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: creating the prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# Start the server and wine's own services now, with their output going nowhere: started by
# the first test program instead, they would inherit its output pipe and keep the test
# runner waiting for them.
wineserver -p 2>/dev/null || true  # already up: fine
wineboot >/dev/null 2>&1 </dev/null || true
