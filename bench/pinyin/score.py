#!/usr/bin/env python3
"""Scores zemo-pinyin and the peer converter (npm pinyin-pro, installed into a
scratch folder outside the project) on the same rows of table.tsv, in one run.

Usage: score.py [--bin build/bin] [--peer-dir /tmp/zemo-pinyin-peer] [--show]
"""
import argparse
import os
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def norm(s):
    return unicodedata.normalize("NFC", s).lower().split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"))
    ap.add_argument("--peer-dir", default="/tmp/zemo-pinyin-peer")
    ap.add_argument("--show", action="store_true", help="list the rows each converter gets wrong")
    ap.add_argument("--speed", action="store_true", help="also time both on 6,000 characters of the sentences")
    args = ap.parse_args()
    peer = os.path.abspath(args.peer_dir)
    if os.path.commonpath([peer, os.path.abspath(os.path.join(HERE, "..", ".."))]) == os.path.abspath(os.path.join(HERE, "..", "..")):
        sys.exit("the peer must be installed outside the project")
    if not os.path.isdir(os.path.join(peer, "node_modules", "pinyin-pro")):
        os.makedirs(peer, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", peer, "--no-audit", "--no-fund", "--silent", "pinyin-pro"],
                       check=True)
    version = subprocess.run(["node", "-p", f"require('{peer}/node_modules/pinyin-pro/package.json').version"],
                             capture_output=True, text=True).stdout.strip()

    rows = []
    with open(os.path.join(HERE, "table.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            kind, text, pinyin, differs = line.rstrip("\n").split("\t")
            rows.append((kind, text, norm(pinyin), differs))
    texts = "".join(r[1] + "\n" for r in rows)
    ours = subprocess.run([os.path.join(args.bin, "zemo-pinyin")], input=texts, capture_output=True, text=True,
                          check=True).stdout.split("\n")
    theirs = subprocess.run(["node", os.path.join(HERE, "peer.js")], input=texts, capture_output=True, text=True,
                            check=True, env={**os.environ, "PEER_DIR": peer}).stdout.split("\n")

    groups = {"words": lambda r: r[0] == "word" and not r[3], "sentences": lambda r: r[0] == "sentence" and not r[3],
              "differing standards": lambda r: bool(r[3]), "all rows": lambda r: True}
    print(f"{len(rows)} rows; peer pinyin-pro {version}")
    print(f"{'group':<22}{'rows':>6}  {'zemo exact':>11}{'peer exact':>11}  {'zemo syl':>9}{'peer syl':>9}")
    for name, pick in groups.items():
        idx = [i for i, r in enumerate(rows) if pick(r)]
        line = f"{name:<22}{len(idx):>6}  "
        exact, syl = [], []
        for out in (ours, theirs):
            e = sum(norm(out[i]) == rows[i][2] for i in idx)
            total = sum(len(rows[i][2]) for i in idx)
            right = sum(sum(a == b for a, b in zip(norm(out[i]), rows[i][2])) if len(norm(out[i])) == len(rows[i][2])
                        else 0 for i in idx)
            exact.append(f"{e:>5} {100 * e / max(1, len(idx)):4.0f}%")
            syl.append(f"{100 * right / max(1, total):8.1f}%")
        print(line + "".join(f"{x:>11}" for x in exact) + "  " + "".join(f"{x:>9}" for x in syl))
    if args.speed:
        sentences = [r[1] for r in rows if r[0] == "sentence"]
        text, k = "", 0
        while len(text) < 6000:
            text += sentences[k % len(sentences)] + "，"
            k += 1
        text = text[:6000]
        path = os.path.join(peer, "speed-6000.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print("\nzemo (pinyin_speed):")
        print(subprocess.run([os.path.join(args.bin, "pinyin_speed"), path], capture_output=True, text=True).stdout)
        ms = subprocess.run(["node", os.path.join(HERE, "peer.js"), "--time", path], capture_output=True, text=True,
                            env={**os.environ, "PEER_DIR": peer}).stdout.strip()
        print(f"peer pinyin-pro: {ms} ms for the same 6,000 characters (after JIT warm-up)")
    if args.show:
        for i, r in enumerate(rows):
            o, t = norm(ours[i]) == r[2], norm(theirs[i]) == r[2]
            if not (o and t):
                print(f"{'ok ' if o else 'BAD'} {'ok ' if t else 'bad'} {r[1]}\t{' '.join(r[2])}\tzemo: {ours[i]}\tpeer: {theirs[i]}\t{r[3]}")


if __name__ == "__main__":
    main()
