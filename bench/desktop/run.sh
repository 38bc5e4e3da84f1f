#!/usr/bin/env bash
# The desktop client's speed and memory, on a private desktop:
#   bench/desktop/run.sh [N] [--idle SECONDS]
# 1. zemo-bench-desktop: translate → rendered against the inference client
#    alone (N requests), and the GUI thread's longest block while
#    translating, downloading and looking up.
# 2. Cold start of the window (5 runs, median), without a model load.
# 3. The real zemo, hidden in the tray, left alone: CPU over the idle
#    period (default 60 s) and resident memory (no worker started).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${ZEMO_BIN_DIR:-$here/build/bin}"
n=50
idle=60
while (($#)); do
  case "$1" in
    --idle) idle="$2"; shift 2 ;;
    *) n="$1"; shift ;;
  esac
done
export ZEMO_BENCH_N=$n ZEMO_BENCH_IDLE=$idle ZEMO_BENCH_BIN=$bin
exec "$here/tests/support/private-desktop" --tray -- bash -c '
  set -euo pipefail
  home=$(mktemp -d); export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
  "$ZEMO_BENCH_BIN/zemo-bench-desktop" "$ZEMO_BENCH_N"
  times=()
  for i in 1 2 3 4 5; do
    line=$(ZEMO_BENCH_T0=$(date +%s%N) "$ZEMO_BENCH_BIN/zemo-bench-desktop" --cold)
    times+=("$(echo "$line" | awk "{print \$(NF-1)}")")
  done
  printf "cold start to window shown, 5 runs: %s ms (median %s)\n" "${times[*]}" \
    "$(printf "%s\n" "${times[@]}" | sort -g | sed -n 3p)"
  "$ZEMO_BENCH_BIN/zemo" --background & pid=$!
  for i in $(seq 100); do [[ -e /proc/$pid/stat ]] && grep -q zemo /proc/$pid/comm && break; sleep 0.05; done
  sleep 3
  tick=$(getconf CLK_TCK)
  cpu() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
  a=$(cpu); t0=$(date +%s.%N)
  sleep "$ZEMO_BENCH_IDLE"
  b=$(cpu); t1=$(date +%s.%N)
  rss=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
  kids=$( (pgrep -P $pid || true) | wc -l)
  awk -v a="$a" -v b="$b" -v t0="$t0" -v t1="$t1" -v tick="$tick" -v rss="$rss" -v kids="$kids" "BEGIN {
    printf \"hidden client idle %.0f s: CPU %.3f %% of one core, resident memory %.1f MB, child processes %d\n\",
      t1 - t0, 100 * (b - a) / tick / (t1 - t0), rss / 1024, kids }"
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$home"
'
