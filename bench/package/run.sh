#!/usr/bin/env bash
# The Debian package's figures:
#   bench/package/run.sh [DEB] [N]
# 1. The package's size and its installed size (the control field and the
#    files dpkg lists).
# 2. Cold start of the installed /usr/bin/zemo against the build tree's
#    build/bin/zemo in the same run: a fresh process each time, from exec to
#    its window shown on a private desktop, N runs each (default 9),
#    alternating, median and ratio. Page caches are left as they are (the
#    machine is shared).
# DEB defaults to the newest build/zemo_*_amd64.deb (scripts/package-linux).
# Installs the package with apt when it is not installed, and purges it
# again at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
deb=${1:-$(ls -t build/zemo_*_amd64.deb 2>/dev/null | head -1)}
n=${2:-9}
[[ -f "$deb" ]] || { echo "no package: run scripts/package-linux first" >&2; exit 1; }
[[ -x build/bin/zemo ]] || { echo "no build tree: run scripts/setup first" >&2; exit 1; }

installed_here=0
cleanup() {
  if ((installed_here)); then
    apt-get -y -q -o DPkg::Lock::Timeout=900 purge zemo >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
if ! dpkg-query -W -f='${Status}' zemo 2>/dev/null | grep -q "install ok installed"; then
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=900 install "./$deb" >/dev/null 2>&1
  installed_here=1
fi

bytes=$(stat -c %s "$deb")
field=$(dpkg-deb -f "$deb" Installed-Size)
files=$(dpkg -L zemo | while read -r f; do if [[ -f "$f" && ! -L "$f" ]]; then echo "$f"; fi; done | xargs stat -c %s | awk '{s += $1} END {print s}')
mb() { awk -v b="$1" 'BEGIN {printf "%.2f", b / 1000000}'; }
echo "package $(basename "$deb"): $(mb "$bytes") MB; installed size $field KiB (control field), files $(mb "$files") MB"
echo "programs: /usr/bin/zemo $(mb "$(stat -c %s /usr/bin/zemo)") MB, /usr/bin/zemo-offline $(mb "$(stat -c %s /usr/bin/zemo-offline)") MB (stripped); build/bin/zemo $(mb "$(stat -c %s build/bin/zemo)") MB"

export ZEMO_BENCH_N=$n ZEMO_BENCH_BUILD=$here/build/bin/zemo
tests/support/private-desktop --tray -- bash -c '
  set -euo pipefail
  # Milliseconds from exec to the window shown, for one fresh process.
  start() {
    local home; home=$(mktemp -d)
    local t0; t0=$(date +%s%N)
    HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data "$1" >/dev/null 2>&1 & local pid=$!
    local t1=""
    for _ in $(seq 3000); do
      if xdotool search --onlyvisible --pid "$pid" --name "^zemo$" >/dev/null 2>&1; then t1=$(date +%s%N); break; fi
      sleep 0.005
    done
    kill "$pid"; wait "$pid" 2>/dev/null || true
    rm -rf "$home"
    [[ -n "$t1" ]] || { echo "no window from $1" >&2; exit 1; }
    echo $(( (t1 - t0) / 1000000 ))
  }
  inst=(); tree=()
  start /usr/bin/zemo >/dev/null; start "$ZEMO_BENCH_BUILD" >/dev/null   # warm-up, not counted
  for _ in $(seq "$ZEMO_BENCH_N"); do
    inst+=("$(start /usr/bin/zemo)")
    tree+=("$(start "$ZEMO_BENCH_BUILD")")
  done
  median() { printf "%s\n" "$@" | sort -g | awk "{a[NR] = \$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}"; }
  mi=$(median "${inst[@]}"); mt=$(median "${tree[@]}")
  printf "cold start to window shown, %s runs each: installed %s ms (median %s), build tree %s ms (median %s); installed/build tree %.2f\n" \
    "$ZEMO_BENCH_N" "${inst[*]}" "$mi" "${tree[*]}" "$mt" "$(awk -v a="$mi" -v b="$mt" "BEGIN {print a / b}")"
'
