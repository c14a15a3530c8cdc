// The text of int32 and float32 values, from both the exact writers and the
// put_* ones that the printers use: a table of the cases where digit
// counts, rounding and the formatter's code paths change, then a seeded
// sample of bit patterns compared with the C library's own "%d" and "%f".
#include "ini/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// Bytes after the room the header promises; the formatters must leave them.
constexpr size_t GUARD_BYTES = 16;
constexpr unsigned char GUARD_VALUE = 0xA5;

struct formatted {
    std::string text;
    bool guard_intact; // the text ended within TEXT_MAX, nothing written past ROOM
};

template <size_t TEXT_MAX, size_t ROOM, typename Write>
formatted format_with_guard(Write write)
{
    char buffer[ROOM + GUARD_BYTES];
    std::memset(buffer, GUARD_VALUE, sizeof buffer);
    char* end = write(buffer);
    bool intact = end >= buffer && end <= buffer + TEXT_MAX;
    for (size_t i = ROOM; i < sizeof buffer; ++i) {
        intact = intact && static_cast<unsigned char>(buffer[i]) == GUARD_VALUE;
    }
    size_t length = intact ? static_cast<size_t>(end - buffer) : 0;
    return formatted{std::string(buffer, length), intact};
}

// The text of write_*, which writes nothing past it, checked against the
// text of put_*, which the printers use and which may write scratch bytes up
// to NUMBER_TEXT_ROOM: `guard_intact` also requires the two texts to agree.
formatted both_agreeing(formatted written, const formatted& put)
{
    written.guard_intact = written.guard_intact && put.guard_intact && put.text == written.text;
    return written;
}

formatted int32_text(int32_t value)
{
    return both_agreeing(format_with_guard<INT32_TEXT_MAX, INT32_TEXT_MAX>(
                             [&](char* dst) { return write_int32_text(dst, value); }),
                         format_with_guard<INT32_TEXT_MAX, NUMBER_TEXT_ROOM>(
                             [&](char* dst) { return put_int32_text(dst, value); }));
}

formatted float32_text(uint32_t bits)
{
    return both_agreeing(format_with_guard<FLOAT32_TEXT_MAX, FLOAT32_TEXT_MAX>(
                             [&](char* dst) { return write_float32_text(dst, bits); }),
                         format_with_guard<FLOAT32_TEXT_MAX, NUMBER_TEXT_ROOM>(
                             [&](char* dst) { return put_float32_text(dst, bits); }));
}

uint32_t bits_of(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// What the C library writes, with every NaN as "nan" whatever its sign.
std::string c_library_float_text(uint32_t bits)
{
    float value = std::bit_cast<float>(bits);
    if (std::isnan(value)) {
        return "nan";
    }
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return std::string(buffer, static_cast<size_t>(length));
}

std::string c_library_int_text(int32_t value)
{
    char buffer[16];
    int length = std::snprintf(buffer, sizeof buffer, "%d", value);
    return std::string(buffer, static_cast<size_t>(length));
}

int32_t int32_from_bytes(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3)
{
    return static_cast<int32_t>(uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 |
                                uint32_t{b3} << 24);
}

struct int_case {
    int32_t value;
    const char* text;
};

TEST(Int32Text, DigitCountBoundariesAndExtremes)
{
    const int_case cases[] = {
        {0, "0"},
        {1, "1"},
        {-1, "-1"},
        {9, "9"},
        {10, "10"},
        {-9, "-9"},
        {-10, "-10"},
        {99, "99"},
        {100, "100"},
        {999, "999"},
        {1000, "1000"},
        {9999, "9999"},
        {10000, "10000"},
        {-10000, "-10000"},
        {99999, "99999"},
        {100000, "100000"},
        {999999, "999999"},
        {1000000, "1000000"},
        {9999999, "9999999"},
        {10000000, "10000000"},
        {99999999, "99999999"},
        {100000000, "100000000"},
        {-100000000, "-100000000"},
        {999999999, "999999999"},
        {1000000000, "1000000000"},
        {-999999999, "-999999999"},
        {-1000000000, "-1000000000"},
        {1234567890, "1234567890"},
        {2147483647, "2147483647"},
        {std::numeric_limits<int32_t>::min(), "-2147483648"},
        {int32_from_bytes(0xFF, 0xFF, 0xFF, 0xFF), "-1"},
        {int32_from_bytes(0x00, 0x00, 0x00, 0x80), "-2147483648"},
        {int32_from_bytes(0xFF, 0xFF, 0xFF, 0x7F), "2147483647"},
        {int32_from_bytes(0x80, 0x02, 0x00, 0x00), "640"},
    };
    for (const int_case& c : cases) {
        formatted got = int32_text(c.value);
        EXPECT_TRUE(got.guard_intact) << c.text;
        EXPECT_EQ(got.text, c.text);
    }
}

TEST(Int32Text, SeededSampleMatchesCLibrary)
{
    std::mt19937 random(20261220);
    for (int i = 0; i < 300000; ++i) {
        // Half the draws uniform over all patterns, half with a random digit
        // count, so that short numbers are not drowned by ten-digit ones.
        uint32_t bits = static_cast<uint32_t>(random());
        if ((i & 1) != 0) {
            bits >>= random() % 32;
            if ((random() & 1) != 0) {
                bits = 0u - bits;
            }
        }
        int32_t value = static_cast<int32_t>(bits);
        formatted got = int32_text(value);
        ASSERT_TRUE(got.guard_intact) << value;
        ASSERT_EQ(got.text, c_library_int_text(value));
    }
}

struct float_case {
    uint32_t bits;
    const char* text;
};

// The float one unit in the last place away from `value`, in either direction.
uint32_t next_up(float value)
{
    return bits_of(std::nextafter(value, INFINITY));
}
uint32_t next_down(float value)
{
    return bits_of(std::nextafter(value, -INFINITY));
}

TEST(Float32Text, RoundingSpecialsAndCodePathBoundaries)
{
    const float_case cases[] = {
        {bits_of(0.0f), "0.000000"},
        {bits_of(-0.0f), "-0.000000"},
        {bits_of(1.0f), "1.000000"},
        {bits_of(-1.0f), "-1.000000"},
        {bits_of(1.5f), "1.500000"},
        {bits_of(0.5f), "0.500000"},
        {bits_of(16777216.0f), "16777216.000000"},
        {bits_of(FLT_MAX), "340282346638528859811704183484516925440.000000"},
        {bits_of(-FLT_MAX), "-340282346638528859811704183484516925440.000000"},
        // Exactly 123456.7890625: the halfway case goes to the even digit.
        {bits_of(123456.789f), "123456.789062"},
        {bits_of(0.0078125f), "0.007812"},
        {bits_of(0.0234375f), "0.023438"},
        {bits_of(-0.0078125f), "-0.007812"},
        // Rounds up through every decimal into the integer part.
        {bits_of(0.9999995f), "1.000000"},
        {bits_of(1e-7f), "0.000000"},
        {bits_of(-1e-7f), "-0.000000"},
        // 2^-21 and 2^-20 lie on either side of 0.0000005, the smallest text
        // that rounds to 0.000001.
        {bits_of(0x1p-21f), "0.000000"},
        {bits_of(0x1p-20f), "0.000001"},
        {bits_of(5e-7f), "0.000000"}, // 4.99999999e-7
        {next_up(5e-7f), "0.000001"},
        {bits_of(-5e-7f), "-0.000000"},
        {next_up(5e-7f) | 0x80000000u, "-0.000001"},
        {0x00000001, "0.000000"}, // the smallest denormal
        {0x80000001, "-0.000000"},
        {0x007FFFFF, "0.000000"}, // the largest denormal
        {bits_of(FLT_MIN), "0.000000"},
        {bits_of(INFINITY), "inf"},
        {bits_of(-INFINITY), "-inf"},
        {0x7FC00000, "nan"}, // quiet
        {0xFFC00000, "nan"},
        {0x7F800001, "nan"}, // signalling, smallest payload
        {0xFF800001, "nan"},
        {0x7FBFFFFF, "nan"}, // signalling, largest payload
        {0x7FFFFFFF, "nan"},
        {0xFFFFFFFF, "nan"},
        {0x7FC12345, "nan"},
        // Below 2^23 the value has a fraction; from there on it is an integer.
        {next_down(0x1p23f), "8388607.500000"},
        {bits_of(0x1p23f), "8388608.000000"},
        {next_up(0x1p23f), "8388609.000000"},
        {next_down(0x1p24f), "16777215.000000"},
        {next_up(0x1p24f), "16777218.000000"},
        // Below 2^29 the integer digits from the tens up are one group of
        // eight, all of them leading zeros below 10; from 2^29 on the value
        // takes the integer path.
        {bits_of(9.5f), "9.500000"},
        {bits_of(10.0f), "10.000000"},
        {bits_of(99999.99f), "99999.992188"},
        {next_down(0x1p29f), "536870880.000000"},
        {bits_of(0x1p29f), "536870912.000000"},
        {bits_of(-0x1p29f), "-536870912.000000"},
        {bits_of(4294967040.0f), "4294967040.000000"},
        // Around 2^63 and 2^64, where the integer stops fitting 64 bits.
        {next_down(0x1p63f), "9223371487098961920.000000"},
        {bits_of(0x1p63f), "9223372036854775808.000000"},
        {next_down(0x1p64f), "18446742974197923840.000000"},
        {bits_of(0x1p64f), "18446744073709551616.000000"},
        {next_up(0x1p64f), "18446746272732807168.000000"},
        {bits_of(-0x1p64f), "-18446744073709551616.000000"},
        // Around 2^127, and around (2^64) * 10^19, where the integer text
        // needs three groups of digits instead of two.
        {next_down(0x1p127f), "170141173319264429905852091742258462720.000000"},
        {bits_of(0x1p127f), "170141183460469231731687303715884105728.000000"},
        {next_up(0x1p127f), "170141203742878835383357727663135391744.000000"},
        {0x7F0AC723, "184467440377502948967267781241997361152.000000"},
        {0x7F0AC724, "184467460659912552618938205189248647168.000000"},
        // Groups of sixteen digits that start with zeros.
        {bits_of(1e20f), "100000002004087734272.000000"},
        // Below 2^64: the sixteen digits after the leading group start with zeros.
        {0x5A8E1E20, "20001284740349952.000000"},
        {bits_of(3e38f), "300000000549775575777803994281145270272.000000"},
        {bits_of(1e38f), "99999996802856924650656260769173209088.000000"},
    };
    for (const float_case& c : cases) {
        formatted got = float32_text(c.bits);
        EXPECT_TRUE(got.guard_intact) << c.text;
        EXPECT_EQ(got.text, c.text) << std::hex << "bits 0x" << c.bits;
    }
}

TEST(NumberText, LongestTextsFillTheWholeRoom)
{
    EXPECT_EQ(float32_text(bits_of(-FLT_MAX)).text.size(), FLOAT32_TEXT_MAX);
    EXPECT_EQ(int32_text(std::numeric_limits<int32_t>::min()).text.size(), INT32_TEXT_MAX);
}

// m * 2^-k with m below 2^24 is a halfway case of the six-decimal text
// exactly when m's lowest set bit is bit k - 7: then m * 5^6 * 2^(6 - k) is an
// odd multiple of one half. Picks such an m and k (7 <= k <= 29, values from
// 2^-6 to 2^16), returning the pattern or one of its neighbours.
uint32_t draw_halfway_bits(std::mt19937& random)
{
    uint32_t k = 7 + static_cast<uint32_t>(random() % 23);
    uint32_t low_bit = uint32_t{1} << (k - 7);
    uint32_t mantissa = (static_cast<uint32_t>(random()) | 0x800000u) & 0xFFFFFFu;
    mantissa = (mantissa & ~(2 * low_bit - 1)) | low_bit;
    uint32_t bits = (150 - k) << 23 | (mantissa & 0x7FFFFFu);
    bits += static_cast<uint32_t>(random() % 3) - 1; // the neighbours are near misses
    return (random() & 1) != 0 ? bits | 0x80000000u : bits;
}

// Uniform draws rarely reach the binades where the six decimals are decided,
// so a third of the draws come from exponents between 2^-27 and 2^32, and a
// third are halfway cases.
uint32_t draw_float_bits(std::mt19937& random, int i)
{
    uint32_t bits = static_cast<uint32_t>(random());
    switch (i % 3) {
    case 0:
        return bits;
    case 1:
        return (bits & 0x807FFFFFu) | (static_cast<uint32_t>(100 + random() % 60) << 23);
    default:
        return draw_halfway_bits(random);
    }
}

TEST(Float32Text, SeededSampleMatchesCLibrary)
{
    // The C library's "%f" follows the locale's decimal point and the
    // current rounding mode; the reference is taken in the "C" locale and in
    // round-to-nearest, which is what the converter's text always is.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    std::mt19937 random(7477);
    for (int i = 0; i < 400000; ++i) {
        uint32_t bits = draw_float_bits(random, i);
        formatted got = float32_text(bits);
        ASSERT_TRUE(got.guard_intact) << std::hex << "bits 0x" << bits;
        ASSERT_EQ(got.text, c_library_float_text(bits)) << std::hex << "bits 0x" << bits;
    }
}

} // namespace
