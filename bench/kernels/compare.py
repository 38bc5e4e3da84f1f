#!/usr/bin/env python3
"""Runs kernels_bench with repetitions and prints, per shape and thread
count, the median GOP/s of our GEMMs and oneDNN's own and their ratio.

  bench/kernels/compare.py build/bin/kernels_bench [extra benchmark flags]
"""
import json
import subprocess
import sys

exe = sys.argv[1] if len(sys.argv) > 1 else "build/bin/kernels_bench"
extra = sys.argv[2:]
out = subprocess.run(
    [exe, "--benchmark_format=json", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
     "--benchmark_min_time=0.05"] + extra,
    check=True, capture_output=True, text=True).stdout
res = {}
for b in json.loads(out)["benchmarks"]:
    if b.get("aggregate_name") != "median" or "threads:" not in b["run_name"]:
        continue
    name = b["run_name"].split("/")
    kind = name[0][3:]
    shape = tuple(int(p.split(":")[1]) for p in name[1:5])
    res[(kind, shape)] = b["GOPS"]

pairs = [("ours_u8", "onednn_u8s8s32"), ("ours_u8_dequant", "onednn_u8s8s32"), ("ours_f32", "onednn_sgemm")]
kinds = {k for p in pairs for k in p}
shapes = sorted({s for (k, s) in res if k in kinds}, key=lambda s: (s[3], s[0], s[1], s[2]))
print("| threads | m | n | k | " + " | ".join(f"{a} GOP/s | {b} GOP/s | ratio" for a, b in pairs) + " |")
print("|" + "---|" * (4 + 3 * len(pairs)))
for s in shapes:
    cells = []
    for a, b in pairs:
        x, y = res.get((a, s)), res.get((b, s))
        cells += [f"{x:.1f}" if x else "-", f"{y:.1f}" if y else "-", f"{x / y:.2f}" if x and y else "-"]
    print(f"| {s[3]} | {s[0]} | {s[1]} | {s[2]} | " + " | ".join(cells) + " |")
