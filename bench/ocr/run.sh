#!/usr/bin/env bash
# Recognition accuracy and speed of screen text on two CPUs (the recogniser
# and its child both pinned to them, OpenMP limited to two threads).
#   bench/ocr/run.sh [--scales 0,1,2,3] [--quick]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${ZEMO_BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target ocr_bench -- -j6 >/dev/null
first=$(cut -d- -f1 < /sys/fs/cgroup/cpuset.cpus.effective 2>/dev/null || echo 0)
first=${first%%,*}
OMP_THREAD_LIMIT=2 exec taskset -c "$first,$((first + 1))" "$BUILD_DIR/bin/ocr_bench" "$@"
