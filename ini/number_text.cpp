#include "ini/number_text.h"

#include <cstring>

namespace {

using namespace decimal;
using number_text_parts::TEN_POW_8;

__extension__ typedef unsigned __int128 uint128;

constexpr uint64_t TEN_POW_16 = 10000000000000000ull;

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

char* put_u64_text(char* dst, uint64_t value)
{
    return put_sixteen_digits_from(dst, value, 16 - digit_count(value));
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
        dst = put_sixteen_digits_from(dst, static_cast<uint64_t>(value % TEN_POW_16), 0);
    }
    return put_sixteen_digits_from(dst, low, 0);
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
