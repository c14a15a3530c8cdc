#include "ini/number_text.h"

#include <cstring>

namespace {

using namespace decimal;
using number_text_parts::TEN_POW_8;

constexpr uint64_t TEN_POW_16 = 10000000000000000ull;

// value < 10^16, split at 10^8 for the digit builders.
char* put_sixteen_digits(char* dst, uint64_t value)
{
    return decimal::put_sixteen_digits(dst, static_cast<uint32_t>(value / TEN_POW_8),
                                       static_cast<uint32_t>(value % TEN_POW_8));
}

// value < 10^16 and not 0, without its leading zeros.
char* put_significant_digits(char* dst, uint64_t value)
{
    return decimal::put_significant_digits(dst, static_cast<uint32_t>(value / TEN_POW_8),
                                           static_cast<uint32_t>(value % TEN_POW_8));
}

// The mantissa of a float from 2^29 on is below 2^24 with its top bit set:
// shifted by 40 or less it stays below 2^64, by more it reaches 2^64.
constexpr int NARROW_EXPONENT_MAX = 40;

// Integers below 2^64, of up to 20 digits: a group of up to four digits
// above sixteen, each group from a division by a constant, which the
// compiler does by a multiplication.
char* put_u64_text(char* dst, uint64_t value)
{
    uint64_t high = value / TEN_POW_16;
    uint64_t low = value % TEN_POW_16;
    if (high == 0) {
        return put_significant_digits(dst, low);
    }
    dst = decimal::put_short_significant_digits(dst, static_cast<uint32_t>(high));
    return put_sixteen_digits(dst, low);
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 uint128;

constexpr uint64_t FIVE_POW_16 = 152587890625ull;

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

// Integers from 2^64 to below 2^128, of 20 to 39 digits: the largest float32
// is below 2^128. The value is split into three groups of sixteen digits,
// top (below 2^128 / 10^32, seven digits) and middle and bottom. At 2^64 or
// more the quotient by 10^16 is at least 1844, so middle is not 0 when top
// is: the first group that is not 0 is written without its leading zeros,
// the rest in full.
//
// The quotient by 10^16 is below 2^75: as 10^16 is 2^16 * 5^16, it splits
// into top and middle by a 64-bit division of the quotient shifted right by
// 16 by 5^16, which the compiler does by a multiplication.
char* put_wide_text(char* dst, uint128 value)
{
    auto high = static_cast<uint64_t>(value >> 64);
    uint64_t bottom;
    uint64_t quotient_low =
        divide_wide(high % TEN_POW_16, static_cast<uint64_t>(value), TEN_POW_16, &bottom);
    uint64_t quotient_high = high / TEN_POW_16;
    uint64_t top = (quotient_high << 48 | quotient_low >> 16) / FIVE_POW_16;
    uint64_t middle = quotient_low - top * TEN_POW_16;
    if (top != 0) {
        dst = decimal::put_short_significant_digits(dst, static_cast<uint32_t>(top));
        dst = put_sixteen_digits(dst, middle);
    } else {
        dst = put_significant_digits(dst, middle);
    }
    return put_sixteen_digits(dst, bottom);
}

char* put_wide_float_digits(char* dst, uint64_t mantissa, int exponent)
{
    return put_wide_text(dst, static_cast<uint128>(mantissa) << exponent);
}
#else
// Without 128-bit integers (32-bit processors), the same three groups of
// sixteen digits as five groups of eight, by dividing four 32-bit limbs,
// most significant first, by 10^8 five times: each step divides a 64-bit
// number, the remainder so far (below 10^8) above the next limb.
uint32_t divide_limbs_by_ten_pow_8(uint32_t (&limbs)[4])
{
    uint64_t remainder = 0;
    for (uint32_t& limb : limbs) {
        uint64_t part = remainder << 32 | limb;
        limb = static_cast<uint32_t>(part / TEN_POW_8);
        remainder = part % TEN_POW_8;
    }
    return static_cast<uint32_t>(remainder);
}

// mantissa * 2^exponent for NARROW_EXPONENT_MAX < exponent < 128 - 24, so
// from 2^64 on: the top group is below 2^128 / 10^32 and the middle one not 0,
// as in put_wide_text.
char* put_wide_float_digits(char* dst, uint64_t mantissa, int exponent)
{
    uint64_t high = exponent < 64 ? mantissa >> (64 - exponent) : mantissa << (exponent - 64);
    uint64_t low = exponent < 64 ? mantissa << exponent : 0;
    uint32_t limbs[4] = {static_cast<uint32_t>(high >> 32), static_cast<uint32_t>(high),
                         static_cast<uint32_t>(low >> 32), static_cast<uint32_t>(low)};
    uint32_t groups[5]; // least significant first
    for (uint32_t& group : groups) {
        group = divide_limbs_by_ten_pow_8(limbs);
    }
    if (groups[4] != 0) {
        dst = decimal::put_short_significant_digits(dst, groups[4]);
        dst = decimal::put_sixteen_digits(dst, groups[3], groups[2]);
    } else {
        dst = decimal::put_significant_digits(dst, groups[3], groups[2]);
    }
    return decimal::put_sixteen_digits(dst, groups[1], groups[0]);
}
#endif

} // namespace

char* put_large_float_text(char* dst, uint64_t mantissa, int exponent)
{
    dst = exponent <= NARROW_EXPONENT_MAX ? put_u64_text(dst, mantissa << exponent)
                                          : put_wide_float_digits(dst, mantissa, exponent);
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
