#!/usr/bin/env bash
# Drives `demo serve` (under wine) from this machine with curl, wrk (when installed) and
# headless chromium (when installed), over three servers:
#   A  the default root, examples/site of the source tree: bodies, errors, refused paths,
#      keep-alive, the idle timeout, IPv6, wrk, a browser loading a module script; it ends
#      on SIGTERM passed on by scripts/demo.sh;
#   B  a made folder with --list, --log, a short stall time and a shorter idle time: long
#      headers, names with spaces, '%', '+' and non-ASCII characters, a 20 MiB file streamed
#      whole and in ranges, folders, types, caching, protocol details, pipelining, clients
#      that never read, the access log; it ends on SIGINT;
#   C  --bind 127.0.0.1 with --limit 300: a burst of connects, the limit's 503, the memory
#      of idle connections.
# Usage: serve_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)
site="$top/examples/site"
work=$(mktemp -d)
failures=0
servers=()

say() { printf 'serve_test: %s\n' "$*"; }
check() { # check WHAT COMMAND...: runs the command, counts a failure when it fails
  local what=$1
  shift
  if "$@"; then say "ok    $what"; else say "FAIL  $what"; failures=$((failures + 1)); fi
}
cleanup() {
  for p in "${servers[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

command -v curl >/dev/null || { say "curl is missing (scripts/setup.sh installs it)"; exit 1; }
export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"

# start NAME COMMAND...: starts a server whose first line gives its address; sets $port.
# A fifo lets us wait for that line, with a limit; the rest goes to $work/NAME.log.
start() {
  local name=$1 line
  shift
  mkfifo "$work/$name.out"
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  servers+=($!)
  eval "pid_$name=$!"
  exec {fd}<"$work/$name.out"
  port=
  if IFS= read -r -t 120 line <&$fd; then
    echo "$line"
    port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$line")
  fi
  cat <&$fd >"$work/$name.log" &
  exec {fd}<&-
  [ -n "$port" ] || { say "server $name did not start"; cat "$work/$name.err"; exit 1; }
}
# stop NAME SIGNAL: ends a server with the signal and waits for it; sets $rc.
stop() {
  local pid
  eval "pid=\$pid_$1"
  kill -"$2" "$pid"
  timeout 60 tail --pid="$pid" -f /dev/null
  wait "$pid"
  rc=$?
}

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
body_is() { # body_is URL FILE [CURL OPTIONS]
  local url=$1 file=$2
  shift 2
  curl -s --max-time 60 -o "$work/body" "$@" "$url" && cmp -s "$work/body" "$file"
}
is() { [ "$1" = "$2" ] || { say "      got '$1', wanted '$2'"; return 1; }; }
header() { # header NAME CURL ARGS...: the value of a response header
  local name=$1
  shift
  curl -s -o /dev/null -D - --max-time 10 "$@" | tr -d '\r' | sed -n "s/^$name: //Ip" | head -1
}
raw() { # raw PORT BYTES: sends the bytes (printf escapes) on a new connection, prints the answer
  exec 4<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf "$2" >&4
  timeout 10 cat <&4
  exec 4<&-
}
first_line() { raw "$@" | head -1 | tr -d '\r'; }

# ---- A: the default root -------------------------------------------------------------------
# Through scripts/demo.sh without its build step, as a user runs it; the script passes
# SIGTERM on to the service.
DEMO_BUILD=0 start A bash "$top/scripts/demo.sh" --arch "${ARCH:-i686}" serve --port 0 --idle 1000
base="http://127.0.0.1:$port"
portA=$port
wineA=$(pgrep -P "$pid_A")

check "GET / is the source tree's index.html" body_is "$base/" "$site/index.html"
check "GET /about.txt" body_is "$base/about.txt" "$site/about.txt"
check "GET /docs/ is docs/index.html" body_is "$base/docs/" "$site/docs/index.html"
check "GET /style.css is text/css" \
  is "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$base/style.css")" \
  "200 text/css; charset=utf-8"
check "404 for a missing file" is "$(status "$base/missing.html")" 404
check "404 body" is "$(curl -s "$base/nothing/here.txt")" "404 Not Found"
for path in /../CMakeLists.txt /docs/../../x /%2e%2e/x '/a%5cb' /C:/windows/win.ini \
            //etc/passwd /NUL /index.html%00 /index.html. '/index.html%20' /docs./ \
            '/index.html::$DATA' '/index.html:stream' /COM1.txt '/lpt%c2%b9' '/nul%20.txt' \
            '/%c0%ae%c0%ae/x' '/%e0%80%ae/x' '/%ed%a0%80' /INDEX~1.HTM /PROGRA~1/x '/a%2' \
            '/%ff'; do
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
  raw "$portA" 'NOT HTTP AT ALL\r\n\r\n' >"$work/bad" && head -1 "$work/bad" | grep -q '^HTTP/1.1 400 '
}
check "a malformed request gets 400 and the connection closes" malformed
idle() { # an idle connection is closed by the server within its 1 s timeout
  exec 4<>"/dev/tcp/127.0.0.1/$portA" || return 1
  timeout 10 cat <&4 >/dev/null
  local r=$?
  exec 4<&-
  [ $r -eq 0 ]
}
check "an idle connection is closed by the server" idle
if curl -s -g -o /dev/null --max-time 5 "http://[::1]:$portA/"; then # when it listens there
  check "IPv6: GET / on [::1]" body_is "http://[::1]:$portA/" "$site/index.html"
fi
check "a folder without its slash: 301 to the slash form" \
  is "$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$base/docs")" "301 $base/docs/"
check "a module script is served as JavaScript" \
  is "$(curl -s -o /dev/null -w '%{content_type}' "$base/app.mjs")" "text/javascript; charset=utf-8"

if command -v chromium >/dev/null; then
  # A fresh profile, nothing fetched but the page; the sandbox needs a user other than root.
  browse=(chromium --headless --disable-gpu --no-first-run --disable-background-networking
          --disable-component-update --disable-sync --user-data-dir="$work/chromium")
  [ "$(id -u)" -eq 0 ] && browse+=(--no-sandbox)
  timeout 120 "${browse[@]}" --dump-dom "$base/" >"$work/dom" 2>"$work/chromium.err"
  check "chromium: the page's module script ran" grep -q 'data-loaded="yes"' "$work/dom"
else
  say "chromium is not installed: browser part skipped"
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

# ---- B: a made folder ------------------------------------------------------------------------
root="$work/root"
mkdir -p "$root/empty" "$root/list/sub"
printf 'spaces\n' >"$root/a b.txt"
printf 'percent\n' >"$root/100%.txt"
printf 'plus\n' >"$root/c+d.txt"
printf 'utf-8\n' >"$root/naïve €.txt"
printf '<p>upper</p>\n' >"$root/UP.HTML"
printf 'x\n' >"$root/x.mjs"
printf 'x\n' >"$root/f.wasm"
printf 'x\n' >"$root/f.woff2"
printf 'x\n' >"$root/noext"
printf 'listed\n' >"$root/list/a&b'c.txt"
head -c $((20 << 20)) /dev/urandom >"$root/big.bin"
start B "${WINE:-wine}" "$build/demo.exe" serve --port 0 --root "Z:$root" --list --log "Z:$work/access.log" \
  --stall 2000 --idle 1000
base="http://127.0.0.1:$port"
portB=$port

# A client that asks for the large file and never reads: its connection is not idle while
# its answer waits on the socket, and is closed once its output has made no progress for the
# stall time; the summary counts it.
exec 5<>"/dev/tcp/127.0.0.1/$portB"
printf 'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n' >&5

long() { head -c "$1" /dev/zero | tr '\0' a; }
check "a 600-byte cookie" is "$(status -H "Cookie: c=$(long 600)" "$base/a%20b.txt")" 200
check "an 8000-byte header value" is "$(status -H "X-Long: $(long 8000)" "$base/a%20b.txt")" 200
check "a 100-byte header name" is "$(status -H "X-$(long 100): v" "$base/a%20b.txt")" 200
check "431 for a 9000-byte header line" \
  is "$(status -H "X-Long: $(long 9000)" "$base/a%20b.txt")" 431
many=()
for i in $(seq 1 20); do many+=(-H "X-Many-$i: $(long 4000)"); done
check "431 for a 80 KiB head" is "$(status "${many[@]}" "$base/a%20b.txt")" 431
check "414 for a 9000-byte target" is "$(status "$base/$(long 9000)")" 414
check "413 for a 5000-byte body" is "$(status --data-binary "$(long 5000)" "$base/noext")" 413

check "a name with a space" body_is "$base/a%20b.txt" "$root/a b.txt"
check "a name with '%'" body_is "$base/100%25.txt" "$root/100%.txt"
check "a name with '+'" body_is "$base/c+d.txt" "$root/c+d.txt"
check "a non-ASCII name in UTF-8" body_is "$base/na%C3%AFve%20%E2%82%AC.txt" "$root/naïve €.txt"

check "a 20 MiB file, streamed whole" body_is "$base/big.bin" "$root/big.bin"
check "its length" is "$(header Content-Length -I "$base/big.bin")" $((20 << 20))
tail -c +$((12345678 + 1)) "$root/big.bin" | head -c 3000000 >"$work/slice"
check "a range in its middle: 206" body_is "$base/big.bin" "$work/slice" \
  -H "Range: bytes=12345678-$((12345678 + 3000000 - 1))"
check "its Content-Range" \
  is "$(header Content-Range -H 'Range: bytes=12345678-15345677' "$base/big.bin")" \
  "bytes 12345678-15345677/$((20 << 20))"
tail -c 100 "$root/big.bin" >"$work/tail"
check "the last 100 bytes" body_is "$base/big.bin" "$work/tail" -H 'Range: bytes=-100'
check "416 for a range past the end" \
  is "$(status -H 'Range: bytes=30000000-' "$base/big.bin") $(header Content-Range \
        -H 'Range: bytes=30000000-' "$base/big.bin")" "416 bytes */$((20 << 20))"
check "two ranges: the whole file" is "$(status -H 'Range: bytes=0-1,5-6' "$base/noext")" 200

check "a folder without index.html is listed with --list" \
  is "$(curl -s "$base/list/" | grep -c -e 'href="a%26b%27c.txt">a&amp;b&#39;c.txt<' \
        -e 'href="sub/">sub/<')" 2
check "a folder without its slash: 301, the query kept" \
  is "$(header Location "$base/list?x=1")" "/list/?x=1"

for row in "UP.HTML text/html; charset=utf-8" "x.mjs text/javascript; charset=utf-8" \
           "f.wasm application/wasm" "f.woff2 font/woff2" "noext application/octet-stream"; do
  check "type of ${row%% *}" \
    is "$(curl -s -o /dev/null -w '%{content_type}' "$base/${row%% *}")" "${row#* }"
done

# Files answered whole stay open between requests: the server's process holds the file
# (its descriptor shows in /proc) while it is asked for, a change of any kind is served at
# once, a file deleted is 404 at once, and a file no longer asked for is closed within
# seconds.
holds() { ls -l "/proc/$pid_B/fd" 2>/dev/null | grep -q -- "-> $root/$1"; }
released() { # released FILE: the server closes it within 10 s
  local i
  for i in $(seq 1 50); do holds "$1" || return 0; sleep 0.2; done
  return 1
}
printf 'one\n' >"$root/kept.txt"
check "a file answered whole" body_is "$base/kept.txt" "$root/kept.txt"
check "stays open after its answer" holds kept.txt
printf 'two\n' >"$root/kept.txt"
check "rewritten in place, the same size: the new content" body_is "$base/kept.txt" "$root/kept.txt"
printf 'six\n' >"$root/kept.tmp"
mv "$root/kept.tmp" "$root/kept.txt"
check "replaced by a rename, the same size: the new content" \
  body_is "$base/kept.txt" "$root/kept.txt"
printf 'ten\n' >"$root/kept.tmp"
touch -r "$root/kept.txt" "$root/kept.tmp"
mv "$root/kept.tmp" "$root/kept.txt"
same_times() { # a copy with the size and times of the file it replaced: seen within 3 s
  local i
  for i in $(seq 1 15); do
    [ "$(curl -s --max-time 10 "$base/kept.txt")" = ten ] && return 0
    sleep 0.2
  done
  return 1
}
check "replaced by a copy with its size and times: the new content within 3 s" same_times
rm "$root/kept.txt"
check "deleted: 404 at once" is "$(status "$base/kept.txt")" 404
check "deleted: no longer held" released kept.txt
printf 'idle\n' >"$root/idle.txt"
curl -s -o /dev/null "$base/idle.txt"
check "a file no longer asked for is closed within 10 s" released idle.txt
head -c 65536 /dev/urandom >"$root/64k.bin"
tail -c +1001 "$root/64k.bin" | head -c 5000 >"$work/64k.slice"
check "a range of a file answered whole" \
  body_is "$base/64k.bin" "$work/64k.slice" -H 'Range: bytes=1000-5999'
# Many requests at once for the same open file, read by several threads: every body whole.
many_readers() {
  local bad
  bad=$(seq 1 160 | xargs -P 16 -I{} sh -c \
    'curl -s --max-time 30 "$0" | cmp -s - "$1" || echo bad' "$base/64k.bin" "$root/64k.bin" |
    grep -c bad)
  is "$bad" 0
}
check "160 requests for one file, 16 at a time: every body right" many_readers
# More files than the table keeps open: each is served, and at most 256 stay open.
mkdir -p "$root/many"
for i in $(seq 1 300); do printf 'file %d\n' "$i" >"$root/many/f$i.txt"; done
for i in $(seq 1 300); do cat "$root/many/f$i.txt"; done >"$work/many"
many_files() { curl -s --max-time 60 "$base/many/f[1-300].txt" | cmp -s - "$work/many"; }
check "300 files in a row on one connection: every body right" many_files
held=$(ls -l "/proc/$pid_B/fd" 2>/dev/null | grep -c -- "-> $root/many/")
check "of them, at most 256 held open ($held)" test "$held" -ge 1 -a "$held" -le 256

etag=$(header ETag "$base/noext")
modified=$(header Last-Modified "$base/noext")
check "an ETag and Last-Modified" test -n "$etag" -a -n "$modified"
check "If-None-Match with the tag: 304" is "$(status -H "If-None-Match: $etag" "$base/noext")" 304
check "If-None-Match with another tag: 200" \
  is "$(status -H 'If-None-Match: "other"' "$base/noext")" 200
check "If-Modified-Since the modification: 304" \
  is "$(status -H "If-Modified-Since: $modified" "$base/noext")" 304
check "If-Modified-Since long ago: 200" \
  is "$(status -H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT' "$base/noext")" 200
check "Accept-Ranges" is "$(header Accept-Ranges "$base/noext")" bytes
check "a Date on a 404" test -n "$(header Date "$base/missing")"

check "HTTP/1.1 without Host: 400" \
  is "$(first_line "$portB" 'GET /noext HTTP/1.1\r\n\r\n')" "HTTP/1.1 400 Bad Request"
check "two Hosts: 400" \
  is "$(first_line "$portB" 'GET /noext HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n')" \
  "HTTP/1.1 400 Bad Request"
check "HTTP/2.0: 505" \
  is "$(first_line "$portB" 'GET /noext HTTP/2.0\r\nHost: a\r\n\r\n')" \
  "HTTP/1.1 505 HTTP Version Not Supported"
check "an HTTP/0.9 line: 400, not an HTTP/1.1 answer" \
  is "$(first_line "$portB" 'GET /noext\r\n\r\n')" "HTTP/1.1 400 Bad Request"
check "an absolute-form target" \
  is "$(first_line "$portB" 'GET http://x/noext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')" \
  "HTTP/1.1 200 OK"
check "empty lines before a request are ignored" \
  is "$(first_line "$portB" '\r\n\r\nGET /noext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')" \
  "HTTP/1.1 200 OK"
expect_continue() { # the interim answer comes before the body is sent
  exec 4<>"/dev/tcp/127.0.0.1/$portB" || return 1
  printf 'POST /noext HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n' >&4
  printf 'Connection: close\r\n\r\n' >&4
  local line rest
  IFS= read -r -t 10 line <&4
  printf 'hello' >&4
  rest=$(timeout 10 cat <&4 | tr -d '\r' | grep '^HTTP/')
  exec 4<&-
  is "${line%$'\r'} / $rest" "HTTP/1.1 100 Continue / HTTP/1.1 405 Method Not Allowed"
}
check "Expect: 100-continue gets 100 Continue at once" expect_continue

# 40 requests pipelined on one connection, the last asking for the close: reading pauses
# while 16 wait for their answers, and all 40 are answered.
pipelined() {
  exec 4<>"/dev/tcp/127.0.0.1/$portB" || return 1
  for k in $(seq 1 39); do printf 'GET /noext HTTP/1.1\r\nHost: x\r\n\r\n'; done >&4
  printf 'GET /noext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&4
  local n
  n=$(timeout 20 cat <&4 | grep -c '^HTTP/1.1 200 ')
  exec 4<&-
  is "$n" 40
}
check "40 pipelined requests: all answered" pipelined

# Four clients that pipeline 64 GETs of the large file each and never read: the server's
# memory stays within 64 MiB of what it was, another client is served meanwhile, and the
# stall timeout closes them (counted at the end).
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; } # KiB of process $1
before=$(rss "$pid_B")
attackers=()
for i in 1 2 3 4; do
  exec {a}<>"/dev/tcp/127.0.0.1/$portB"
  attackers+=("$a")
  for k in $(seq 1 64); do printf 'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n'; done >&"$a"
done
served=0
for k in $(seq 1 10); do [ "$(status "$base/noext")" = 200 ] && served=$((served + 1)); done
check "another client is served while four never read" is "$served" 10
after=$(rss "$pid_B")
check "the server's memory grew by at most 64 MiB ($(((after - before) / 1024)) MiB)" \
  test $((after - before)) -le $((64 << 10))

# ---- C: one address, 300 connections at most --------------------------------------------
start C "${WINE:-wine}" "$build/demo.exe" serve --port 0 --bind 127.0.0.1 --limit 300 --idle 30000
portC=$port
if curl -s -g -o /dev/null --max-time 5 "http://[::1]:$portA/"; then
  check "--bind 127.0.0.1: nothing on [::1]" \
    is "$(curl -s -g -o /dev/null -w '%{http_code}' --max-time 5 "http://[::1]:$portC/")" 000
fi
# 100 keep-alive connections after one request each, then a burst of 300 connects made at
# once, before any request: the listen backlog holds them while the service accepts, and the
# first 200 are served, the other 100 get 503 and the close. Idle connections cost the
# server little memory each (a connection's buffers are small until a request needs more):
# the 200 of the burst are measured, once the first 100 have taken the server's memory past
# the first steps its heap grows by.
trap '' PIPE # a request written to a refused connection may meet its close
idlers=()
statuses() { # statuses FD...: how many of each status code the connections read
  local s line
  for s in "$@"; do
    IFS= read -r -t 10 line <&"$s" || line=none
    line=${line#HTTP/1.1 }
    printf '%s\n' "${line%% *}"
  done | sort | uniq -c | awk '{printf "%s%s:%s", (NR > 1 ? " " : ""), $2, $1}'
}
for i in $(seq 1 100); do
  exec {s}<>"/dev/tcp/127.0.0.1/$portC"
  idlers+=("$s")
  printf 'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n' >&"$s"
done
check "100 keep-alive connections, one request each: all answered" \
  is "$(statuses "${idlers[@]}")" "200:100"
before=$(rss "$pid_C")
for i in $(seq 1 300); do
  exec {s}<>"/dev/tcp/127.0.0.1/$portC"
  idlers+=("$s")
done
for s in "${idlers[@]:100}"; do printf 'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n' >&"$s"; done
check "a burst of 300 connects with 100 open and --limit 300: 200 answered, 100 get 503" \
  is "$(statuses "${idlers[@]:100}")" "200:200 503:100"
per=$((($(rss "$pid_C") - before) / 200))
check "an idle connection costs the server at most 48 KiB ($per KiB)" test "$per" -le 48
trap - PIPE
for s in "${idlers[@]}"; do exec {s}<&-; done
stop C INT

# ---- ends -----------------------------------------------------------------------------------
# SIGTERM to scripts/demo.sh ends the service with its summary, leaves nothing behind, and
# leaves the other programs under wine alone.
stop A TERM
cat "$work/A.log"
check "SIGTERM through demo.sh: exit status 0" is "$rc" 0
check "SIGTERM through demo.sh: a summary" grep -q '^server: [0-9]* connections' "$work/A.log"
check "SIGTERM through demo.sh: its wine process has ended" bash -c "! kill -0 $wineA 2>/dev/null"
check "demo.sh's end left the other server running" body_is "$base/noext" "$root/noext"

# The server closes the five that never read: their sockets here then wait for our close
# (polled, for at most 60 s: the stall timeout shows nowhere else before the summary).
for _ in $(seq 1 300); do
  [ "$(ss -Htn state close-wait "( dport = :$portB )" | wc -l)" -ge 5 ] && break
  sleep 0.2
done
exec 5<&- # the clients that never read
for a in "${attackers[@]}"; do exec {a}<&-; done
stop B INT
wait
cat "$work/B.log"
check "SIGINT: exit status 0" is "$rc" 0
check "SIGINT: a summary" grep -q '^server: [0-9]* connections' "$work/B.log"
check "the five readers that never read were closed by the stall timeout" \
  grep -qE 'sent, ([5-9]|[1-9][0-9]+) stalled' "$work/B.log"
check "the access log has a line per request in the common log format" \
  grep -qE '^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} \+0000\] "GET /a%20b\.txt HTTP/1\.1" 200 7$' \
  "$work/access.log"
for s in A B C; do
  [ -s "$work/$s.err" ] && { say "server $s's error output:"; cat "$work/$s.err"; }
done

if [ $failures -ne 0 ]; then say "$failures checks failed"; exit 1; fi
say "all checks passed"
