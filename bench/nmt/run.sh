#!/usr/bin/env bash
# Runtime benchmark on the base-size model (6+6 layers, d_model 512, int8):
# `zemo-nmt bench` with 1 and 32 sentences per call, beam 4, decoding
# length 32, inter 1 / intra 2 threads, as the reference figures were taken.
# Each run also measures the machine's limits with the same threads (the
# int8 kernel's peak on an ideal shape, a streaming read of 256 MiB) and
# prints where the decoder stands against them: its int8 multiply-add rate
# (whole decoder steps, and their GEMMs alone) as a share of the peak, and
# the rate at which a step reads its weights as a share of the streaming read.
#
#   bench/nmt/run.sh [--runs N] [--lines N] [--scratch DIR] [--bin DIR] [--compute-type T]
#
# The model is generated (deterministically, about 70 MB) into the scratch
# directory, outside the project, unless it is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
shared="${ZEMO_SHARED_DIR:-$here/../shared}"
runs=3
lines=500
scratch="${TMPDIR:-/tmp}/zemo-nmt-bench"
bin="$here/build/bin"
ct=int8
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --lines) lines="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --compute-type) ct="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

model="$scratch/base-bench"
want=75cb1e088ba47b81b4c5372a5237bd9bb77874f91569a3fe2b48d7516580740c
if [[ ! -f "$model/model.bin" ]] || [[ "$(sha256sum "$model/model.bin" | cut -c1-64)" != "$want" ]]; then
  mkdir -p "$scratch"
  # Debian's python3 has numpy (python3-numpy); another python3 first on PATH may not.
  /usr/bin/python3 "$shared/ct2/make_base_bench.py" "$model"
fi
input="$scratch/input-$lines.txt"
head -n "$lines" "$shared/ct2/bench_input.txt" > "$input"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-6s %-9s %8s %11s %14s %9s %10s %8s %8s %8s %8s\n' batch run load_s translate_s tokens_per_s rss_mib \
  gemm_share peak_int8 dec_int8 stream dec_read
roof=()
for batch in 1 32; do
  tps=() load=() rss=() share=() pk=() di=() dg=() sr=() dr=()
  for ((r = 1; r <= runs; ++r)); do
    out="$("$bin/zemo-nmt" bench --model "$model" --compute-type "$ct" --beam 4 --max-length 32 \
      --batch "$batch" --inter-threads 1 --intra-threads 2 --roofline < "$input")"
    get() { awk -v k="$1:" '$1 == k {print $2}' <<< "$out"; }
    printf '%-6s %-9s %8s %11s %14s %9s %10s %8s %8s %8s %8s\n' "$batch" "$r" "$(get load_s)" "$(get translate_s)" \
      "$(get generated_tokens_per_s)" "$(get peak_rss_mib)" "$(get gemm_share)" "$(get int8_peak_gmacs)" \
      "$(get decoder_gmacs)" "$(get stream_read_gbs)" "$(get decoder_weight_gbs)"
    tps+=("$(get generated_tokens_per_s)"); load+=("$(get load_s)"); rss+=("$(get peak_rss_mib)"); share+=("$(get gemm_share)")
    pk+=("$(get decoder_share_of_int8_peak)"); dg+=("$(awk -v a="$(get decoder_gemm_gmacs)" -v b="$(get int8_peak_gmacs)" 'BEGIN {printf "%.3f", a / b}')")
    dr+=("$(get decoder_share_of_stream_read)")
  done
  printf '%-6s %-9s %8s %11s %14s %9s %10s\n' "$batch" median "$(printf '%s\n' "${load[@]}" | median)" "" \
    "$(printf '%s\n' "${tps[@]}" | median)" "$(printf '%s\n' "${rss[@]}" | median)" "$(printf '%s\n' "${share[@]}" | median)"
  roof+=("$batch $(printf '%s\n' "${pk[@]}" | median) $(printf '%s\n' "${dg[@]}" | median) $(printf '%s\n' "${dr[@]}" | median)")
done
echo
echo "Roofline (medians; peak_int8 and dec_int8 in GMAC/s, stream and dec_read in GB/s):"
for line in "${roof[@]}"; do
  read -r b pk dg dr <<< "$line"
  if [[ $b == 32 ]]; then
    echo "  32 per call: decoder at $pk of the int8 peak (its GEMMs alone at $dg)"
  else
    echo "  1 per call:  decoder steps read their weights at $dr of the streaming read rate"
  fi
done
echo
echo "Reference library, measured side by side through a minimal C++ program (BENCH.md, last section):" \
     "int8 1 per call 142-173 tokens/s, 103 MiB; 32 per call 519-588 tokens/s, 429-474 MiB;" \
     "float32 70 and 220 tokens/s, 273 and 662 MiB, load 0.19 s. Compare ratios measured side by side" \
     "in one run, not absolute figures across machines."
