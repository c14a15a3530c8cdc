#include "ini/number_text.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr uint64_t MICRO_UNITS = 1000000; // six decimals
constexpr uint64_t TEN_POW_8 = 100000000;
constexpr uint64_t TEN_POW_16 = 10000000000000000ull;

constexpr uint64_t POWERS_OF_TEN[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// Digits of `value`, 1 for zero. The bit length times log10(2) (1233 / 4096)
// is the count or one less, and one comparison tells which. `value | 1`
// differs from `value` only at 0, which then counts as one digit: every other
// power of ten is even.
unsigned decimal_digit_count(uint64_t value)
{
    unsigned bits = 64 - static_cast<unsigned>(std::countl_zero(value | 1));
    unsigned guess = bits * 1233 >> 12;
    return guess + ((value | 1) >= POWERS_OF_TEN[guess] ? 1 : 0);
}

// The eight decimal digits of value < 10^8 as ASCII, the first digit in the
// lowest byte. Both halves of four digits are split at once, lane by lane:
// x * 10486 >> 20 is x / 100 for x < 10^4, and x * 103 >> 10 is x / 10 for
// x < 100.
uint64_t eight_digits(uint64_t value)
{
    uint64_t halves = value / 10000 | (value % 10000) << 32;
    uint64_t hundreds = (halves * 10486) >> 20 & 0x0000007F0000007Full;
    uint64_t pairs = (halves - hundreds * 100) << 16 | hundreds;
    uint64_t tens = (pairs * 103) >> 10 & 0x000F000F000F000Full;
    uint64_t digits = (pairs - tens * 10) << 8 | tens;
    return digits | 0x3030303030303030ull;
}

// Stores the bytes of `text`, lowest first, whatever the host's byte order.
void store_text(char* dst, uint128 text)
{
    if constexpr (std::endian::native == std::endian::big) {
        text = static_cast<uint128>(__builtin_bswap64(static_cast<uint64_t>(text))) << 64 |
               __builtin_bswap64(static_cast<uint64_t>(text >> 64));
    }
    std::memcpy(dst, &text, sizeof text);
}

void store_text(char* dst, uint64_t text)
{
    if constexpr (std::endian::native == std::endian::big) {
        text = __builtin_bswap64(text);
    }
    std::memcpy(dst, &text, sizeof text);
}

// Writes the `count` digits of value < 10^16 (count >= its digit count) with
// one 16-byte store: the sixteen digits, zero-padded, shifted past the
// leading zeros. The bytes up to dst + 16 are scratch.
char* put_digits(char* dst, uint64_t value, unsigned count)
{
    uint128 text = static_cast<uint128>(eight_digits(value % TEN_POW_8)) << 64 |
                   eight_digits(value / TEN_POW_8);
    store_text(dst, text >> (8 * (16 - count)));
    return dst + count;
}

char* put_u64_text(char* dst, uint64_t value)
{
    return put_digits(dst, value, decimal_digit_count(value));
}

// "00" to "99", each pair as the 16-bit word of its two ASCII bytes, the
// first digit in the lower byte, so that one indexed load fetches a pair.
constexpr auto DIGIT_PAIRS = [] {
    std::array<uint16_t, 100> pairs{};
    for (unsigned value = 0; value < 100; ++value) {
        pairs[value] = static_cast<uint16_t>(('0' + value / 10) | ('0' + value % 10) << 8);
    }
    return pairs;
}();

uint64_t two_digits(uint32_t value)
{
    return DIGIT_PAIRS[value];
}

// The eight digits of value < 10^8, zero-padded, as put_digits's word: four
// table lookups of two digits each, independent of one another, which keeps
// the chains of dependent multiplications shorter than in eight_digits.
uint64_t eight_digits_by_pairs(uint32_t value)
{
    uint32_t high = value / 10000;
    uint32_t low = value - high * 10000;
    return two_digits(high / 100) | two_digits(high % 100) << 16 | two_digits(low / 100) << 32 |
           two_digits(low % 100) << 48;
}

// Stores `text` and returns the end of its first `count` bytes (count <= 8):
// the text's bytes past them are scratch.
char* put_word(char* dst, uint64_t text, unsigned count)
{
    store_text(dst, text);
    return dst + count;
}

// A 32-bit value has at most ten digits: up to two above the low eight. Both
// parts are written with one 8-byte store each, shifted past their leading
// zeros. When the value has eight digits or fewer the high part's store is
// overwritten by the low part's, which then starts at `dst`; otherwise the
// low part follows the high part's one or two digits. Inlined into both
// callers: a call would make them keep their own values in saved registers.
[[gnu::always_inline]] inline char* put_u32_text(char* dst, uint32_t value)
{
    unsigned count = decimal_digit_count(value);
    uint32_t high = value / 100000000;
    uint32_t low = value - high * 100000000;
    unsigned high_count = count > 8 ? count - 8 : 0;
    unsigned low_count = count - high_count;
    dst = put_word(dst, two_digits(high) >> (8 * (2 - high_count)), high_count);
    return put_word(dst, eight_digits_by_pairs(low) >> (8 * (8 - low_count)), low_count);
}

// Integers of up to 39 digits, in chunks of sixteen: the largest float32 is
// below 2^128.
char* put_u128_text(char* dst, uint128 value)
{
    if (value < TEN_POW_16) {
        return put_u64_text(dst, static_cast<uint64_t>(value));
    }
    uint64_t low = static_cast<uint64_t>(value % TEN_POW_16);
    value /= TEN_POW_16;
    if (value < TEN_POW_16) {
        dst = put_u64_text(dst, static_cast<uint64_t>(value));
    } else {
        dst = put_u64_text(dst, static_cast<uint64_t>(value / TEN_POW_16));
        dst = put_digits(dst, static_cast<uint64_t>(value % TEN_POW_16), 16);
    }
    return put_digits(dst, low, 16);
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
    return put_u32_text(dst + negative, magnitude);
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
    dst = put_u32_text(dst, static_cast<uint32_t>(units / MICRO_UNITS));
    // '.', then the six decimals: the low six of eight zero-padded digits.
    store_text(dst, '.' | (eight_digits(units % MICRO_UNITS) >> 16) << 8);
    return dst + 7;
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
