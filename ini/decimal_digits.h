// ASCII decimal digits of unsigned integers, many at a time and without
// branches: the number text is built from these.
//
// A "digit word" holds up to eight ASCII digits, zero-padded, the first
// (most significant) digit in the lowest byte, so that storing the word
// little-endian puts the digits in reading order and shifting it right by
// 8 * k drops k leading digits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace decimal {

// '0' in every byte: added to packed digits (0 to 9 per byte) it gives
// their digit word.
inline constexpr uint64_t ASCII_ZEROS = 0x3030303030303030ull;

// The most bytes any writer below stores from its `dst`, text and scratch:
// put_text_from's three 16-byte moves. The byte loops store less (16).
inline constexpr size_t DIGIT_TEXT_STORE_MAX = 48;

// "00" to "99", each pair as the 16-bit digit word of its two digits, so
// that one indexed load fetches a pair.
struct digit_pair_table {
    uint16_t pair[100];
};

inline constexpr digit_pair_table DIGIT_PAIRS = [] {
    digit_pair_table table{};
    for (unsigned value = 0; value < 100; ++value) {
        table.pair[value] = static_cast<uint16_t>(('0' + value / 10) | ('0' + value % 10) << 8);
    }
    return table;
}();

// The digit word of value < 100.
inline constexpr uint64_t two_digits(uint32_t value)
{
    return DIGIT_PAIRS.pair[value];
}

#if defined(__SSE2__)
// The four digits of each of two values below 10^4, as the 16-bit lanes
// [a, b, c, d, e, f, g, h] of abcd and efgh. Each value is spread over four
// lanes, which are divided by 1000, 100, 10 and 1 at once (a multiplication
// by a rounded-up reciprocal, then one by a power of two for the lane's
// shift; exact below 10^4, the first scaled by 4 to keep the precision),
// giving [a, ab, abc, abcd]; taking ten times each lane's left neighbour
// away leaves one digit per lane.
inline __m128i digit_lanes(uint32_t abcd, uint32_t efgh)
{
    constexpr auto RECIPROCALS = static_cast<long long>(0x8000'3334'147B'20C5ull);
    constexpr auto SHIFTS = static_cast<long long>(0x8000'2000'0800'0080ull);
    __m128i spread = _mm_cvtsi32_si128(static_cast<int>(abcd << 2 | efgh << 18));
    spread = _mm_unpacklo_epi16(spread, spread);
    spread = _mm_unpacklo_epi32(spread, spread);
    __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(spread, _mm_set1_epi64x(RECIPROCALS)),
                                       _mm_set1_epi64x(SHIFTS));
    // The last lane of each four leaves the word: its factor does not matter,
    // and a 0 there keeps this one multiplication rather than shifts and adds.
    __m128i tens =
        _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_setr_epi16(10, 10, 10, 0, 10, 10, 10, 0)), 16);
    return _mm_sub_epi16(prefixes, tens);
}

inline __m128i eight_digit_lanes(uint32_t value)
{
    uint32_t high = value / 10000;
    return digit_lanes(high, value - high * 10000);
}

inline __m128i ascii(__m128i packed_digits)
{
    return _mm_add_epi8(packed_digits, _mm_set1_epi8('0'));
}

// The low eight bytes of a vector: one move to a 64-bit register on x86-64,
// which 32-bit x86 lacks; there the bytes are copied out.
inline uint64_t low_eight_bytes(__m128i vector)
{
#if defined(__x86_64__)
    return static_cast<uint64_t>(_mm_cvtsi128_si64(vector));
#else
    uint64_t bytes;
    std::memcpy(&bytes, &vector, sizeof bytes);
    return bytes;
#endif
}

// The digits of value < 10^8, each as a byte of 0 to 9, in digit-word order.
inline uint64_t eight_packed_digits(uint32_t value)
{
    __m128i lanes = eight_digit_lanes(value);
    return low_eight_bytes(_mm_packus_epi16(lanes, lanes));
}

// The four-digit groups of two values below 10^8, [g0, g1] of `high` and
// [g2, g3] of `low`, each as a pair of 16-bit lanes [g / 100, g % 100]. Both
// values are split at 10^4 in their 64-bit lanes at once: the quotient is
// (x * 0xD1B71759) >> 45, exact for x < 2^32. Each group, times four, is
// then doubled into a lane pair, which becomes [g / 100, g] by reciprocal
// and shift, as in digit_lanes, and then [g / 100, g % 100].
inline __m128i hundreds_lanes(uint32_t high, uint32_t low)
{
    __m128i values = _mm_set_epi64x(static_cast<long long>(low), static_cast<long long>(high));
    __m128i quotients =
        _mm_srli_epi64(_mm_mul_epu32(values, _mm_set1_epi32(static_cast<int>(0xD1B7'1759u))), 45);
    __m128i remainders = _mm_sub_epi32(values, _mm_mul_epu32(quotients, _mm_set1_epi32(10000)));
    __m128i groups = _mm_slli_epi16(_mm_or_si128(quotients, _mm_slli_epi64(remainders, 16)), 2);
    __m128i spread = _mm_shufflehi_epi16(_mm_shufflelo_epi16(groups, 0x50), 0x50);
    __m128i hundreds =
        _mm_mulhi_epu16(_mm_mulhi_epu16(spread, _mm_set1_epi32(static_cast<int>(0x8000'147Bu))),
                        _mm_set1_epi32(static_cast<int>(0x8000'0800u)));
    // 100 times each pair's first lane, moved into its second; the second
    // lane's own product leaves the pair, and a 0 factor there keeps this
    // one multiplication rather than shifts and adds.
    __m128i hundreds_times_100 = _mm_mullo_epi16(hundreds, _mm_set1_epi32(100));
    return _mm_sub_epi16(hundreds, _mm_slli_epi32(hundreds_times_100, 16));
}

// '0' in every byte of a float's text but the '.' after the units digit.
inline __m128i point_text_zeros()
{
    return _mm_setr_epi8('0', '0', '0', '0', '0', '0', '0', '0', '0', '.', '0', '0', '0', '0', '0',
                         '0');
}

// The text of a float for high < 10^8 and low < 10^7, from one conversion:
// high's eight digits, then low's seven with a '.' after the first. Each lane
// v < 100 of hundreds_lanes becomes its tens digit t = v * 6554 >> 16 and
// its ones digit v - 10t as the bytes t + 256 (v - 10t) = 256v - 2559t.
// Low's first pair is a lone digit (low < 10^7): its lane keeps only the
// ones digit, v - 10t, leaving the byte after it for the '.'.
inline __m128i point_text(uint32_t high, uint32_t low)
{
    __m128i pairs = hundreds_lanes(high, low);
    __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
    __m128i digits = _mm_sub_epi16(
        _mm_mullo_epi16(pairs, _mm_setr_epi16(256, 256, 256, 256, 1, 256, 256, 256)),
        _mm_mullo_epi16(tens, _mm_setr_epi16(2559, 2559, 2559, 2559, 10, 2559, 2559, 2559)));
    return _mm_add_epi8(digits, point_text_zeros());
}

// Stores the bytes of `text` from the `skip`-th on (skip <= 16) at `dst` in
// one 16-byte store, scratch after them, and returns the end of the text. SSE2
// has no byte shift by a variable count: the text is stored twice in the room
// after `dst`, from dst + 16, and loaded back from `skip`, three moves instead
// of shifts and selects on its two halves. The room needs no stack frame.
// Writes DIGIT_TEXT_STORE_MAX bytes from `dst`.
inline char* put_text_from(char* dst, __m128i text, unsigned skip)
{
    static_assert(DIGIT_TEXT_STORE_MAX == 16 + 2 * sizeof(__m128i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), text);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), text);
    std::memcpy(dst, dst + 16 + skip, 16);
    return dst + 16 - skip;
}

// The sixteen ASCII digits of high * 10^8 + low, for high and low below
// 10^8, in reading order: each lane of hundreds_lanes split into two digits
// as for a float's text.
inline __m128i sixteen_digit_text(uint32_t high, uint32_t low)
{
    __m128i pairs = hundreds_lanes(high, low);
    __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
    __m128i digits =
        _mm_sub_epi16(_mm_slli_epi16(pairs, 8), _mm_mullo_epi16(tens, _mm_set1_epi16(2559)));
    return ascii(digits);
}
#else
// Processors without SSE2: the same words from four pair lookups.
inline uint64_t eight_digit_word(uint32_t value)
{
    uint32_t high = value / 10000;
    uint32_t low = value - high * 10000;
    return two_digits(high / 100) | two_digits(high % 100) << 16 | two_digits(low / 100) << 32 |
           two_digits(low % 100) << 48;
}

inline uint64_t eight_packed_digits(uint32_t value)
{
    return eight_digit_word(value) - ASCII_ZEROS;
}

inline void two_eight_digit_words(uint32_t first, uint32_t second, uint64_t* first_word,
                                  uint64_t* second_word)
{
    *first_word = eight_digit_word(first);
    *second_word = eight_digit_word(second);
}

// High's eight digits as packed digits, and the digit word of low's seven
// with a '.' after the first.
inline void digits_and_point_text(uint32_t high, uint32_t low, uint64_t* high_digits,
                                  uint64_t* low_text)
{
    *high_digits = eight_digit_word(high) - ASCII_ZEROS;
    uint64_t word = eight_digit_word(low); // '0', then the units digit and the decimals
    *low_text = (word >> 8 & 0xFF) | uint64_t{'.'} << 8 | (word >> 16) << 16;
}
#endif

// Stores a digit word's bytes, lowest first, whatever the host's byte order,
// and returns the end of its first `count` bytes: the rest are scratch.
inline char* put_digit_word(char* dst, uint64_t word, unsigned count)
{
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    std::memcpy(dst, &word, sizeof word);
    return dst + count;
}

// All sixteen digits of high * 10^8 + low, for high and low below 10^8,
// leading zeros included: one 16-byte store where SSE2 builds them in one
// vector.
inline char* put_sixteen_digits(char* dst, uint32_t high, uint32_t low)
{
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), sixteen_digit_text(high, low));
    return dst + 16;
#else
    uint64_t high_word;
    uint64_t low_word;
    two_eight_digit_words(high, low, &high_word, &low_word);
    dst = put_digit_word(dst, high_word, 8);
    return put_digit_word(dst, low_word, 8);
#endif
}

// The digits of high * 10^8 + low, not 0, without its leading zeros. Their
// count comes from the digits themselves: the leading '0' bytes of the text,
// found by one compare of the whole vector where SSE2 builds it. Writes 48
// bytes (16 without SSE2) and returns the end of the text.
inline char* put_significant_digits(char* dst, uint32_t high, uint32_t low)
{
#if defined(__SSE2__)
    __m128i text = sixteen_digit_text(high, low);
    auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('0'))));
    // The bit above the sixteen stops the count: a value that is not 0 has a
    // digit other than '0' before it anyway.
    return put_text_from(dst, text, static_cast<unsigned>(std::countr_zero(~zeros | 1u << 16)));
#else
    uint64_t high_word;
    uint64_t low_word;
    two_eight_digit_words(high, low, &high_word, &low_word);
    // The packed digits: a zero byte is a '0'.
    uint64_t high_digits = high_word ^ ASCII_ZEROS;
    uint64_t low_digits = low_word ^ ASCII_ZEROS;
    if (high_digits != 0) {
        auto skip = static_cast<unsigned>(std::countr_zero(high_digits)) / 8;
        dst = put_digit_word(dst, high_word >> (8 * skip), 8 - skip);
        return put_digit_word(dst, low_word, 8);
    }
    auto skip = static_cast<unsigned>(std::countr_zero(low_digits)) / 8;
    return put_digit_word(dst, low_word >> (8 * skip), 8 - skip);
#endif
}

// The digits of value < 10^8 without its leading zeros ("0" for 0), from one
// group of eight. Writes 8 bytes and returns the end of the text.
inline char* put_short_significant_digits(char* dst, uint32_t value)
{
    uint64_t digits = eight_packed_digits(value);
    // A digit's lowest set bit is among the low four of its byte, so the
    // zero bits below the first nonzero digit, rounded down to a byte, are
    // the leading zeros'. Bit 56 keeps the last digit.
    auto skip_bits = static_cast<unsigned>(std::countr_zero(digits | uint64_t{1} << 56)) & ~7u;
    return put_digit_word(dst, (digits | ASCII_ZEROS) >> skip_bits, 8 - skip_bits / 8);
}

// A float's text for high < 10^8 and low < 10^7: high's digits without
// leading zeros (none for 0), then low's seven with a '.' after the first.
// Writes 48 bytes (16 without SSE2) and returns the end of the text.
inline char* put_point_text(char* dst, uint32_t high, uint32_t low)
{
#if defined(__SSE2__)
    __m128i text = point_text(high, low);
    auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, point_text_zeros())));
    // Bit 8, the units digit, stops the count: it always shows.
    return put_text_from(dst, text, static_cast<unsigned>(std::countr_zero(~zeros | 1u << 8)));
#else
    uint64_t high_digits;
    uint64_t low_text;
    digits_and_point_text(high, low, &high_digits, &low_text);
    // The zero bits below the first nonzero digit number 8k + b, k leading
    // zero digits and b < 4, since a digit's lowest set bit is among the low
    // four of its byte: so (67 - zeros) / 8 digits show. With no nonzero
    // digit, bit 63 makes that none, and the word stored is overwritten by
    // the low text.
    auto zeros = static_cast<unsigned>(std::countr_zero(high_digits | uint64_t{1} << 63));
    dst = put_digit_word(dst, (high_digits | ASCII_ZEROS) >> (zeros & 56), (67 - zeros) / 8);
    return put_digit_word(dst, low_text, 8);
#endif
}

} // namespace decimal
