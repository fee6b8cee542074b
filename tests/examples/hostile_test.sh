#!/usr/bin/env bash
# scripts/hostile.sh in a short form for the suite: two attackers that pipeline GETs of 1 MiB
# and never read, for 5 s, beside a client that must get every answer; 50 clients that send
# one request and never read, against a 2 s write-stall time; 500 idle keep-alive connections.
# It checks results (bounded memory that comes back, every answer, every close, every
# connection served), not speed: the memory per idle connection is reported, not judged.
# Every server it starts is ended by its process id; the wine server is the suite's.
# Usage: hostile_test.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$top/scripts/hostile.sh" --no-build --build "$1" --prefix "${WINEPREFIX:?}" \
  --attackers 2 --duration 5 --clients 50 --stall 2000 --within 12 --connections 500 \
  --max-per-conn 0
