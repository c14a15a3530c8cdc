#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: one small REG file per shape of the format.

Each seed puts the fuzzer one mutation away from a path worth exploring: every
type as a single value and as an array (count 0 included), names and strings
with zero bytes and INI punctuation, key records placed before their section
(the key offset wraps modulo 2^32), bodies stored in reverse order, bodies and
records shared by several directory entries, special floats, unknown type
codes, seeks past the last seekable position or past the end of the file, and
files cut short in each structure.

Usage: python3 fuzz/make_corpus.py [output-directory]   (default fuzz/corpus)
The output is deterministic; rerunning it rewrites the same files. The files
in fuzz/corpus named by a 40-digit hash are not made here: they are the few
inputs that libFuzzer found reaching edges no seed reaches (kept with
-merge=1 -use_counters=0), and this script leaves them alone.
"""

import struct
import sys
from pathlib import Path

REG_SIGNATURE = 0x45AB3EFB
ARRAY_FLAG = 0x80
INT32, FLOAT32, STRING = 0, 1, 2
HEADER_SIZE = 6
ENTRY_SIZE = 6


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def raw(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def byte_string(text):
    data = raw(text)
    return u16(len(data)) + data


def header(section_offsets, section_count=None):
    count = len(section_offsets) if section_count is None else section_count
    entries = b"".join(u16(i + 1) + u32(offset) for i, offset in enumerate(section_offsets))
    return u32(REG_SIGNATURE) + u16(count) + entries


def section_body(name, key_offsets):
    entries = b"".join(u16(i + 1) + u32(offset) for i, offset in enumerate(key_offsets))
    return u16(len(key_offsets)) + byte_string(name) + entries


def element(type_code, value):
    if type_code == INT32:
        return struct.pack("<i", value)
    if type_code == FLOAT32:
        # An int is a raw bit pattern (NaN payloads, negative zero).
        return u32(value) if isinstance(value, int) else struct.pack("<f", value)
    return byte_string(value)


def key_record(type_code, name, values, array=None, type_byte=None):
    array = len(values) != 1 if array is None else array
    if type_byte is None:
        type_byte = type_code | (ARRAY_FLAG if array else 0)
    record = bytes([type_byte]) + byte_string(name)
    if array:
        record += u16(len(values))
    return record + b"".join(element(type_code, value) for value in values)


def layout(sections, reverse=False, records_first=False):
    """A well-formed file. sections: [(name, [(type, key name, values[, array])])].

    Bodies follow the directory, each followed by its key records, in
    directory order or reversed. With records_first, every key record lies
    before all bodies, so each key offset wraps below its section.
    """
    records = [[key_record(*key) for key in keys] for _, keys in sections]
    position = HEADER_SIZE + ENTRY_SIZE * len(sections)
    front, front_at = b"", []
    if records_first:
        for rs in records:
            front_at.append([position + len(front) + sum(map(len, rs[:i])) for i in range(len(rs))])
            front += b"".join(rs)
        position += len(front)
    offsets = [0] * len(sections)
    bodies = b""
    order = reversed(range(len(sections))) if reverse else range(len(sections))
    for index in order:
        name, keys = sections[index]
        offsets[index] = position
        if records_first:
            key_offsets = [at - position for at in front_at[index]]
            tail = b""
        else:
            at = 4 + len(raw(name)) + ENTRY_SIZE * len(keys)
            key_offsets = [at + sum(map(len, records[index][:i])) for i in range(len(keys))]
            tail = b"".join(records[index])
        body = section_body(name, key_offsets) + tail
        bodies += body
        position += len(body)
    return header(offsets) + front + bodies


def worked_example():
    return layout([("Main", [(INT32, "Width", [640]), (FLOAT32, "Scale", [1.5]),
                             (STRING, "Tags", ["ab", ""], True)])])


FLOATS = [0.0, 1.5, 16777216.0, 123456.789, 0.0078125, 0.0234375, 0.9999995, 1e-7, -1e-7,
          3.4028234663852886e38, -3.4028234663852886e38, 0x80000000, 0x7F800000, 0xFF800000,
          0x7FC00000, 0xFFC00001, 0x7F800001, 0x00000001, 0x007FFFFF, -9.81, 2.2]
INTS = [0, 1, -1, 9, 10, -10, 99999, 2147483647, -2147483648, 1000000000, -999999999]


def shared_body():
    """Two sections point at one body; two keys at one record."""
    start = HEADER_SIZE + 2 * ENTRY_SIZE
    name = "Twice"
    body_size = 4 + len(name) + 2 * ENTRY_SIZE
    record_offset = body_size
    body = section_body(name, [record_offset, record_offset])
    return header([start, start]) + body + key_record(INT32, "n", [7, 8], True)


def amplified(sections, keys, elements):
    """Many directory entries on one body and one record: huge legal output."""
    start = HEADER_SIZE + sections * ENTRY_SIZE
    body_size = 4 + 1 + keys * ENTRY_SIZE
    body = section_body("A", [body_size] * keys)
    record = key_record(INT32, "k", list(range(elements)), True)
    return header([start] * sections) + body + record


def single_section(keys, name="S"):
    return layout([(name, keys)])


def key_at(record_position, type_byte=0, extra=b""):
    """One section whose one key lies at an arbitrary position (as a 32-bit sum)."""
    start = HEADER_SIZE + ENTRY_SIZE
    body = section_body("S", [(record_position - start) & 0xFFFFFFFF])
    return header([start]) + body + extra


def longest_line():
    """A 65,535-byte key name and string: the longest line the format allows."""
    return single_section([(STRING, b"n" * 0xFFFF, [b"v" * 0xFFFF])])


def seeds():
    example = worked_example()
    yield "worked_example", example
    yield "empty_file_zero_sections", header([])
    yield "signature_only", u32(REG_SIGNATURE)
    yield "wrong_signature", b"\xFB\x3E\xAB\x46" + example[4:]
    yield "short_signature", example[:3]
    yield "zero_keys", layout([("Empty", []), ("AlsoEmpty", [])])
    yield "empty_names", single_section([(INT32, "", [5]), (STRING, "", [""])], name="")
    yield "int32_values", single_section([(INT32, "i", [v]) for v in INTS[:4]] +
                                         [(INT32, "a", INTS, True)])
    yield "float32_values", single_section([(FLOAT32, "f", [FLOATS[1]])] +
                                           [(FLOAT32, "a", FLOATS, True)])
    yield "string_values", single_section([
        (STRING, "s", ["plain"]),
        (STRING, "a", ["", "a=b", "[x]", "line\nbreak", b"zero\x00hidden", b"\xFF\xFE"], True)])
    yield "zero_byte_names", layout([(b"Sec\x00tion", [(INT32, b"ke\x00y", [1]),
                                                       (STRING, b"\x00", [b"\x00"])])])
    yield "empty_arrays", single_section([(INT32, "i", [], True), (FLOAT32, "f", [], True),
                                          (STRING, "s", [], True)])
    yield "one_element_arrays", single_section([(INT32, "i", [3], True),
                                                (FLOAT32, "f", [0.5], True),
                                                (STRING, "s", ["x"], True)])
    yield "config_like", layout([
        ("Display", [(INT32, "Width", [1920]), (INT32, "Height", [1080]),
                     (FLOAT32, "Gamma", [2.2]), (STRING, "Mode", ["fullscreen"])]),
        ("Physics", [(FLOAT32, "Gravity", [-9.81]), (INT32, "Steps", [1, 2, 4, 8], True)]),
        ("Paths", [(STRING, "Search", ["data/maps", "data/sounds"], True)])])
    yield "reversed_bodies", layout([("First", [(INT32, "a", [1])]),
                                     ("Second", [(INT32, "b", [2])]),
                                     ("Third", [(STRING, "c", ["3"])])], reverse=True)
    yield "wrapped_key_offsets", layout([("Back", [(INT32, "x", [1]), (STRING, "y", ["z"])]),
                                         ("More", [(FLOAT32, "w", [0.25])])],
                                        records_first=True)
    yield "shared_body", shared_body()
    yield "amplified_output", amplified(40, 40, 100)
    for type_byte in (0x03, 0x7F, 0x83, 0xFF):
        yield f"unknown_type_{type_byte:02x}", single_section(
            [(INT32, "ok", [1]), (INT32, "bad", [2], False, type_byte)])
    yield "section_seek_limit", header([0x80000000])
    yield "section_seek_last", header([0x7FFFFFFF])
    yield "section_past_end", header([4096])
    yield "key_seek_wraps_high", key_at(0x80000000)
    yield "key_past_end", key_at(4096)
    yield "section_count_max_short", header([12], section_count=0xFFFF)
    yield "key_count_max_short", header([12]) + u16(0xFFFF) + byte_string("K") + u16(1)
    yield "name_length_max_short", header([12]) + u16(0) + u16(0xFFFF) + b"abc"
    yield "array_count_max_short", single_section([(INT32, "ok", [1])]) + \
        key_record(INT32, "big", [], True)[:-2] + u16(0xFFFF) + b"\x01\x02\x03"
    for cut in (5, 11, 15, 19, 25, 40, 44, 47, 56, 61, 70, 72, 74, 76):
        yield f"worked_example_cut_{cut}", example[:cut]
    yield "string_array_cut", single_section([(STRING, "s", ["one", "two", "three"])])[:-3]
    yield "float_array_cut", single_section([(FLOAT32, "f", [1.0, 2.0, 3.0])])[:-1]
    yield "longest_line", longest_line()


def main():
    out_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "corpus"
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (out_dir / f"{name}.reg").write_bytes(data)


if __name__ == "__main__":
    main()
