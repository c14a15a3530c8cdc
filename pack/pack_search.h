// The search under the alignment (pack_align.cpp): lines split and
// hashed, their equivalence classes, Myers' search with its cost bound, and
// the clean-ups of its result (weak matches dropped, kept runs slid to the
// changes). The alignment's walk over a stretch, its anchors and windows,
// calls these, and the section compare of pack_unchanged.cpp calls
// same_prefix. Nothing here prints; a failed allocation returns false.
#pragma once

#include "pack/pack_align.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A window's runs of fewer lines than this that shift the alignment are
// dropped, and only lines in a block of this many found on both sides (or
// equal in place) are searched there.
inline constexpr size_t WINDOW_RUN_MIN = 16;

// The end of a line's content: `lf`, or the CR before it in CR LF text.
size_t content_end(const line_text& text, size_t begin, size_t lf);

#if defined(__SSE2__)
// A bit for each LF of bytes[0, 64), the first byte's lowest.
inline uint64_t line_feeds_in_64(const char* bytes)
{
    const __m128i line_feeds = _mm_set1_epi8('\n');
    auto mask = [&](size_t at) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        return uint64_t{
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feeds)))};
    };
    return mask(0) | mask(16) << 16 | mask(32) << 32 | mask(48) << 48;
}
#endif

// The lines of text[from, to) into `lines`.
[[nodiscard]] bool split_lines(const line_text& text, size_t from, size_t to,
                               growable<line_span>* lines);

// The bytes of a line mixed into `hash` a word at a time, the last bytes
// in one overlapping load, so that a line of a few words costs a few
// multiplies. Both line hashes start from this; each ends with its own
// finish.
inline uint64_t mix_word(uint64_t hash, uint64_t word)
{
    hash = (hash ^ word) * 0x9e3779b97f4a7c15u;
    return hash ^ (hash >> 32);
}

inline uint64_t word_at(const char* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

inline uint64_t mix_line_bytes(uint64_t hash, const char* bytes, size_t length)
{
    if (length >= 8) {
        for (size_t at = 0; at + 8 < length; at += 8) {
            hash = mix_word(hash, word_at(bytes + at));
        }
        return mix_word(hash, word_at(bytes + length - 8));
    }
    if (length >= 4) {
        uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + length - 4, 4);
        return mix_word(hash, low | uint64_t{high} << 32);
    }
    if (length != 0) {
        auto byte = [&](size_t at) { return uint64_t{static_cast<unsigned char>(bytes[at])}; };
        return mix_word(hash, byte(0) | byte(length / 2) << 8 | byte(length - 1) << 16);
    }
    return hash;
}

inline uint64_t line_hash_seed(size_t length)
{
    return (length + 1) * 0xc2b2ae3d27d4eb4fu;
}

// Of every byte of the line, with a full avalanche (lines of one hash are
// told apart by their bytes in any case).
uint64_t hash_bytes(const char* bytes, size_t length);

// How many bytes a[0, length) and b[0, length) begin with alike: memcmp a
// `chunk` at a time, a byte at a time only within the chunk that differs.
size_t same_prefix(const char* a, const char* b, size_t length, size_t chunk);

// mark_changes, and in a window (`in_window`) only the lines mark_window
// marked searched.
[[nodiscard]] bool mark_lines(const line_text& t, const line_text& e,
                              const growable<line_span>& t_lines,
                              const growable<line_span>& e_lines, align_scratch* scratch,
                              growable<unsigned char>* t_changed,
                              growable<unsigned char>* e_changed, bool in_window);

// Appends a run, joined to the last one where they touch.
[[nodiscard]] bool add_run(growable<aligned_run>* runs, aligned_run run);

[[nodiscard]] bool drop_weak_matches(growable<unsigned char>* t_changed,
                                     growable<unsigned char>* e_changed,
                                     growable<matched_run>* runs);

size_t common_head(const line_text& t, const line_text& e, size_t known);
size_t common_tail(const line_text& t, size_t t_end, const line_text& e, size_t e_end, size_t head);

[[nodiscard]] bool slide_to_changes(const line_text& t, const growable<line_span>& t_lines,
                                    growable<unsigned char>* t_changed,
                                    growable<unsigned char>* e_changed,
                                    growable<matched_run>* runs);
