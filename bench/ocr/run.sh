#!/usr/bin/env bash
# Recognition accuracy and speed of screen text on two CPUs (the benchmark,
# its recognition child and the peer tesseract command all pinned to them).
#   bench/ocr/run.sh [--scales 0,1,2,3] [--quick] [--paragraphs]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${ZEMO_BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target ocr_bench -- -j6 >/dev/null
first=$(cut -d- -f1 < /sys/fs/cgroup/cpuset.cpus.effective 2>/dev/null || echo 0)
first=${first%%,*}
exec taskset -c "$first,$((first + 1))" "$BUILD_DIR/bin/ocr_bench" "$@"
