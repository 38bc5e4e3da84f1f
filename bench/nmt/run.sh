#!/usr/bin/env bash
# Runtime benchmark on the base-size model (6+6 layers, d_model 512, int8):
# `zemo-nmt bench` with 1 and 32 sentences per call, beam 4, decoding
# length 32, inter 1 / intra 2 threads, as the reference figures were taken.
# Each run also measures the machine's limits with the same threads (the
# int8 kernel's peak on an ideal shape, a streaming read of 256 MiB) and
# prints where the decoder stands against them: its int8 multiply-add rate
# (whole decoder steps, and their GEMMs alone) as a share of the peak, and
# the rate at which a step reads its weights as a share of the streaming read.
# Last, the time of a decoding step outside its GEMMs, part by part
# (embedding, layer norm and activation quantisation, the float epilogue,
# self-attention with its cache, cross-attention, the beam search between
# steps, the rest), from the runtime's own timers.
#
#   bench/nmt/run.sh [--runs N] [--lines N] [--scratch DIR] [--bin DIR] [--compute-type T]
#                    [--isa avx2|best] [--vs DIR] [--batches "1 32"] [--pin CPUS]
#
# --isa avx2 runs the runtime as on a CPU without AVX-512 (ZEMO_FORCE_ISA=avx2
# for our kernels, ONEDNN_MAX_CPU_ISA=AVX2 for oneDNN's). --vs DIR runs a second
# build's zemo-nmt (say, of an earlier commit) in turn with the first, run for
# run, and prints the ratios of the medians (this build / the other). --pin
# CPUS pins every run to those processors (taskset).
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
isa=best
vs=""
batches="1 32"
pin=""
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --lines) lines="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --compute-type) ct="$2"; shift 2 ;;
    --isa) isa="$2"; shift 2 ;;
    --vs) vs="$2"; shift 2 ;;
    --batches) batches="$2"; shift 2 ;;
    --pin) pin="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
case "$isa" in
  avx2) export ZEMO_FORCE_ISA=avx2 ONEDNN_MAX_CPU_ISA=AVX2 DNNL_MAX_CPU_ISA=AVX2 ;;
  best) ;;
  *) echo "--isa is avx2 or best" >&2; exit 2 ;;
esac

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
runner=()
[[ -n "$pin" ]] && runner=(taskset -c "$pin")

sides=(this)
[[ -n "$vs" ]] && sides+=(other)
echo "compute type $ct, ISA $isa, $lines lines$([[ -n "$vs" ]] && echo ", this build ($bin) in turn with $vs")"
printf '%-6s %-6s %-4s %8s %11s %14s %9s %10s %9s %8s %8s %8s %8s\n' side batch run load_s translate_s tokens_per_s \
  rss_mib gemm_share step_ms peak_int8 dec_int8 stream dec_read
parts=(embedding norm_quantize epilogue self_attention cross_attention beam other)
summary=()
breakdown=()
for batch in $batches; do
  declare -A tps=() load=() rss=() share=() step=() pk=() dg=() dr=() sha=() part=() outside=() dgemm=()
  for ((r = 1; r <= runs; ++r)); do
    for side in "${sides[@]}"; do
      b="$bin"
      [[ $side == other ]] && b="$vs"
      out="$("${runner[@]}" "$b/zemo-nmt" bench --model "$model" --compute-type "$ct" --beam 4 --max-length 32 \
        --batch "$batch" --inter-threads 1 --intra-threads 2 --roofline < "$input")"
      get() { awk -v k="$1:" '$1 == k {print $2}' <<< "$out"; }
      printf '%-6s %-6s %-4s %8s %11s %14s %9s %10s %9s %8s %8s %8s %8s\n' "$side" "$batch" "$r" "$(get load_s)" \
        "$(get translate_s)" "$(get generated_tokens_per_s)" "$(get peak_rss_mib)" "$(get gemm_share)" \
        "$(get decoder_step_ms)" "$(get int8_peak_gmacs)" "$(get decoder_gmacs)" "$(get stream_read_gbs)" \
        "$(get decoder_weight_gbs)"
      tps[$side]+="$(get generated_tokens_per_s) "; load[$side]+="$(get load_s) "; rss[$side]+="$(get peak_rss_mib) "
      share[$side]+="$(get gemm_share) "; step[$side]+="$(get decoder_step_ms) "
      pk[$side]+="$(get decoder_share_of_int8_peak) "
      dg[$side]+="$(awk -v a="$(get decoder_gemm_gmacs)" -v b="$(get int8_peak_gmacs)" 'BEGIN {printf "%.3f", a / b}') "
      dr[$side]+="$(get decoder_share_of_stream_read) "
      for p in "${parts[@]}"; do part[$side.$p]+="$(get "part_${p}_ms") "; done
      outside[$side]+="$(get outside_gemm_share) "
      dgemm[$side]+="$(awk -v a="$(get decoder_step_ms)" -v b="$(get decoder_gemm_share)" 'BEGIN {printf "%.3f", a * b}') "
    done
  done
  med() { tr ' ' '\n' <<< "$1" | grep . | median; }
  for side in "${sides[@]}"; do
    printf '%-6s %-6s %-4s %8s %11s %14s %9s %10s %9s\n' "$side" "$batch" med "$(med "${load[$side]}")" "" \
      "$(med "${tps[$side]}")" "$(med "${rss[$side]}")" "$(med "${share[$side]}")" "$(med "${step[$side]}")"
    summary+=("$side $batch $(med "${tps[$side]}") $(med "${pk[$side]}") $(med "${dg[$side]}") $(med "${dr[$side]}")")
    row="$(printf '%-6s %-6s %9s' "$side" "$batch" "$(med "${dgemm[$side]}")")"
    for p in "${parts[@]}"; do row+="$(printf ' %9s' "$(med "${part[$side.$p]}")")"; done
    breakdown+=("$row $(printf '%9s' "$(med "${outside[$side]}")")")
  done
  if [[ -n "$vs" ]]; then
    # Ratios of the runs taken in turn, pair by pair, then their median.
    ratios() { paste -d' ' <(tr ' ' '\n' <<< "$1" | grep .) <(tr ' ' '\n' <<< "$2" | grep .) |
      awk '{printf "%.3f\n", $1 / $2}' | median; }
    echo "ratio  $batch   this/other: tokens/s $(ratios "${tps[this]}" "${tps[other]}"), peak RSS" \
      "$(ratios "${rss[this]}" "${rss[other]}"), load $(ratios "${load[this]}" "${load[other]}")"
  fi
  unset tps load rss share step pk dg dr sha part outside dgemm
done
echo
echo "Time per decoding step outside the GEMMs, ms (medians; gemm = the step's GEMMs; beam = the search between"
echo "steps; other = the rest of the step; outside = all but the GEMMs as a share of step + search):"
printf '%-6s %-6s %9s' side batch gemm
for p in "${parts[@]}"; do printf ' %9.9s' "$p"; done
printf ' %9s\n' outside
for line in "${breakdown[@]}"; do echo "$line"; done
echo
echo "Roofline (medians):"
for line in "${summary[@]}"; do
  read -r side b t pk dg dr <<< "$line"
  if [[ $b == 1 ]]; then
    echo "  $side, 1 per call:  decoder steps read their weights at $dr of the streaming read rate"
  else
    echo "  $side, $b per call: decoder at $pk of the int8 peak (its GEMMs alone at $dg)"
  fi
done
echo
echo "Reference library (BENCH.md): int8 1 per call 142-173 tokens/s, 103 MiB; 32 per call 519-588 tokens/s," \
     "429-474 MiB; float32 70 and 220 tokens/s, 273 and 662 MiB, load 0.19 s (last section, default ISA);" \
     "limited to AVX2: int8 106-130 (1 per call) and 362-399 (32 per call), float32 226-292 (32 per call)." \
     "Compare ratios measured side by side in one run, not absolute figures across machines."
