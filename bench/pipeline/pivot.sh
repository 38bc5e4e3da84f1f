#!/usr/bin/env bash
# A repeated pivot request (de→zh through English) against its two steps as
# direct requests, with two base-size int8 models (6+6 layers, d_model 512,
# 32,000 tokens; random weights with an end-token bias that ends hypotheses
# after a few tokens). The models are generated (about 70 MB each) into the
# scratch directory, outside the project, unless they are already there.
#
#   bench/pipeline/pivot.sh [--iterations N] [--scratch DIR] [--bin DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
shared="${ZEMO_SHARED_DIR:-$here/../shared}"
iterations=21
scratch="${TMPDIR:-/tmp}/zemo-pivot-bench"
bin="$here/build/bin"
while (($#)); do
  case "$1" in
    --iterations) iterations="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$scratch"
for seed in 11 12; do
  if [[ ! -f "$scratch/base-$seed/model.bin" ]]; then
    # Debian's python3 has numpy (python3-numpy); another python3 first on PATH may not.
    /usr/bin/python3 "$shared/ct2/make_base_bench.py" "$scratch/base-$seed" --seed "$seed" --eos-bias 8 >/dev/null
  fi
done
# Page cache warm, as for a package translated before.
cat "$scratch"/base-*/model.bin > /dev/null
"$bin/pivot_bench" "$scratch/base-11" "$scratch/base-12" "$iterations"
