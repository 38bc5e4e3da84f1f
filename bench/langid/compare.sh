#!/usr/bin/env bash
# Scores zemo-langid, CLD2 (npm "cld") and CLD3 (npm "cld3-asm") on the same
# evaluation files in one run, and compares throughput with CLD2.
#   bench/langid/compare.sh [BUILD_DIR]      (default: build)
# The peers are installed into a scratch folder outside the project.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
peers=${ZEMO_LANGID_PEERS:-/tmp/zemo-langid-peers}
eval_dir=${ZEMO_LANGID_EVAL:-$root/../shared/langid/eval}
case "$peers" in "$root"/*) echo "peer folder must lie outside the project" >&2; exit 2;; esac
if [[ ! -d "$peers/node_modules/cld" || ! -d "$peers/node_modules/cld3-asm" ]]; then
  mkdir -p "$peers"
  (cd "$peers" && { [[ -f package.json ]] || npm init -y >/dev/null; } && npm install --no-audit --no-fund cld cld3-asm)
fi
NODE_PATH="$peers/node_modules" node "$here/compare.mjs" "$build/bin/zemo-langid" "$build/bin/zemo-langid-bench" "$eval_dir"
