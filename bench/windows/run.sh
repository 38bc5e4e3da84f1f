#!/usr/bin/env bash
# The Windows program under Wine beside the Linux build, in one run:
#   - cold start of the client to its window shown (fresh process, fresh
#     settings, alternating Linux / Wine), median of N;
#   - a warm translation through the engine's worker (the same JSON line
#     over and over to one `zemo-offline --worker`), median of N;
#   - translate → rendered in the reading window with a warm worker
#     (zemo-bench-desktop --translate-only), median of N;
#   - the int8 runtime's tokens/s on the base-size benchmark model (beam 4,
#     inter 1 / intra 2, 1 and 32 sentences per call; bench/nmt's options);
#   - the installer's, the zip's and the installed folder's sizes.
#   bench/windows/run.sh [--runs N] [--lines N]
# Needs build/ (scripts/setup) and build-windows/ (scripts/build-windows,
# scripts/package-windows). Runs on a private desktop of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
runs=15
lines=200
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --lines) lines="$2"; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z ${inside:-} ]]; then
  exec "$here/tests/support/private-desktop" -- "$0" --inside --runs "$runs" --lines "$lines"
fi

shared="${ZEMO_SHARED_DIR:-$here/../shared}"
linux="$here/build/bin"
dist="$here/build-windows/dist/zemo-windows-x64"
WINE=/usr/lib/wine/wine64
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zemo-bench-windows.XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
trap 'exec 9>&-; /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$scratch"' EXIT
"$WINE" wineboot -i >/dev/null 2>&1
# One Wine session for the whole run, as Windows has its session and its
# desktop running before a program starts: the platform tests' holder keeps
# the prefix's server, services and desktop up (Wine would otherwise close
# the desktop a second after each program and make it again for the next,
# inside the cold start). It finds its compiler runtime in the product folder.
mkfifo "$scratch/keep"
WINEPATH="Z:${dist//\//\\}" "$WINE" "$here/build-windows/tests/windows_test.exe" --role hold-desktop \
  <"$scratch/keep" >"$scratch/held" 2>/dev/null &
exec 9>"$scratch/keep"
for ((i = 0; i < 1200; ++i)); do grep -q held "$scratch/held" 2>/dev/null && break; sleep 0.05; done
grep -q held "$scratch/held" || { echo "bench/windows: the desktop could not be held open" >&2; exit 1; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now_ms() { date +%s%3N; }

# The toy en→fr package, in a store for each side.
mkdir -p "$scratch/store"
python3 - "$shared/ct2/fixtures/toy-enfr-int8/model" "$scratch/store/en_fr" <<'EOF'
import json, os, shutil, sys
src, dst = sys.argv[1:3]
os.makedirs(os.path.join(dst, "model"))
for f in os.listdir(src):
    shutil.copy(os.path.join(src, f), os.path.join(dst, "sentencepiece.model" if f == "sentencepiece.model" else "model/" + f))
json.dump({"package_version": "1.0", "from_code": "en", "to_code": "fr"}, open(os.path.join(dst, "metadata.json"), "w"))
EOF
wstore="Z:${scratch//\//\\}\\store"

# ---- cold start -------------------------------------------------------------
cold() {  # COMMAND...: ms from start to the window shown
  local t0 pid
  t0=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name '^zemo$' >/dev/null 2>&1; do sleep 0.005; done
  echo $(($(now_ms) - t0))
  kill "$pid" 2>/dev/null || true
  pkill -9 -f 'zemo.exe' 2>/dev/null || true
  pkill -9 -f "$linux/zemo" 2>/dev/null || true
  while xdotool search --onlyvisible --name '^zemo$' >/dev/null 2>&1; do sleep 0.01; done
}
lin=() win=()
for ((r = 0; r < runs; ++r)); do
  rm -rf "$scratch/cfg" && mkdir -p "$scratch/cfg"
  lin+=("$(XDG_CONFIG_HOME="$scratch/cfg" XDG_DATA_HOME="$scratch/data" cold "$linux/zemo")")
  win+=("$(cold "$WINE" "$dist/zemo.exe")")
done
cl=$(printf '%s\n' "${lin[@]}" | median) cw=$(printf '%s\n' "${win[@]}" | median)
printf 'cold start to window (ms, median of %d): linux %s  wine %s  ratio %.2f\n' "$runs" "$cl" "$cw" \
  "$(awk -v a="$cw" -v b="$cl" 'BEGIN {print a / b}')"

# ---- warm translation through the worker ----------------------------------
worker() {  # COMMAND...: median ms per request after the first
  python3 - "$runs" "$@" <<'EOF'
import json, subprocess, sys, time
n = int(sys.argv[1])
p = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
req = json.dumps({"id": 0, "op": "translate", "text": "I love reading books.", "source": "en", "target": "fr"}) + "\n"
times = []
for i in range(n + 1):
    t = time.perf_counter()
    p.stdin.write(req.encode()); p.stdin.flush()
    line = p.stdout.readline()
    assert "J'adore" in line.decode(), line
    if i:
        times.append((time.perf_counter() - t) * 1000)
p.stdin.close(); p.wait()
times.sort()
print(f"{times[len(times) // 2]:.1f}")
EOF
}
wl=$(worker "$linux/zemo-offline" --root "$scratch/store" --worker)
ww=$(worker "$WINE" "$dist/zemo-offline.exe" --root "$wstore" --worker)
printf 'warm translation through the worker (ms, median of %d): linux %s  wine %s  ratio %.2f\n' "$runs" "$wl" "$ww" \
  "$(awk -v a="$ww" -v b="$wl" 'BEGIN {print a / b}')"

# ---- translate → rendered in the window, warm worker ----------------------
# zemo-bench-desktop --translate-only: the window's translate() to its
# rendered result against a second inference client alone, median of N.
rendered() {  # COMMAND...: "window ms, added ms"
  "$@" --translate-only "$runs" 2>/dev/null | tr -d '\r' |
    sed -n 's/.*window \([0-9.]*\) ms, inference client alone [0-9.]* ms, added \([0-9.]*\) ms.*/\1 \2/p'
}
gcc_runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
cache="${ZEMO_WINDOWS_CACHE:-$HOME/.cache/zemo-windows}"
read -r rl al < <(rendered "$linux/zemo-bench-desktop")
read -r rw aw < <(QT_PLUGIN_PATH="$cache/prefix/qt6/plugins" \
  WINEPATH="Z:${gcc_runtime//\//\\};Z:\\usr\\x86_64-w64-mingw32\\lib;Z:${cache//\//\\}\\prefix\\bin;Z:${cache//\//\\}\\prefix\\qt6\\bin" \
  rendered "$WINE" "$here/build-windows/bin/zemo-bench-desktop.exe")
printf 'translate → rendered in the window (ms, median of %d): linux %s (%s over the worker)  wine %s (%s over the worker)  ratio %.2f\n' \
  "$runs" "$rl" "$al" "$rw" "$aw" "$(awk -v a="$rw" -v b="$rl" 'BEGIN {print a / b}')"

# ---- the runtime on the base-size model -----------------------------------
model="${TMPDIR:-/tmp}/zemo-nmt-bench/base-bench"
if [[ ! -f "$model/model.bin" ]]; then
  mkdir -p "$(dirname "$model")"
  /usr/bin/python3 "$shared/ct2/make_base_bench.py" "$model"
fi
head -n "$lines" "$shared/ct2/bench_input.txt" >"$scratch/input.txt"
wmodel="Z:${model//\//\\}"
for batch in 1 32; do
  for side in linux wine; do
    if [[ $side == linux ]]; then
      out=$("$linux/zemo-nmt" bench --model "$model" --compute-type int8 --beam 4 --max-length 32 --batch "$batch" \
        --inter-threads 1 --intra-threads 2 <"$scratch/input.txt")
    else
      out=$("$WINE" "$dist/zemo-nmt.exe" bench --model "$wmodel" --compute-type int8 --beam 4 --max-length 32 \
        --batch "$batch" --inter-threads 1 --intra-threads 2 <"$scratch/input.txt" | tr -d '\r')
    fi
    tps=$(awk '$1 == "generated_tokens_per_s:" {print $2}' <<<"$out")
    load=$(awk '$1 == "load_s:" {print $2}' <<<"$out")
    printf 'int8 tokens/s, %2d per call, %-5s: %s (load %s s)\n' "$batch" "$side" "$tps" "$load"
  done
done

# ---- sizes -----------------------------------------------------------------
setup=$(ls -t "$here"/build-windows/zemo-*-setup.exe | head -n1)
zipf=$(ls -t "$here"/build-windows/zemo-*-windows-x64.zip | head -n1)
mb() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1e6}'; }
echo "installer $(basename "$setup"): $(mb "$(stat -c %s "$setup")") MB; zip: $(mb "$(stat -c %s "$zipf")") MB;" \
  "installed folder: $(mb "$(du -sb "$dist" | cut -f1)") MB"
