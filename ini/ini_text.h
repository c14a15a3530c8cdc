// The shape of INI lines: "[name]\n" for a section and "name=value\n" for
// each value. Names and strings are raw bytes from the file, written as they
// are, without quoting or escaping, up to their first zero byte.
#pragma once

#include "ini/out_buffer.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Names and most strings are short. A run of at most SHORT_RUN bytes whose
// first SHORT_RUN bytes all lie inside the input (before `input_end`) is
// scanned and copied with whole 8-byte words, without a call to memchr or
// memcpy; the bytes past the run are only looked at, never written out as
// text. Longer runs, and short ones at the very end of the input, take the
// library calls.
inline constexpr size_t SHORT_RUN = 16;

inline bool is_short_run(const unsigned char* bytes, size_t length, const unsigned char* input_end)
{
    return length <= SHORT_RUN && static_cast<size_t>(input_end - bytes) >= SHORT_RUN;
}

inline uint64_t load_word(const unsigned char* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// Index of the first zero byte of a word in memory order, 8 when there is
// none. Only a zero byte sets its top bit here without a borrow from a lower
// zero byte, so the lowest flag is exact.
inline size_t first_zero_byte(uint64_t word)
{
    uint64_t flags = (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
    return flags == 0 ? 8 : static_cast<size_t>(std::countr_zero(flags)) / 8;
}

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

// How many bytes of a byte string are written: all of them, or those before
// the first zero byte.
inline size_t visible_length(const unsigned char* bytes, size_t length,
                             const unsigned char* input_end)
{
    if (is_short_run(bytes, length, input_end)) {
        size_t zero = first_zero_byte(load_word(bytes));
        if (zero == 8) {
            zero = 8 + first_zero_byte(load_word(bytes + 8));
        }
        return zero < length ? zero : length;
    }
    const void* zero = length != 0 ? std::memchr(bytes, 0, length) : nullptr;
    return zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes) : length;
}

// Copies `length` bytes of input; a short run is copied as SHORT_RUN bytes,
// so `dst` needs that much room whatever `length` is.
inline char* write_bytes(char* dst, const unsigned char* bytes, size_t length,
                         const unsigned char* input_end)
{
    if (is_short_run(bytes, length, input_end)) {
        std::memcpy(dst, bytes, SHORT_RUN);
    } else {
        std::memcpy(dst, bytes, length);
    }
    return dst + length;
}

// The "name=" that starts each value line of a key.
inline char* write_line_prefix(char* dst, const unsigned char* name, size_t name_length,
                               const unsigned char* input_end)
{
    dst = write_bytes(dst, name, name_length, input_end);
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

static_assert(SHORT_RUN >= PREFIX_SCRATCH);

inline void write_section_line(out_buffer* out, const unsigned char* name, size_t name_length,
                               const unsigned char* input_end)
{
    size_t shown = visible_length(name, name_length, input_end);
    char* line = out_reserve(out, (shown > SHORT_RUN ? shown : SHORT_RUN) + 3);
    *line++ = '[';
    line = write_bytes(line, name, shown, input_end);
    *line++ = ']';
    *line++ = '\n';
    out_commit(out, line);
}
