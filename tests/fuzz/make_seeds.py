#!/usr/bin/env python3
"""Writes the small committed seed corpora under corpus/<target>/.

Run from anywhere; it overwrites only the seeds it names. The model-runtime
seeds come from make_nmt_seeds, the identifier's valid model texts from
make_langid_seeds (both built beside the targets).
"""
import base64
import io
import json
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data, attr in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            if attr is not None:
                info.external_attr = attr << 16
            z.writestr(info, data)
    return buf.getvalue()


META = json.dumps({"from_code": "en", "to_code": "de", "package_version": "1.0"})


def store_seeds():
    good = [("en_de/metadata.json", META, None), ("en_de/model/model.bin", b"\0" * 16, None),
            ("en_de/sentencepiece.model", b"spm", None)]
    put("fuzz_store", "good", zip_bytes(good))
    put("fuzz_store", "good_stored", zip_bytes(good, zipfile.ZIP_STORED))
    put("fuzz_store", "good_bzip2", zip_bytes(good, zipfile.ZIP_BZIP2))
    put("fuzz_store", "bpe_dirs", zip_bytes([("p/", b"", 0o40755), ("p/model/", b"", 0o40755)] +
                                           [("p/metadata.json", META, None), ("p/model/model.bin", b"x", None),
                                            ("p/bpe.model", b"codes", None)]))
    put("fuzz_store", "traversal", zip_bytes([("en_de/../evil", b"x", None), ("en_de/metadata.json", META, None)]))
    put("fuzz_store", "symlink", zip_bytes(good + [("en_de/link", b"/etc/passwd", 0o120777)]))
    put("fuzz_store", "two_folders", zip_bytes(good + [("other/x", b"x", None)]))
    put("fuzz_store", "no_model", zip_bytes([("en_de/metadata.json", META, None)]))
    put("fuzz_store", "bad_meta", zip_bytes([("en_de/metadata.json", b"{\"from_code\": 3}", None)]))
    # A central directory that lies about an entry's size.
    z = bytearray(zip_bytes(good, zipfile.ZIP_STORED))
    cd = z.rfind(b"PK\x01\x02")
    z[cd + 24:cd + 28] = struct.pack("<I", 3)
    put("fuzz_store", "lying_size", bytes(z))
    # End records that lie about the entry count and the directory's place.
    z = bytearray(zip_bytes(good, zipfile.ZIP_STORED))
    eocd = z.rfind(b"PK\x05\x06")
    z[eocd + 8:eocd + 12] = struct.pack("<HH", 60000, 60000)
    put("fuzz_store", "lying_count", bytes(z))
    z = bytearray(zip_bytes(good, zipfile.ZIP_STORED))
    z[eocd + 16:eocd + 20] = struct.pack("<I", 0x7FFFFFF0)
    put("fuzz_store", "lying_offset", bytes(z))
    # A local header whose compressed data is shorter than the directory says.
    z = bytearray(zip_bytes(good))
    cd = z.rfind(b"PK\x01\x02")
    z[cd + 20:cd + 24] = struct.pack("<I", 0xFFFFFF00)
    put("fuzz_store", "lying_compressed_size", bytes(z))


def langid_seeds():
    # Valid model texts come from make_langid_seeds (the record writer).
    put("fuzz_langid_model", "not_bzip2", base64.b64encode(b"BZh9 not really"))
    put("fuzz_langid_model", "bad_base64", "QUJD=A")
    for i, t in enumerate(["Hello, this is English.", "Bonjour tout le monde", "这是中文句子。",
                           "Привет, мир", b"\xff\xfe invalid \x80", ""]):
        put("fuzz_langid_text", "t%d" % i, t)


def bpe_seeds():
    put("fuzz_bpe", "v02", "#version: 0.2\nt h\nth e</w>\na n\nan d</w>\n\0\x00the and thesis hand")
    put("fuzz_bpe", "v01", "t h\nth e\ne </w>\n\0\x03the then other")
    put("fuzz_bpe", "glossary", "#version: 0.2\na b\nab c</w>\n\0\x02abc x+y 123abc")
    put("fuzz_bpe", "bad_line", "#version: 0.2\na b c\n\0\x00abc")
    put("fuzz_bpe", "bad_version", "#version: x.y\na b\n\0\x00ab")


def moses_seeds():
    put("fuzz_moses", "en", b"\x00" + "Hello, world! It's 3.5 o'clock -- isn't it? Mr. Smith's \"quote\".\n".encode())
    put("fuzz_moses", "fr", b"\x01" + "L'homme dit : « bonjour » ! C'est 1,5 €.\n".encode())
    put("fuzz_moses", "de", b"\x02" + "Das ist z. B. ein Satz… „Zitat“ 1.000,00 km²\n".encode())
    put("fuzz_moses", "fi", b"\x07" + "Hän sanoi: EU:n kanssa.\tTab\r\n".encode())
    put("fuzz_moses", "zh", b"\x0e" + "中文，测试。 ＡＢＣ（全角）\n".encode())
    put("fuzz_moses", "invalid", b"\x0f" + b"bad \xc3\x28 bytes \xed\xa0\x80 and \xff\n@-@ &amp; &#124;")


def catalog_seeds():
    entry = {"from_code": "en", "to_code": "de", "package_version": "1.9", "links": ["https://x.test/en_de.zip"],
             "from_name": "English", "to_name": "German"}
    newer = dict(entry, package_version="1.10rc1.post2")
    put("fuzz_catalog", "index", json.dumps([entry, newer, dict(entry, from_code="zt", to_code="en"),
                                             {"from_code": 1}, "x", dict(entry, links="no")]))
    put("fuzz_catalog", "empty", "[]")
    put("fuzz_catalog", "object", "{\"a\": [1, 2, {\"b\": null}]}")
    for i, v in enumerate(["1.9\t1.10", "2!1.0rc1.post2.dev3+local.7\t1.0", " V1.0-ALPHA.1 \t1.0a1",
                           "1.0.post\t1.0-1", "1.0+abc.DEF_1\t1.0+abc.def.1", "1..0\t"]):
        put("fuzz_pep440", "v%d" % i, v)


def desktop_seeds():
    prefs = {"source": "auto", "target": "zh", "fallback": "en", "topmost": True, "auto_speak": False,
             "hotkey": "ctrl_alt_t", "auto_selection": False, "copy_fallback": True, "voice": "en-US",
             "chinese_action": "reading", "oxford_enabled": False, "oxford_id": "",
             "api_base": "https://api.openai.com/v1", "api_model": ""}
    put("fuzz_preferences", "defaults", json.dumps(prefs, indent=2, ensure_ascii=False) + "\n")
    put("fuzz_preferences", "wrong_kinds", json.dumps({"topmost": "yes", "target": 5, "extra": [1]}))
    put("fuzz_preferences", "bom", "\ufeff{\"target\": \"de\"}")
    community = [{"word": "word", "phonetic": "/wɜːd/", "meanings": [
        {"partOfSpeech": "noun", "definitions": [{"definition": "A unit of language.", "example": "A word."}]}]}]
    put("fuzz_lookup", "community", b"\x00" + json.dumps(community).encode())
    oxford = {"results": [{"lexicalEntries": [{"entries": [{"pronunciations": [{"phoneticSpelling": "wɜːd"}],
                                                              "senses": [{"definitions": ["A unit."],
                                                                          "examples": [{"text": "A word."}],
                                                                          "subsenses": [{"definitions": ["Sub."]}]}]}]}]}]}
    put("fuzz_lookup", "oxford", b"\x01" + json.dumps(oxford).encode())
    chat = {"choices": [{"message": {"role": "assistant", "content": "翻译：一个词。"}}]}
    put("fuzz_lookup", "chat", b"\x02" + json.dumps(chat, ensure_ascii=False).encode())
    put("fuzz_lookup", "chat_empty", b"\x02{\"choices\": []}")


store_seeds()
langid_seeds()
bpe_seeds()
moses_seeds()
catalog_seeds()
desktop_seeds()
