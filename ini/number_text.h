// Text of numbers in INI value lines, independent of any locale.
//
// write_int32_text writes a signed decimal: an optional '-', then the digits,
// no padding. write_float32_text writes what "%f" gives for the value widened
// to double: fixed notation, all integer digits, exactly six decimals,
// correctly rounded from the exact binary value with halfway cases to even,
// a '-' whenever the sign bit is set (so "-0.000000"), "inf"/"-inf", and
// "nan" for every NaN whatever its sign and payload.
//
// Both write at `dst`, which must have room for the maximum below, and return
// the end of the text. Neither writes a terminator.
//
// put_int32_text and put_float32_text write the same text but store whole
// words: they may write scratch bytes after the text, up to NUMBER_TEXT_ROOM
// bytes from `dst`. The value printers use them, with that room reserved in
// the output buffer, so that no line pays for a length-exact copy. They are
// defined here so that the printers' loops inline them.
#pragma once

#include "ini/decimal_digits.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t INT32_TEXT_MAX = 11;   // "-2147483648"
inline constexpr size_t FLOAT32_TEXT_MAX = 47; // '-', 39 digits, '.', 6 digits

// The most bytes put_int32_text and put_float32_text store from `dst`, text
// and scratch: a sign, then the widest store of the digit writers
// (decimal_digits.h); the number tests check every text against it. The
// value printers reserve NUMBER_TEXT_ROOM for a number and its newline, which
// also covers the scratch of a copied prefix before it.
inline constexpr size_t NUMBER_TEXT_STORE_MAX = 1 + decimal::DIGIT_TEXT_STORE_MAX;
inline constexpr size_t NUMBER_TEXT_ROOM = 64;

static_assert(NUMBER_TEXT_STORE_MAX <= NUMBER_TEXT_ROOM &&
              FLOAT32_TEXT_MAX + 1 <= NUMBER_TEXT_ROOM && INT32_TEXT_MAX <= FLOAT32_TEXT_MAX);

char* write_int32_text(char* dst, int32_t value);

// Takes the float's bit pattern, so that NaN payloads reach it untouched.
char* write_float32_text(char* dst, uint32_t bits);

// The text of mantissa * 2^exponent and ".000000", for a normal float's
// mantissa (2^23 <= mantissa < 2^24, the top bit set) and exponent >= 6, so
// an integer of 2^29 or more. Out of line: inlined, its 128-bit arithmetic
// would make every float line save and restore registers.
char* put_large_float_text(char* dst, uint64_t mantissa, int exponent);

namespace number_text_parts {

inline constexpr uint64_t MICRO_UNITS = 1000000; // six decimals
inline constexpr uint64_t TEN_POW_7 = 10000000;
inline constexpr uint32_t TEN_POW_8 = 100000000;

// The digits of an int32 magnitude above its low eight, 0 to 21: the digit
// word of their text without leading zeros (none at all for 0), and their
// count.
struct high_digits_table {
    uint16_t text[22];
    uint8_t count[22];
};

inline constexpr high_digits_table HIGH_DIGITS = [] {
    high_digits_table table{};
    for (uint32_t high = 0; high < 22; ++high) {
        uint32_t count = high >= 10 ? 2 : high >= 1 ? 1 : 0;
        table.text[high] = static_cast<uint16_t>(decimal::two_digits(high) >> (8 * (2 - count)));
        table.count[high] = static_cast<uint8_t>(count);
    }
    return table;
}();

// A float below 2^29 has at most nine integer digits; from 2^29 on it is an
// integer, which put_large_float_text writes.
inline constexpr uint32_t SMALL_FLOAT_MAX_FIELD = 155; // the exponent field of 2^28

// m * 2^(field - 150) * 10^6 for m < 2^24 and field <= 155, rounded to the
// nearest integer with halfway cases to even: below 2^29 * 10^6 < 2^49. It is
// m * 10^6 * 2^6 (below 2^50) shifted right by s = 156 - field, at least 1:
// adding 2^(s-1) - 1 plus the quotient's lowest bit rounds exactly. Any
// shift past 50 gives 0 and 63 stands for them all, so field 0 (subnormals,
// whatever their mantissa) comes out 0 too. The shift and 2^(s-1) - 1 of
// each field come from a table.
struct rounding_table {
    uint64_t half_less_one[SMALL_FLOAT_MAX_FIELD + 1];
    uint8_t shift[SMALL_FLOAT_MAX_FIELD + 1];
};

inline constexpr rounding_table ROUNDING = [] {
    rounding_table table{};
    for (uint32_t field = 0; field <= SMALL_FLOAT_MAX_FIELD; ++field) {
        uint32_t shift = std::min(156 - field, 63u);
        table.shift[field] = static_cast<uint8_t>(shift);
        table.half_less_one[field] = (uint64_t{1} << (shift - 1)) - 1;
    }
    return table;
}();

inline uint64_t micro_units(uint64_t mantissa, uint32_t field)
{
    uint64_t scaled = mantissa * (MICRO_UNITS << 6);
    unsigned shift = ROUNDING.shift[field];
    uint64_t odd = (scaled >> shift) & 1;
    return (scaled + ROUNDING.half_less_one[field] + odd) >> shift;
}

inline char* write_literal(char* dst, const char* text, size_t length)
{
    std::memcpy(dst, text, length);
    return dst + length;
}

} // namespace number_text_parts

inline char* put_int32_text(char* dst, int32_t value)
{
    using namespace number_text_parts;
    using namespace decimal;
    // Signs alternate at random in real data: no branch on them.
    uint32_t negative = static_cast<uint32_t>(value) >> 31;
    uint32_t magnitude =
        negative != 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    *dst = '-';
    dst += negative;
    uint32_t high = magnitude / TEN_POW_8;
    uint64_t low_digits = eight_packed_digits(magnitude - high * TEN_POW_8);
    uint64_t head = HIGH_DIGITS.text[high];
    // The low digits lose their leading zeros only when there are no high
    // digits, whose text is then 0, and never the last: or-ed in, the head's
    // text and bit 56 bound the zero bytes counted from the first digit.
    auto skip_bits =
        static_cast<unsigned>(std::countr_zero(low_digits | head | uint64_t{1} << 56)) & ~7u;
    dst = put_digit_word(dst, head, HIGH_DIGITS.count[high]);
    return put_digit_word(dst, (low_digits | ASCII_ZEROS) >> skip_bits, 8 - skip_bits / 8);
}

// Takes the float's bit pattern, as write_float32_text does.
inline char* put_float32_text(char* dst, uint32_t bits)
{
    using namespace number_text_parts;
    using namespace decimal;
    uint32_t field = (bits >> 23) & 0xFF;
    uint32_t fraction = bits & 0x7FFFFF;
    if (field == 0xFF) {
        if (fraction != 0) {
            return write_literal(dst, "nan", 3);
        }
        return (bits >> 31) != 0 ? write_literal(dst, "-inf", 4) : write_literal(dst, "inf", 3);
    }
    *dst = '-';
    dst += bits >> 31;

    uint64_t mantissa = fraction | 0x800000u; // field 0 included: see micro_units
    if (field > SMALL_FLOAT_MAX_FIELD) {
        return put_large_float_text(dst, mantissa, static_cast<int>(field) - 150);
    }
    uint64_t units = micro_units(mantissa, field);
    auto tens = static_cast<uint32_t>(units / TEN_POW_7);
    return put_point_text(dst, tens, static_cast<uint32_t>(units - tens * TEN_POW_7));
}
