#!/usr/bin/env python3
"""Writes a test corpus and merge codes for timing zemo-bpe on large files.

  make_corpus.py OUT_DIR [--megabytes 100] [--merges 10000]

OUT_DIR/codes.txt: merges learned (greedily, most frequent pair first, version
0.2 symbols) from the English, German and French training text of the
language identifier. OUT_DIR/corpus.txt: lines of twenty languages' training
text, shuffled with a fixed seed and repeated until the size is reached.
The same arguments give the same files.
"""
import argparse
import collections
import heapq
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
TRAIN = os.path.join(HERE, "..", "..", "..", "shared", "langid", "train")
CODES_FROM = ["en", "de", "fr"]
CORPUS_FROM = ["en", "de", "fr", "es", "it", "pt", "nl", "sv", "pl", "fi",
               "lv", "hr", "sl", "et", "ro", "cs", "da", "ru", "uk", "bg"]


def lines_of(lang):
    with open(os.path.join(TRAIN, lang + ".txt"), encoding="utf-8") as f:
        return [l.rstrip("\n") for l in f if l.strip()]


def learn(words, merges):
    """Greedy pair merging with incremental counts and a lazy heap."""
    freq = collections.Counter(words)
    seqs = [list(w[:-1]) + [w[-1] + "</w>"] for w in freq]
    counts = list(freq.values())
    stats = collections.Counter()
    where = collections.defaultdict(set)
    for i, s in enumerate(seqs):
        for p in zip(s, s[1:]):
            stats[p] += counts[i]
            where[p].add(i)
    heap = [(-c, p) for p, c in stats.items()]
    heapq.heapify(heap)
    out = []
    while len(out) < merges and heap:
        c, p = heapq.heappop(heap)
        if stats.get(p, 0) != -c:
            if stats.get(p, 0) > 0:
                heapq.heappush(heap, (-stats[p], p))
            continue
        if -c < 2:
            break
        out.append(p)
        a, b = p
        changed = set()
        for i in list(where[p]):
            s, f = seqs[i], counts[i]
            for q in zip(s, s[1:]):
                stats[q] -= f
                where[q].discard(i)
                changed.add(q)
            t, k = [], 0
            while k < len(s):
                if k + 1 < len(s) and s[k] == a and s[k + 1] == b:
                    t.append(a + b)
                    k += 2
                else:
                    t.append(s[k])
                    k += 1
            seqs[i] = t
            for q in zip(t, t[1:]):
                stats[q] += f
                where[q].add(i)
                changed.add(q)
        for q in changed:
            if stats[q] > 0:
                heapq.heappush(heap, (-stats[q], q))
            else:
                stats.pop(q, None)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--megabytes", type=float, default=100)
    ap.add_argument("--merges", type=int, default=10000)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)

    words = [w for lang in CODES_FROM for l in lines_of(lang) for w in l.split()]
    with open(os.path.join(args.out_dir, "codes.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in learn(words, args.merges):
            f.write(a + " " + b + "\n")

    pool = [l for lang in CORPUS_FROM for l in lines_of(lang)]
    rng = random.Random(21)
    limit = int(args.megabytes * 1e6)
    written = 0
    with open(os.path.join(args.out_dir, "corpus.txt"), "w", encoding="utf-8", newline="\n") as f:
        while written < limit:
            rng.shuffle(pool)
            for l in pool:
                data = l + "\n"
                f.write(data)
                written += len(data.encode("utf-8"))
                if written >= limit:
                    break


if __name__ == "__main__":
    main()
