// The shape of INI lines: "[name]\n" for a section and "name=value\n" for
// each value. Names and strings are raw bytes from the file, written as they
// are, without quoting or escaping, up to their first zero byte.
#pragma once

#include "ini/out_buffer.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Names and most strings are short. A run of at most SHORT_RUN bytes whose
// first SHORT_RUN bytes all lie inside the input (before `input_end`) is
// scanned with two 16-byte compares and copied as SHORT_RUN bytes, without a
// call to memchr or memcpy and without their branches on the length; the
// bytes past the run are looked at, never counted in the text. Longer runs,
// and short ones at the very end of the input, take the library calls. The
// compares are SSE2, which every x86-64 processor has; elsewhere a byte loop
// gives the same bits.
inline constexpr size_t SHORT_RUN = 32;

inline bool is_short_run(const unsigned char* bytes, size_t length, const unsigned char* input_end)
{
    return length <= SHORT_RUN && static_cast<size_t>(input_end - bytes) >= SHORT_RUN;
}

// One bit per byte of the SHORT_RUN bytes at `bytes`, in memory order, set
// for the zero bytes.
#if defined(__SSE2__)
inline uint32_t zero_byte_bits(const unsigned char* bytes)
{
    __m128i zero = _mm_setzero_si128();
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
    auto low_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)));
    auto high_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero)));
    return low_bits | high_bits << 16;
}
#else
// Processors without SSE2: the same bits, byte by byte.
inline uint32_t zero_byte_bits(const unsigned char* bytes)
{
    uint32_t bits = 0;
    for (unsigned at = 0; at < SHORT_RUN; ++at) {
        bits |= uint32_t{bytes[at] == 0} << at;
    }
    return bits;
}
#endif

// How many bytes of a byte string are written: all of them, or those before
// the first zero byte.
inline size_t visible_length(const unsigned char* bytes, size_t length,
                             const unsigned char* input_end)
{
    if (is_short_run(bytes, length, input_end)) {
        uint64_t stops = uint64_t{zero_byte_bits(bytes)} | uint64_t{1} << length;
        return static_cast<size_t>(std::countr_zero(stops));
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
