#!/usr/bin/env python3
"""Builds table.tsv from rows.txt: every word's reading is taken from the
independent dictionary (CC-CEDICT), converted to tone marks (citation tones,
neutral tone unmarked, erhua as "r"). Rows where the common-phrase list of the
converter's source data reads a word differently in a way that standards
genuinely disagree on (neutral vs full tone, erhua, literary vs colloquial)
are marked in the fourth column.

Usage: make_table.py SHARED_DIR rows.txt table.tsv [core.tsv]

core.tsv, for the tests: the word rows on which the independent dictionary
has one reading, no standards differ, and the common-phrase list agrees.
"""
import gzip
import os
import re
import sys
import unicodedata

MARKS = {"a": "āáǎà", "e": "ēéěè", "i": "īíǐì", "o": "ōóǒò", "u": "ūúǔù", "ü": "ǖǘǚǜ"}
LITERARY = set("血薄削剥色给嚼露落")
# Everyday readings of common characters that the dictionary lists with
# rare or literary readings beside them; a hint in rows.txt overrides these.
EVERYDAY = {"这": "zhe4", "那": "na4", "好": "hao3", "说": "shuo1", "吗": "ma5", "吧": "ba5", "把": "ba3",
            "跑": "pao3", "的": "de5", "和": "he2", "都": "dou1", "上": "shang4", "猫": "mao1", "难": "nan2",
            "南": "nan2", "听": "ting1", "洗": "xi3", "写": "xie3", "大": "da4", "累": "lei4", "给": "gei3",
            "会": "hui4", "喝": "he1", "边": "bian1", "只": "zhi3", "俩": "lia3", "过": "guo4", "看": "kan4",
            "别": "bie2", "着": "zhe5", "个": "ge4", "更": "geng4", "了": "le5", "得": "de5", "地": "di4",
            "还": "hai2", "长": "chang2", "重": "zhong4", "多": "duo1", "数": "shu4"}


def marked(numbered):
    m = re.fullmatch(r"([a-zü:]+)([1-5])", numbered.lower())
    if not m:
        raise ValueError(f"bad syllable {numbered}")
    s, tone = m.group(1).replace("u:", "ü"), int(m.group(2))
    if s == "r":
        return "r"
    if tone == 5:
        return s
    if "a" in s:
        i = s.index("a")
    elif "e" in s:
        i = s.index("e")
    elif "ou" in s:
        i = s.index("o")
    else:
        i = max(s.rfind(v) for v in "iouü")
    return s[:i] + MARKS[s[i]][tone - 1] + s[i + 1:]


def strip_tone(s):
    d = unicodedata.normalize("NFD", s)
    return unicodedata.normalize("NFC", "".join(c for c in d if c not in "\u0300\u0301\u0304\u030c"))


def main():
    shared, rows_path, out_path = sys.argv[1:4]
    cedict = {}
    with gzip.open(os.path.join(shared, "pinyin", "independent", "cedict_ts.u8.gz"), "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            m = re.match(r"(\S+) (\S+) \[([^\]]*)\]", line)
            if m:
                cedict.setdefault(m.group(2), []).append(m.group(3))
    common = {}
    with open(os.path.join(shared, "pinyin", "phrase-pinyin-data", "pinyin.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if ":" in line:
                k, v = line.split(":", 1)
                common[k.strip()] = v.split()

    tone_variants = set()

    def reading(word, hint):
        entries = cedict.get(word, [])
        if not entries:
            raise SystemExit(f"not in the dictionary: {word}")
        if hint:
            if not any(e.lower() == hint.lower() for e in entries):
                raise SystemExit(f"{word}: {hint} is not among {entries}")
            chosen = hint.lower()
        else:
            plain = [e for e in entries if not e[0].isupper()] or entries
            distinct = sorted({e.lower() for e in plain})
            if len(distinct) > 1 and word in EVERYDAY and EVERYDAY[word] in distinct:
                distinct = [EVERYDAY[word]]
            # Variants that differ only by a neutral tone: take the neutral
            # (spoken) one; the row is marked as one where standards differ.
            if len(distinct) > 1 and len(word) > 1:
                bare = {re.sub(r"[1-5]", "", d) for d in distinct}
                neutral = [d for d in distinct if "5" in d]
                if len(bare) == 1 and len(neutral) == 1:
                    tone_variants.add(word)
                    distinct = neutral
            if len(distinct) != 1:
                raise SystemExit(f"{word}: several readings {distinct}; name one in braces")
            chosen = distinct[0]
        syllables = [marked(s) for s in chosen.split()]
        if len(syllables) != len(word):
            raise SystemExit(f"{word}: {chosen} does not match")
        return syllables

    def differs(word, syllables):
        if word in tone_variants:
            return "neutral"
        if "儿" in word and "r" in syllables:
            return "erhua"
        other = common.get(word)
        if not other or len(other) != len(word):
            return ""
        other = ["yī" if c == "一" else "bù" if c == "不" else s for c, s in zip(word, other)]
        if other == syllables:
            return ""
        if [strip_tone(s) for s in other] == [strip_tone(s) for s in syllables]:
            if any((a == strip_tone(a)) != (b == strip_tone(b)) for a, b in zip(other, syllables)):
                return "neutral"
        if LITERARY & set(word):
            return "literary"
        return ""

    seen, out, errors, core = set(), [], [], []
    with open(rows_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, spec = line.split("\t")
            words = [re.fullmatch(r"([^{]+)(?:\{([^}]*)\})?", w).groups() for w in spec.split("|")]
            text = "".join(w for w, _ in words)
            if text in seen:
                continue
            seen.add(text)
            syllables, notes = [], []
            agreed = kind == "w" and len(words) == 1 and not words[0][1]
            for w, hint in words:
                try:
                    r = reading(w, hint)
                except SystemExit as e:
                    errors.append(str(e))
                    continue
                syllables += r
                note = differs(w, r)
                other = common.get(w)
                if not other or [strip_tone(x) for x in other] != [strip_tone(x) for x in r] or other != r:
                    agreed = False
                if note:
                    notes.append(f"{note}:{w}")
            if agreed and not notes:
                core.append(f"{text}\t{' '.join(syllables)}")
            out.append(f"{'word' if kind == 'w' else 'sentence'}\t{text}\t{' '.join(syllables)}\t{' '.join(notes)}")
    if errors:
        raise SystemExit("\n".join(errors))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("kind\ttext\tpinyin\tdiffers\n" + "\n".join(out) + "\n")
    if len(sys.argv) > 4:
        with open(sys.argv[4], "w", encoding="utf-8") as f:
            f.write("\n".join(core) + "\n")
    print(f"{len(out)} rows, {len(core)} core words", file=sys.stderr)


if __name__ == "__main__":
    main()
