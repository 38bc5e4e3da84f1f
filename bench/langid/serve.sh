#!/usr/bin/env bash
# Starts zemo-langid --serve on a free port and measures it from a local
# client: median /detect latency for 200-character texts, and requests per
# second over 8 connections.
#   bench/langid/serve.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]   (default: build 5 8)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
log=$(mktemp)
"$build/bin/zemo-langid" --serve --port 0 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do
  grep -q 'serving http' "$log" && break
  sleep 0.1
done
port=$(sed -n 's/.*serving http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$log")
[[ -n "$port" ]] || { cat "$log" >&2; exit 1; }
echo "server: $(nproc) cores, port $port"
"$build/bin/zemo-langid-serve-bench" "$port" "${2:-5}" "${3:-8}"
