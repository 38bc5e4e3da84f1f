#!/usr/bin/env python3
"""Download benchmark: a 200 MB package from a local HTTPS server, fetched by
the engine's download (SHA-256 computed on the way) and by curl, alternately,
in the same run. Reports throughput, the ratio to curl, and the engine's peak
resident memory.

usage: bench/download/run.py [BUILD_DIR] [--size-mb N] [--rounds N]
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, env=None):
    """Runs cmd; returns (seconds, peak RSS in KiB, stdout, CPU seconds)."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}): {err.decode(errors='replace')}")
    return elapsed, usage.ru_maxrss, out.decode().strip(), usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    ap.add_argument("--size-mb", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl not found")

    with tempfile.TemporaryDirectory(prefix="zemo-bench-download-") as tmp:
        package = os.path.join(tmp, "package.argosmodel")
        with open(package, "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(1 << 20))
        size = os.path.getsize(package)
        with open(package, "rb") as f:
            want = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else \
                hashlib.sha256(f.read()).hexdigest()

        server = subprocess.Popen([os.path.join(bindir, "zemo-bench-download-server"), package],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            url, ca = server.stdout.readline().split()
            dest = os.path.join(tmp, "out")
            ours, theirs, rss, cpu_ours, cpu_theirs = [], [], [], [], []
            for _ in range(args.rounds):
                t, _, _, cpu = timed([curl, "-sS", "-f", "--cacert", ca, "-o", dest, url])
                theirs.append(t)
                cpu_theirs.append(cpu)
                os.remove(dest)
                t, peak, digest, cpu = timed([os.path.join(bindir, "zemo-bench-download"), url, dest],
                                         env=dict(os.environ, ZEMO_CA_BUNDLE=ca))
                if digest != want:
                    sys.exit(f"digest mismatch: {digest} != {want}")
                ours.append(t)
                cpu_ours.append(cpu)
                rss.append(peak)
                os.remove(dest)
        finally:
            server.stdin.close()
            server.wait(timeout=30)

    mb = size / 1e6
    o, c = statistics.median(ours), statistics.median(theirs)
    print(f"package: {size} bytes, {args.rounds} alternating rounds, medians")
    print(f"curl:          {c:.3f} s  {mb / c:8.1f} MB/s  CPU {statistics.median(cpu_theirs):.3f} s")
    print(f"zemo download: {o:.3f} s  {mb / o:8.1f} MB/s  CPU {statistics.median(cpu_ours):.3f} s  (SHA-256 on the way)")
    print(f"all rounds (s): curl {' '.join(f'{x:.3f}' for x in theirs)} | zemo {' '.join(f'{x:.3f}' for x in ours)}")
    print(f"speed ratio zemo/curl: {c / o:.3f}  (goal >= 0.90)")
    print(f"zemo peak RSS: {max(rss) / 1024:.1f} MiB  (goal < 32 MiB)")


if __name__ == "__main__":
    main()
