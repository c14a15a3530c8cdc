// The shape of INI lines: "[name]\n" for a section and "name=value\n" for
// each value. Names and strings are raw bytes from the file, written as they
// are, without quoting or escaping, up to their first zero byte.
#pragma once

#include "ini/out_buffer.h"

#include <cstddef>
#include <cstring>

// How many bytes of a byte string are written: all of them, or those before
// the first zero byte.
inline size_t visible_length(const unsigned char* bytes, size_t length)
{
    const void* zero = length != 0 ? std::memchr(bytes, 0, length) : nullptr;
    return zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes) : length;
}

inline char* write_bytes(char* dst, const unsigned char* bytes, size_t length)
{
    std::memcpy(dst, bytes, length);
    return dst + length;
}

// The "name=" that starts each value line of a key.
inline char* write_line_prefix(char* dst, const unsigned char* name, size_t name_length)
{
    dst = write_bytes(dst, name, name_length);
    *dst++ = '=';
    return dst;
}

// Copies a key's line prefix from an earlier line of that key in the same
// buffer, in whole 16-byte chunks: bytes up to 15 past the prefix are scratch,
// which the rest of the line overwrites. Each chunk is loaded before it is
// stored, so the source may run into the destination; the prefix itself lies
// wholly before it.
inline char* copy_line_prefix(char* dst, const char* earlier, size_t prefix_length)
{
    for (size_t at = 0; at < prefix_length; at += 16) {
        char chunk[16];
        std::memcpy(chunk, earlier + at, sizeof chunk);
        std::memcpy(dst + at, chunk, sizeof chunk);
    }
    return dst + prefix_length;
}

// Bytes that copy_line_prefix may write past the prefix.
inline constexpr size_t PREFIX_SCRATCH = 15;

inline void write_section_line(out_buffer* out, const unsigned char* name, size_t name_length)
{
    size_t shown = visible_length(name, name_length);
    char* line = out_reserve(out, shown + 3);
    *line++ = '[';
    line = write_bytes(line, name, shown);
    *line++ = ']';
    *line++ = '\n';
    out_commit(out, line);
}
