#include "ini/number_text.h"

#include "ini/decimal_digits.h"

#include <cstring>

namespace {

using namespace decimal;

__extension__ typedef unsigned __int128 uint128;

constexpr uint64_t MICRO_UNITS = 1000000; // six decimals
constexpr uint32_t TEN_POW_8 = 100000000;
constexpr uint64_t TEN_POW_16 = 10000000000000000ull;
constexpr uint64_t FIVE_POW_16 = 152587890625ull;

// The digits of value < 10^16 from the `skip`-th on (skip < 16), in two
// 8-byte stores: the digit words of the high and the low eight digits, each
// shifted past the leading digits it skips. When the high word is skipped
// whole its store is overwritten by the low word's, which then starts at
// `dst`. Writes up to 16 bytes from `dst`.
char* put_sixteen_digits_from(char* dst, uint64_t value, unsigned skip)
{
    uint64_t high_word;
    uint64_t low_word;
    two_eight_digit_words(static_cast<uint32_t>(value / TEN_POW_8),
                          static_cast<uint32_t>(value % TEN_POW_8), &high_word, &low_word);
    unsigned high_skip = skip < 8 ? skip : 8;
    dst = put_digit_word(dst, high_skip < 8 ? high_word >> (8 * high_skip) : 0, 8 - high_skip);
    unsigned low_skip = skip - high_skip;
    return put_digit_word(dst, low_word >> (8 * low_skip), 8 - low_skip);
}

// A 32-bit value has at most ten digits: up to two above the low eight. Both
// parts are written with one 8-byte store each, shifted past their leading
// zeros. When the value has eight digits or fewer the high part's store is
// overwritten by the low part's, which then starts at `dst`; otherwise the
// low part follows the high part's one or two digits. The caller passes the
// digit word of value % 10^8: a float's comes with its decimals, from one
// conversion of sixteen digits. Inlined into both callers: a call would make
// them keep their own values in saved registers.
[[gnu::always_inline]] inline char* put_u32_text(char* dst, uint32_t value, uint64_t low_word)
{
    unsigned count = digit_count(value);
    uint32_t high = value / TEN_POW_8;
    unsigned high_count = count > 8 ? count - 8 : 0;
    unsigned low_count = count - high_count;
    dst = put_digit_word(dst, two_digits(high) >> (8 * (2 - high_count)), high_count);
    return put_digit_word(dst, low_word >> (8 * (8 - low_count)), low_count);
}

// (high * 2^64 + low) / divisor, for high < divisor, so that the quotient
// fits 64 bits: one hardware division where the processor has it, where the
// compiler would call its general 128-bit division.
uint64_t divide_wide(uint64_t high, uint64_t low, uint64_t divisor, uint64_t* remainder)
{
#if defined(__x86_64__) && defined(__GNUC__)
    uint64_t quotient;
    __asm__("divq %[divisor]"
            : "=a"(quotient), "=d"(*remainder)
            : "a"(low), "d"(high), [divisor] "rm"(divisor));
    return quotient;
#else
    uint128 dividend = static_cast<uint128>(high) << 64 | low;
    *remainder = static_cast<uint64_t>(dividend % divisor);
    return static_cast<uint64_t>(dividend / divisor);
#endif
}

// Integers below 2^128, of up to 39 digits: the largest float32 is below
// 2^128. The value is split into three groups of sixteen digits, top (below
// 2^128 / 10^32, seven digits) and middle and bottom; the first group that
// is not zero is written without its leading zeros, the rest in full.
//
// The quotient by 10^16 is below 2^75: as 10^16 is 2^16 * 5^16, it splits
// into top and middle by a 64-bit division of the quotient shifted right by
// 16 by 5^16, which the compiler does by a multiplication.
char* put_u128_text(char* dst, uint128 value)
{
    auto high = static_cast<uint64_t>(value >> 64);
    uint64_t bottom;
    uint64_t quotient_low =
        divide_wide(high % TEN_POW_16, static_cast<uint64_t>(value), TEN_POW_16, &bottom);
    uint64_t quotient_high = high / TEN_POW_16;
    uint64_t top = (quotient_high << 48 | quotient_low >> 16) / FIVE_POW_16;
    uint64_t middle = quotient_low - top * TEN_POW_16;
    if (top != 0) {
        dst = put_sixteen_digits_from(dst, top, 16 - digit_count(top));
        dst = put_sixteen_digits_from(dst, middle, 0);
    } else if (middle != 0) {
        dst = put_sixteen_digits_from(dst, middle, 16 - digit_count(middle));
    } else {
        return put_sixteen_digits_from(dst, bottom, 16 - digit_count(bottom));
    }
    return put_sixteen_digits_from(dst, bottom, 0);
}

char* write_literal(char* dst, const char* text, size_t length)
{
    std::memcpy(dst, text, length);
    return dst + length;
}

// m * 2^exponent * 10^6, for m < 2^24 and exponent <= 20, rounded to the
// nearest integer with halfway cases to even; it is below 2^64. For a right
// shift s, adding 2^(s-1) - 1 plus the quotient's lowest bit rounds exactly;
// m * 10^6 < 2^44, so any shift past 44 gives 0, and 63 stands for them all.
uint64_t micro_units(uint64_t mantissa, int exponent)
{
    uint64_t scaled = mantissa * MICRO_UNITS;
    if (exponent >= 0) {
        return scaled << exponent;
    }
    unsigned shift = exponent < -63 ? 63u : static_cast<unsigned>(-exponent);
    uint64_t odd = (scaled >> shift) & 1;
    return (scaled + (uint64_t{1} << (shift - 1)) - 1 + odd) >> shift;
}

// Below 2^32 the integer part is written as a 32-bit value; beyond, the value
// is an integer.
constexpr int SMALL_FLOAT_MAX_EXPONENT = 8;

// Values of 2^32 and more, in a call of their own: inlined, their 128-bit
// arithmetic would make every float line save and restore registers.
[[gnu::noinline]] char* put_large_float_text(char* dst, uint64_t mantissa, int exponent)
{
    dst = put_u128_text(dst, static_cast<uint128>(mantissa) << exponent);
    return write_literal(dst, ".000000", 7);
}

} // namespace

char* put_int32_text(char* dst, int32_t value)
{
    // Signs alternate at random in real data: no branch on them.
    uint32_t negative = static_cast<uint32_t>(value) >> 31;
    uint32_t magnitude = (static_cast<uint32_t>(value) ^ (0u - negative)) + negative;
    *dst = '-';
    return put_u32_text(dst + negative, magnitude, eight_digit_word(magnitude % TEN_POW_8));
}

char* put_float32_text(char* dst, uint32_t bits)
{
    uint32_t exponent_field = (bits >> 23) & 0xFF;
    uint32_t fraction = bits & 0x7FFFFF;
    if (exponent_field == 0xFF) {
        if (fraction != 0) {
            return write_literal(dst, "nan", 3);
        }
        return (bits >> 31) != 0 ? write_literal(dst, "-inf", 4) : write_literal(dst, "inf", 3);
    }
    *dst = '-';
    dst += bits >> 31;

    // The value is mantissa * 2^exponent exactly.
    uint64_t mantissa = exponent_field == 0 ? fraction : fraction | 0x800000u;
    int exponent = exponent_field == 0 ? -149 : static_cast<int>(exponent_field) - 150;

    if (exponent > SMALL_FLOAT_MAX_EXPONENT) {
        return put_large_float_text(dst, mantissa, exponent);
    }
    uint64_t units = micro_units(mantissa, exponent);
    auto integer = static_cast<uint32_t>(units / MICRO_UNITS);
    uint64_t integer_low_word;
    uint64_t decimals_word;
    two_eight_digit_words(integer % TEN_POW_8, static_cast<uint32_t>(units % MICRO_UNITS),
                          &integer_low_word, &decimals_word);
    dst = put_u32_text(dst, integer, integer_low_word);
    // '.', then the six decimals: the last six digits of an eight-digit word.
    return put_digit_word(dst, '.' | (decimals_word >> 16) << 8, 7);
}

char* write_int32_text(char* dst, int32_t value)
{
    char text[NUMBER_TEXT_ROOM];
    size_t length = static_cast<size_t>(put_int32_text(text, value) - text);
    std::memcpy(dst, text, length);
    return dst + length;
}

char* write_float32_text(char* dst, uint32_t bits)
{
    char text[NUMBER_TEXT_ROOM];
    size_t length = static_cast<size_t>(put_float32_text(text, bits) - text);
    std::memcpy(dst, text, length);
    return dst + length;
}
