# Sourced: the wine environment of a build. The prefix lives inside build/, so that runs do
# not depend on the user's home; the first start in a new prefix creates it.
export WINEDEBUG=-all
export WINEPREFIX="$1/build/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: creating the prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# Start the server and wine's own services now, with their output going nowhere: started by
# the first test program instead, they would inherit its output pipe and keep the test
# runner waiting for them.
wineserver -p 2>/dev/null || true  # already up: fine
wineboot >/dev/null 2>&1 </dev/null || true
