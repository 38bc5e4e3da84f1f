#!/usr/bin/env bash
# A picture of zemo-langid's web page in headless Chromium after typing a
# text into it (Debian's chromium package; puppeteer-core drives it and is
# installed into a scratch folder outside the project).
#   bench/langid/screenshot.sh [BUILD_DIR] [OUT.png] [TEXT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
out=${2:-/tmp/zemo-langid-page.png}
text=${3:-Der schnelle braune Fuchs springt über den faulen Hund, und die Katze schaut zu.}
peers=${ZEMO_SCREENSHOT_PEERS:-/tmp/zemo-screenshot-peers}
case "$peers" in "$root"/*) echo "peer folder must lie outside the project" >&2; exit 2;; esac
command -v chromium >/dev/null || { echo "needs Debian's chromium: apt-get install chromium" >&2; exit 2; }
if [[ ! -d "$peers/node_modules/puppeteer-core" ]]; then
  mkdir -p "$peers"
  (cd "$peers" && { [[ -f package.json ]] || npm init -y >/dev/null; } && npm install --no-audit --no-fund puppeteer-core)
fi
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
NODE_PATH="$peers/node_modules" node "$here/screenshot.mjs" "http://127.0.0.1:$port/" "$out" "$text"
echo "screenshot: $out"
