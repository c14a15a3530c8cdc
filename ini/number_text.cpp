#include "ini/number_text.h"

#include <cstring>

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr char DIGIT_PAIRS[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";

constexpr uint64_t MICRO_UNITS = 1000000; // six decimals
constexpr uint64_t TEN_POW_19 = 10000000000000000000ull;

unsigned decimal_digit_count(uint64_t value)
{
    unsigned count = 1;
    while (value >= 10000) {
        value /= 10000;
        count += 4;
    }
    if (value >= 1000) {
        return count + 3;
    }
    if (value >= 100) {
        return count + 2;
    }
    return value >= 10 ? count + 1 : count;
}

// Writes exactly `count` digits of `value` ending at dst + count, two at a
// time from the right; leading positions become zeros.
void write_digits_backwards(char* dst, unsigned count, uint64_t value)
{
    char* p = dst + count;
    while (count >= 2) {
        p -= 2;
        std::memcpy(p, DIGIT_PAIRS + 2 * (value % 100), 2);
        value /= 100;
        count -= 2;
    }
    if (count != 0) {
        *--p = static_cast<char>('0' + value % 10);
    }
}

char* write_u64_text(char* dst, uint64_t value)
{
    unsigned count = decimal_digit_count(value);
    write_digits_backwards(dst, count, value);
    return dst + count;
}

// Integers of up to 39 digits: the largest float32 is below 2^128.
char* write_u128_text(char* dst, uint128 value)
{
    if (value <= UINT64_MAX) {
        return write_u64_text(dst, static_cast<uint64_t>(value));
    }
    uint64_t low = static_cast<uint64_t>(value % TEN_POW_19);
    value /= TEN_POW_19;
    if (value <= UINT64_MAX) {
        dst = write_u64_text(dst, static_cast<uint64_t>(value));
    } else {
        uint64_t middle = static_cast<uint64_t>(value % TEN_POW_19);
        dst = write_u64_text(dst, static_cast<uint64_t>(value / TEN_POW_19));
        write_digits_backwards(dst, 19, middle);
        dst += 19;
    }
    write_digits_backwards(dst, 19, low);
    return dst + 19;
}

char* write_literal(char* dst, const char* text, size_t length)
{
    std::memcpy(dst, text, length);
    return dst + length;
}

// m * 10^6 / 2^shift rounded to the nearest integer, halfway cases to even.
// m * 10^6 < 2^44, so for shifts beyond 44 the quotient is below one half.
uint64_t round_scaled_fraction(uint64_t mantissa, unsigned shift)
{
    uint64_t scaled = mantissa * MICRO_UNITS;
    if (shift > 45) {
        return 0;
    }
    uint64_t units = scaled >> shift;
    uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (units & 1) != 0)) {
        ++units;
    }
    return units;
}

} // namespace

char* write_int32_text(char* dst, int32_t value)
{
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        *dst++ = '-';
        magnitude = 0u - magnitude;
    }
    return write_u64_text(dst, magnitude);
}

char* write_float32_text(char* dst, uint32_t bits)
{
    bool negative = (bits >> 31) != 0;
    uint32_t exponent_field = (bits >> 23) & 0xFF;
    uint32_t fraction = bits & 0x7FFFFF;

    if (exponent_field == 0xFF) {
        if (fraction != 0) {
            return write_literal(dst, "nan", 3);
        }
        return negative ? write_literal(dst, "-inf", 4) : write_literal(dst, "inf", 3);
    }
    if (negative) {
        *dst++ = '-';
    }

    // The value is mantissa * 2^exponent exactly.
    uint64_t mantissa = exponent_field == 0 ? fraction : fraction | 0x800000u;
    int exponent = exponent_field == 0 ? -149 : static_cast<int>(exponent_field) - 150;

    if (exponent >= 0) {
        dst = write_u128_text(dst, static_cast<uint128>(mantissa) << exponent);
        return write_literal(dst, ".000000", 7);
    }
    uint64_t units = round_scaled_fraction(mantissa, static_cast<unsigned>(-exponent));
    dst = write_u64_text(dst, units / MICRO_UNITS);
    *dst++ = '.';
    write_digits_backwards(dst, 6, units % MICRO_UNITS);
    return dst + 6;
}
