#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_pack_ini: one small INI text per shape.

Each seed is a text as dovrin writes it, or one edit away from one: every
type's text and its edges (int32 limits and one past them, leading zeros and
signs, the float specials, -0.000000, the largest float), arrays of one type
and of mixed types, repeated and interleaved names, empty names and values,
names and values holding '=', '[' or ']', CR LF text, lone CRs, a missing
last line end, and each malformed line (a value before the first section, no
'=', an unclosed or trailing section line, a zero byte, an empty line).

Usage: python3 fuzz/make_ini_corpus.py [output-directory]  (default fuzz/ini_corpus)
The output is deterministic; rerunning it rewrites the same files. The files
in fuzz/ini_corpus named by a 40-digit hash are not made here: they are the
inputs that libFuzzer found reaching edges no seed reaches (kept with
-merge=1 -use_counters=0), and this script leaves them alone. The same holds
for fuzz/pack_reg_corpus, fuzz_pack_reg's seeds beyond fuzz/corpus.
"""

import sys
from pathlib import Path

SEEDS = {
    "empty.ini": b"",
    "basic.ini": b"[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n",
    "basic_crlf.ini": b"[Main]\r\nWidth=640\r\nScale=1.500000\r\nTags=ab\r\nTags=\r\n",
    "no_last_line_end.ini": b"[Main]\nWidth=640\nName=x",
    "no_last_line_end_crlf.ini": b"[Main]\r\nWidth=640\r\nName=x\r",
    "int_edges.ini": b"[i]\na=2147483647\nb=-2147483648\nc=2147483648\nd=07\ne=+7\nf=-0\ng=0\n",
    "float_edges.ini": (
        b"[f]\nx=inf\nx=-inf\nx=nan\nx=-0.000000\nx=0.000000\nx=0.007812\n"
        b"x=340282346638528859811704183484516925440.000000\ny=1.5\nz=1e3\n"
    ),
    "mixed_array.ini": b"[m]\na=7\na=1.500000\nb=1.500000\nb=inf\nc=1\nc=2\nc=x\n",
    "names.ini": b"[a]b]\nk=v=w\n[[x]]\n[]\n=\n=x\n[a=b]\n",
    "duplicates.ini": b"[A]\nx=1\nx=2\ny=3\nx=4\n[A]\nx=2\n[B]\n[A]\n",
    "lone_cr.ini": b"[s]\r\na=b\rc\r\n\r=\r\n",
    "mixed_line_ends.ini": b"[s]\r\na=b\nc=d\r\n",
    "value_first.ini": b"x=1\n[s]\n",
    "no_equals.ini": b"[s]\nnoequals\n",
    "unclosed.ini": b"[s\nk=v\n",
    "trailing.ini": b"[s]x\nk=v\n",
    "zero_byte.ini": b"[s]\na=b\x00c\n",
    "zero_byte_name.ini": b"[s\x00t]\n",
    "empty_line.ini": b"[s]\n\na=1\n",
    "bracket_value.ini": b"[s]\n[k=v]\n[k=v\nk=]\n",
    "utf8.ini": "[Größe]\nÄ=ß\n名前=値\n".encode("utf-8"),
}


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "ini_corpus"
    out.mkdir(parents=True, exist_ok=True)
    example = Path(__file__).parent.parent / "examples" / "example.ini"
    seeds = dict(SEEDS)
    if example.exists():
        seeds["example.ini"] = example.read_bytes()
    for name, data in sorted(seeds.items()):
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
