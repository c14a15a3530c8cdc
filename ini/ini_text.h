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
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

// Names and most strings are short. A byte string of fewer than RUN bytes
// whose first RUN bytes all lie inside the input (before `input_end`) is
// copied as RUN whole bytes while 16-byte compares find its first zero byte,
// without a call to memchr or memcpy and without their branches on the
// length; the bytes past the string are copied as scratch, never counted in
// the text. Longer strings, and short ones at the very end of the input, take
// the library calls. The compares are SSE2, which every x86-64 processor has;
// elsewhere a byte loop gives the same bits.
//
// Names are short in every file seen: NAME_RUN covers them in two compares.
// String values run longer (paths, sentences): STRING_RUN covers nearly all.
inline constexpr size_t NAME_RUN = 32;
inline constexpr size_t STRING_RUN = 64;

template <size_t RUN>
inline bool is_short_run(const unsigned char* bytes, size_t length, const unsigned char* input_end)
{
    return length < RUN && static_cast<size_t>(input_end - bytes) >= RUN;
}

// Copies the RUN bytes at `bytes` to `dst` and returns one bit per byte, in
// memory order, set for the zero bytes. RUN is 16, 32, 48 or 64.
template <size_t RUN>
inline uint64_t copy_run_and_find_zeros(char* dst, const unsigned char* bytes)
{
    static_assert(RUN % 16 == 0 && RUN <= 64);
    uint64_t zeros = 0;
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    for (size_t at = 0; at < RUN; at += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), chunk);
        auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
        zeros |= uint64_t{bits} << at;
    }
#elif defined(__wasm_simd128__)
    // The WebAssembly module's twin of the SSE2 loop.
    v128_t zero = wasm_i8x16_splat(0);
    for (size_t at = 0; at < RUN; at += 16) {
        v128_t chunk = wasm_v128_load(bytes + at);
        wasm_v128_store(dst + at, chunk);
        auto bits = static_cast<uint32_t>(wasm_i8x16_bitmask(wasm_i8x16_eq(chunk, zero)));
        zeros |= uint64_t{bits} << at;
    }
#else
    // Processors without SSE2: the same bits, byte by byte.
    for (size_t at = 0; at < RUN; ++at) {
        zeros |= uint64_t{bytes[at] == 0} << at;
    }
    std::memcpy(dst, bytes, RUN);
#endif
    return zeros;
}

// Copies a long string in 16-byte chunks, the last one ending at its last
// byte, so nothing past the string is read or written. The library's copy
// does the same work, but it moves strings of a few kilobytes with a string
// instruction that callgrind counts once per byte.
inline void copy_long_bytes(char* dst, const unsigned char* bytes, size_t length)
{
    if (length < 16) {
        std::memcpy(dst, bytes, length);
        return;
    }
    for (size_t at = 0; at < length - 16; at += 16) {
        std::memcpy(dst + at, bytes + at, 16);
    }
    std::memcpy(dst + length - 16, bytes + length - 16, 16);
}

// Writes a short run (is_short_run<RUN>) up to its first zero byte as RUN
// whole bytes and returns the end of its text.
template <size_t RUN>
inline char* write_short_run(char* dst, const unsigned char* bytes, size_t length)
{
    // The bit at `length` stands for the end of the string.
    uint64_t stops = copy_run_and_find_zeros<RUN>(dst, bytes) | uint64_t{1} << length;
    return dst + static_cast<unsigned>(std::countr_zero(stops));
}

// Writes a byte string up to its first zero byte and returns the end of what
// was written. A short run is copied as RUN bytes, so `dst` needs room for
// the larger of `length` and RUN bytes.
template <size_t RUN>
inline char* write_visible_bytes(char* dst, const unsigned char* bytes, size_t length,
                                 const unsigned char* input_end)
{
    if (is_short_run<RUN>(bytes, length, input_end)) {
        return write_short_run<RUN>(dst, bytes, length);
    }
    if (length == 0) {
        return dst;
    }
    // The last byte first: if the mapped file has shrunk, the fault strikes
    // at the end of the string, before any of it is copied.
    (void)*static_cast<const volatile unsigned char*>(bytes + length - 1);
    const void* zero = std::memchr(bytes, 0, length);
    size_t shown =
        zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes) : length;
    copy_long_bytes(dst, bytes, shown);
    return dst + shown;
}

// The rooms below are the most bytes each writer may store for a given
// length, text and scratch; the printers derive every line's room from them.
//
// write_visible_bytes<RUN> (and write_short_run<RUN>, for a short run) for a
// string of `length` bytes: RUN bytes while the run is short, the string's
// own bytes, exactly, when it is long.
template <size_t RUN>
inline constexpr size_t visible_bytes_room(size_t length)
{
    return length > RUN ? length : RUN;
}

// The "name=" that starts each value line of a key.
inline constexpr size_t line_prefix_room(size_t name_length)
{
    return visible_bytes_room<NAME_RUN>(name_length) + 1;
}

inline char* write_line_prefix(char* dst, const unsigned char* name, size_t name_length,
                               const unsigned char* input_end)
{
    dst = write_visible_bytes<NAME_RUN>(dst, name, name_length, input_end);
    *dst++ = '=';
    return dst;
}

// Most names are under 16 bytes: for those whose 16 bytes lie in the input
// (is_short_run<SHORT_NAME_RUN>), one 16-byte compare finds the end of the
// name.
inline constexpr size_t SHORT_NAME_RUN = 16;

inline constexpr size_t short_line_prefix_room()
{
    return SHORT_NAME_RUN + 1;
}

inline char* write_short_line_prefix(char* dst, const unsigned char* name, size_t name_length)
{
    dst = write_short_run<SHORT_NAME_RUN>(dst, name, name_length);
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

// A prefix of `prefix_length` bytes as copy_line_prefix stores it, in whole
// chunks. Whatever follows a copied prefix on its line must store at least
// the scratch past it (copied_prefix_scratch), so that the prefix's room
// and that of the rest of the line add up.
inline constexpr size_t copied_prefix_room(size_t prefix_length)
{
    return (prefix_length + 15) / 16 * 16;
}

inline constexpr size_t COPIED_PREFIX_SCRATCH = copied_prefix_room(1) - 1;

// A short prefix is copied as one chunk.
static_assert(copied_prefix_room(SHORT_NAME_RUN) <= short_line_prefix_room() &&
              visible_bytes_room<STRING_RUN>(0) >= COPIED_PREFIX_SCRATCH);

// "[name]\n".
inline constexpr size_t section_line_room(size_t name_length)
{
    return 1 + visible_bytes_room<NAME_RUN>(name_length) + 2;
}

static_assert(section_line_room(MAX_BYTE_STRING) <= MAX_LINE_LENGTH);

inline void write_section_line(out_buffer* out, const unsigned char* name, size_t name_length,
                               const unsigned char* input_end)
{
    char* line = out_reserve(out, section_line_room(name_length));
    *line++ = '[';
    line = write_visible_bytes<NAME_RUN>(line, name, name_length, input_end);
    *line++ = ']';
    *line++ = '\n';
    out_commit(out, line);
}
