#include "ini/number_text.h"

#include <cstring>

namespace {

using namespace decimal;
using number_text_parts::TEN_POW_8;

__extension__ typedef unsigned __int128 uint128;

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

} // namespace

char* put_large_float_text(char* dst, uint64_t mantissa, int exponent)
{
    dst = put_u128_text(dst, static_cast<uint128>(mantissa) << exponent);
    return number_text_parts::write_literal(dst, ".000000", 7);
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
