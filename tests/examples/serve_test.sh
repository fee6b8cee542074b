#!/usr/bin/env bash
# Drives `demo serve` (under wine) from this machine with curl, and with wrk when it is
# installed: status codes, bodies, 404s, refused paths, 405, HEAD, a malformed request,
# keep-alive, the idle timeout, IPv6, then a clean end on SIGINT with a summary.
# Usage: serve_test.sh BUILD_DIR; WINE names the loader to start it with (default wine).
set -uo pipefail
build=$(cd "$1" && pwd)
site="$build/site"
work=$(mktemp -d)
failures=0
server=

say() { printf 'serve_test: %s\n' "$*"; }
check() { # check WHAT COMMAND...: runs the command, counts a failure when it fails
  local what=$1
  shift
  if "$@"; then say "ok    $what"; else say "FAIL  $what"; failures=$((failures + 1)); fi
}
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

command -v curl >/dev/null || { say "curl is missing (scripts/setup.sh installs it)"; exit 1; }
export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"

# The server writes its address first; a fifo lets us wait for that line, with a limit.
mkfifo "$work/out"
"${WINE:-wine}" "$build/demo.exe" serve --port 0 --idle 1000 >"$work/out" 2>"$work/err" &
server=$!
exec 3<"$work/out"
port=
if IFS= read -r -t 60 line <&3; then
  echo "$line"
  port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$line")
fi
cat <&3 >"$work/log" &
[ -n "$port" ] || { say "the server did not start"; cat "$work/err"; exit 1; }
base="http://127.0.0.1:$port"

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
body_is() { # body_is URL FILE
  curl -s --max-time 10 -o "$work/body" "$1" && cmp -s "$work/body" "$2"
}
is() { [ "$1" = "$2" ] || { say "      got '$1', wanted '$2'"; return 1; }; }

check "GET / is index.html" body_is "$base/" "$site/index.html"
check "GET /about.txt" body_is "$base/about.txt" "$site/about.txt"
check "GET /docs/ is docs/index.html" body_is "$base/docs/" "$site/docs/index.html"
check "GET /style.css is text/css" \
  is "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$base/style.css")" "200 text/css"
check "404 for a missing file" is "$(status "$base/missing.html")" 404
check "404 body" is "$(curl -s "$base/nothing/here.txt")" "404 Not Found"
for path in /../CMakeLists.txt /docs/../../x /%2e%2e/x '/a%5cb' /C:/windows/win.ini \
            //etc/passwd /NUL /index.html%00; do
  check "400 for $path" is "$(status --path-as-is "$base$path")" 400
done
check "405 for DELETE, with Allow" \
  is "$(curl -s -o /dev/null -D - -X DELETE "$base/index.html" | tr -d '\r' |
        sed -n 's/^Allow: //p;1s/^HTTP[^ ]* \([0-9]*\).*/\1/p' | paste -sd' ')" "405 GET, HEAD"
check "HEAD: a length, no body" \
  is "$(curl -s -I "$base/about.txt" -w '%{size_download}' | tr -d '\r' |
        sed -n 's/^Content-Length: //p;$p' | paste -sd' ')" "$(stat -c %s "$site/about.txt") 0"
# Two transfers in one curl run share the connection: the second makes no new one.
check "keep-alive: the second request reuses the connection" \
  is "$(curl -s -o /dev/null -o /dev/null -w '%{num_connects}' "$base/" "$base/about.txt")" "10"
check "HTTP/1.0 keep-alive on request: the connection is kept" \
  is "$(curl -s -0 -H 'Connection: keep-alive' -o /dev/null -o /dev/null -w '%{num_connects}' \
        "$base/" "$base/about.txt")" "10"
malformed() {
  exec 4<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'NOT HTTP AT ALL\r\n\r\n' >&4
  timeout 10 cat <&4 >"$work/bad"
  local r=$?
  exec 4<&-
  [ $r -eq 0 ] && head -1 "$work/bad" | grep -q '^HTTP/1.1 400 '
}
check "a malformed request gets 400 and the connection closes" malformed
idle() { # an idle connection is closed by the server within its 1 s timeout
  exec 4<>"/dev/tcp/127.0.0.1/$port" || return 1
  timeout 10 cat <&4 >/dev/null
  local r=$?
  exec 4<&-
  [ $r -eq 0 ]
}
check "an idle connection is closed by the server" idle
if curl -s -g -o /dev/null --max-time 5 "http://[::1]:$port/"; then # when it listens there
  check "IPv6: GET / on [::1]" body_is "http://[::1]:$port/" "$site/index.html"
fi

if command -v wrk >/dev/null; then
  wrk -t2 -c16 -d3s --latency "$base/index.html" >"$work/wrk" 2>&1
  cat "$work/wrk"
  check "wrk: requests answered" grep -q 'Requests/sec' "$work/wrk"
  check "wrk: no errors and no non-2xx" bash -c "! grep -qE 'Socket errors|Non-2xx' '$work/wrk'"
  check "after wrk, GET / still right" body_is "$base/" "$site/index.html"
else
  say "wrk is not installed: load part skipped"
fi

# SIGINT ends it cleanly, with a summary. (Under wine SIGTERM ends the process at once.)
kill -INT "$server"
timeout 30 tail --pid="$server" -f /dev/null
wait "$server"
rc=$?
server=
wait
cat "$work/log"
check "SIGINT: exit status 0" is "$rc" 0
check "SIGINT: a summary" grep -q '^server: [0-9]* connections' "$work/log"
[ -s "$work/err" ] && { say "server's error output:"; cat "$work/err"; }

if [ $failures -ne 0 ]; then say "$failures checks failed"; exit 1; fi
say "all checks passed"
