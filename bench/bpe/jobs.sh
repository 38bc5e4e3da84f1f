#!/usr/bin/env bash
# zemo-bpe on a large file with one worker and with several, side by side:
# wall time of each, in turns, the speed-up, and a byte comparison.
#   bench/bpe/jobs.sh [BUILD_DIR] [JOBS] [ROUNDS]   (default: build 8 5)
# The corpus (100 MB by default, ZEMO_BPE_MEGABYTES) and its codes are made
# once by make_corpus.py in ${ZEMO_BPE_BENCH:-/tmp/zemo-bpe-bench}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
jobs=${2:-8}
rounds=${3:-5}
data=${ZEMO_BPE_BENCH:-/tmp/zemo-bpe-bench}
megabytes=${ZEMO_BPE_MEGABYTES:-100}
case "$data" in "$root"/*) echo "the bench folder must lie outside the project" >&2; exit 2;; esac
tool=$build/bin/zemo-bpe
if [[ ! -f "$data/corpus.txt" || ! -f "$data/codes.txt" ]]; then
  python3 "$here/make_corpus.py" "$data" --megabytes "$megabytes"
fi
size=$(stat -c %s "$data/corpus.txt")
echo "corpus: $((size / 1000000)) MB, $(wc -l <"$data/corpus.txt") lines; codes: $(($(wc -l <"$data/codes.txt") - 1)) merges"

seconds() {  # wall seconds of one run, its output in $data/out-$1.txt
  local t0 t1
  # Not timed: the file system freeing the previous output on the rename.
  rm -f "$data/out-$1.txt"
  t0=$(date +%s.%N)
  "$tool" --codes "$data/codes.txt" --input "$data/corpus.txt" --output "$data/out-$1.txt" --jobs "$1"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

seconds 1 >/dev/null  # warm-up: the corpus into the page cache
one=() many=() ratios=()
for ((r = 0; r < rounds; r++)); do
  a=$(seconds 1)
  b=$(seconds "$jobs")
  one+=("$a") many+=("$b") ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f\n", a / b}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf 'jobs 1:  median %.3f s  (%s)\n' "$(median "${one[@]}")" "${one[*]}"
printf 'jobs %s:  median %.3f s  (%s)\n' "$jobs" "$(median "${many[@]}")" "${many[*]}"
printf 'speed-up, pair by pair: median %.2f x  (min %.2f, max %.2f)\n' "$(median "${ratios[@]}")" \
  "$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)" "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)"
awk -v s="$size" -v t="$(median "${one[@]}")" -v u="$(median "${many[@]}")" -v j="$jobs" \
  'BEGIN {printf "throughput: %.1f MB/s with one worker, %.1f MB/s with %d\n", s / 1e6 / t, s / 1e6 / u, j}'
if cmp -s "$data/out-1.txt" "$data/out-$jobs.txt"; then
  echo "outputs: byte for byte the same"
else
  echo "outputs DIFFER" >&2
  exit 1
fi
