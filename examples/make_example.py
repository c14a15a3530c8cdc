#!/usr/bin/env python3
"""Writes examples/example.reg, a small REG file that shows the whole format.

Three sections hold int32, float32 and string keys, single values and arrays,
an empty array, and one float of each special kind. Section bodies are stored
after the directory in reverse order, and one key record lies before its
section body (its key offset wraps modulo 2^32), so the file also shows that
the directories, not the byte order, decide what is written.

Usage: python3 examples/make_example.py [output.reg]
"""

import struct
import sys
from pathlib import Path

REG_SIGNATURE = 0x45AB3EFB
ARRAY_FLAG = 0x80
TYPE_INT32, TYPE_FLOAT32, TYPE_STRING = 0, 1, 2


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def byte_string(text):
    data = text.encode("utf-8")
    return u16(len(data)) + data


def key_record(type_code, name, values, array):
    record = bytes([type_code | (ARRAY_FLAG if array else 0)]) + byte_string(name)
    if array:
        record += u16(len(values))
    for value in values:
        if type_code == TYPE_INT32:
            record += struct.pack("<i", value)
        elif type_code == TYPE_FLOAT32:
            record += struct.pack("<I", value) if isinstance(value, int) else struct.pack("<f", value)
        else:
            record += byte_string(value)
    return record


# (tag, name, [(tag, type, key name, values, array)])
SECTIONS = [
    (1, "Display", [
        (10, TYPE_INT32, "Width", [1920], False),
        (11, TYPE_INT32, "Height", [1080], False),
        (12, TYPE_FLOAT32, "Gamma", [2.2], False),
        (13, TYPE_STRING, "Mode", ["fullscreen"], False),
        (14, TYPE_INT32, "Offsets", [-1, 0, 2147483647, -2147483648], True),
    ]),
    (2, "Physics", [
        (20, TYPE_FLOAT32, "Gravity", [-9.81], False),
        (21, TYPE_FLOAT32, "Steps", [0.5, 0.25, 0.0078125, 123456.789, 3.4028234663852886e38], True),
        # +inf, -inf, a quiet NaN, a NaN with the sign bit set, negative zero, the smallest denormal
        (22, TYPE_FLOAT32, "Specials", [0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001, 0x80000000, 0x00000001], True),
        (23, TYPE_INT32, "Unused", [], True),
    ]),
    (3, "Paths", [
        (30, TYPE_STRING, "Search", ["data/maps", "data/sounds", ""], True),
        (31, TYPE_STRING, "Title", ["Übung = \"quoted\" [sic]"], False),
        (32, TYPE_STRING, "Empty", [], True),
    ]),
]

# One key record of Paths is stored in front of all section bodies.
FORWARD_KEY = ("Paths", "Title")


def build():
    header_size = 6 + 6 * len(SECTIONS)
    forward = b""
    bodies = {}
    forward_offset = header_size
    for _, name, keys in SECTIONS:
        for _, type_code, key_name, values, array in keys:
            if (name, key_name) == FORWARD_KEY:
                forward = key_record(type_code, key_name, values, array)
    position = header_size + len(forward)
    # Bodies are laid out in reverse directory order.
    for _, name, keys in reversed(SECTIONS):
        start = position
        records = b""
        directory = b""
        body_head = u16(len(keys)) + byte_string(name)
        records_start = len(body_head) + 6 * len(keys)
        for tag, type_code, key_name, values, array in keys:
            if (name, key_name) == FORWARD_KEY:
                directory += u16(tag) + u32(forward_offset - start)
                continue
            directory += u16(tag) + u32(records_start + len(records))
            records += key_record(type_code, key_name, values, array)
        bodies[name] = (start, body_head + directory + records)
        position += len(bodies[name][1])
    out = u32(REG_SIGNATURE) + u16(len(SECTIONS))
    for tag, name, _ in SECTIONS:
        out += u16(tag) + u32(bodies[name][0])
    out += forward
    for _, name, _ in reversed(SECTIONS):
        out += bodies[name][1]
    return out


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("example.reg")
    target.write_bytes(build())


if __name__ == "__main__":
    main()
