// The INI reader: the line end of a text, the split of one line, and the
// parsers of number text, checked against the converter's own number text.
#include "ini/ini_reader.h"
#include "ini/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

TEST(IniText, CrLfOnlyWhenEveryLineEndsInIt)
{
    struct line_end_case {
        std::string text;
        bool crlf;
    };
    const std::vector<line_end_case> cases = {
        {"", false},
        {"[a]", false},
        {"[a]\r\n", true},
        {"[a]\r\nk=1", true},
        {"[a]\nk=1\r\n", false},
        // The last line may end in LF alone, as an editor that appends a
        // line end leaves it; any other lone LF makes it LF text.
        {"[a]\r\nk=1\n", true},
        {"[a]\r\nk=1\n\n", false},
        {"\r\n\n", true},
        {"\n", false},
        {"\r\n\r\n", true},
        {"k=\r\r\n", true},
    };
    for (const line_end_case& c : cases) {
        EXPECT_EQ(ini_text_over(c.text.data(), c.text.size()).crlf, c.crlf) << c.text;
    }
}

TEST(IniText, LinesAreSplitAsTheConverterWritesThem)
{
    struct split_case {
        std::string line;
        line_kind kind;
        std::string name;
        std::string value;
    };
    const std::vector<split_case> cases = {
        {"[Main]", line_kind::SECTION, "Main", ""}, {"[]", line_kind::SECTION, "", ""},
        {"[a]b]", line_kind::SECTION, "a]b", ""},   {"[[a]", line_kind::SECTION, "[a", ""},
        {"[k=v]", line_kind::SECTION, "k=v", ""},   {"k=v", line_kind::VALUE, "k", "v"},
        {"k==v=", line_kind::VALUE, "k", "=v="},    {"=", line_kind::VALUE, "", ""},
        {"[a]=1", line_kind::VALUE, "[a]", "1"},    {"[a", line_kind::SECTION_UNCLOSED, "", ""},
        {"[", line_kind::SECTION_UNCLOSED, "", ""}, {"[a]b", line_kind::SECTION_TRAILING, "", ""},
        {"plain", line_kind::NO_EQUALS, "", ""},    {"", line_kind::NO_EQUALS, "", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line + "\n";
        ini_text read = ini_text_over(text.data(), text.size());
        ini_line line = line_at(read, 0);
        EXPECT_EQ(line.end, c.line.size());
        EXPECT_EQ(line.next, text.size());
        line_parts parts = classify_line(read, line);
        ASSERT_EQ(parts.kind, c.kind);
        if (c.kind == line_kind::SECTION || c.kind == line_kind::VALUE) {
            EXPECT_EQ(text.substr(parts.name_begin, parts.name_end - parts.name_begin), c.name);
        }
        if (c.kind == line_kind::VALUE) {
            EXPECT_EQ(text.substr(parts.value_begin, line.end - parts.value_begin), c.value);
        }
    }
}

TEST(IniText, CrLfTextComparesEachNewlineAsCrLf)
{
    std::string text = "a\r\nb\r\n";
    ini_text read = ini_text_over(text.data(), text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>("a\nb");
    EXPECT_EQ(match_bytes(read, 0, bytes, 3), 4u);
    EXPECT_EQ(match_line_end(read, 4), 6u);
    EXPECT_EQ(match_bytes(read, 0, bytes, 2), 3u);
    EXPECT_EQ(match_bytes(read, 1, bytes, 1), NO_MATCH);
}

TEST(NumberParse, IntegersOnlyAsTheConverterWritesThem)
{
    struct int_case {
        std::string text;
        number_parse result;
        int32_t value;
    };
    const std::vector<int_case> cases = {
        {"0", number_parse::OK, 0},
        {"-1", number_parse::OK, -1},
        {"2147483647", number_parse::OK, 2147483647},
        {"-2147483648", number_parse::OK, INT32_MIN},
        {"2147483648", number_parse::OUT_OF_RANGE, 0},
        {"-2147483649", number_parse::OUT_OF_RANGE, 0},
        {"99999999999999999999999", number_parse::OUT_OF_RANGE, 0},
        {"07", number_parse::NOT_A_NUMBER, 0},
        {"+7", number_parse::NOT_A_NUMBER, 0},
        {"-0", number_parse::NOT_A_NUMBER, 0},
        {"00000000000000000000001", number_parse::NOT_A_NUMBER, 0},
        {" 7", number_parse::NOT_A_NUMBER, 0},
        {"7 ", number_parse::NOT_A_NUMBER, 0},
        {"", number_parse::NOT_A_NUMBER, 0},
        {"-", number_parse::NOT_A_NUMBER, 0},
        {"1.0", number_parse::NOT_A_NUMBER, 0},
    };
    for (const int_case& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(parse_int32_text(c.text.data(), c.text.size(), &value), c.result) << c.text;
        if (c.result == number_parse::OK) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// What an int32 text means, decided the long way: the number std::from_chars
// reads, written back by the converter, must be the text itself.
number_parse int32_the_long_way(const std::string& text, int32_t* value)
{
    int64_t wide = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument) {
        return number_parse::NOT_A_NUMBER;
    }
    bool negative = text[0] == '-';
    bool leading_zero = text.size() - (negative ? 1 : 0) > 1 && text[negative ? 1 : 0] == '0';
    if (error == std::errc::result_out_of_range || wide < INT32_MIN || wide > INT32_MAX) {
        return leading_zero ? number_parse::NOT_A_NUMBER : number_parse::OUT_OF_RANGE;
    }
    char canonical[NUMBER_TEXT_ROOM];
    if (std::string(canonical, write_int32_text(canonical, static_cast<int32_t>(wide))) != text) {
        return number_parse::NOT_A_NUMBER;
    }
    *value = static_cast<int32_t>(wide);
    return number_parse::OK;
}

// Texts of digits, signs and a few other bytes, mostly near an int32's
// length and limits: each is read as the long way reads it.
TEST(NumberParse, IntegersAsTheConverterWritesThemOverGeneratedTexts)
{
    const std::string alphabet = "0123456789-+ .x";
    const std::vector<std::string> stems = {"",          "-",          "0",          "-0",
                                            "214748364", "-214748364", "4294967296", "00"};
    std::mt19937 rng(5);
    for (int n = 0; n < 200000; ++n) {
        std::string text = stems[rng() % stems.size()];
        size_t extra = rng() % 14;
        for (size_t i = 0; i < extra; ++i) {
            bool digit = rng() % 8 != 0;
            text += digit ? static_cast<char>('0' + rng() % 10) : alphabet[rng() % alphabet.size()];
        }
        int32_t expected = 0, value = 0;
        number_parse result = int32_the_long_way(text, &expected);
        ASSERT_EQ(parse_int32_text(text.data(), text.size(), &value), result) << text;
        if (result == number_parse::OK) {
            ASSERT_EQ(value, expected) << text;
        }
    }
}

uint32_t bits_of(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(NumberParse, FloatsCorrectlyRoundedFromAnyDecimal)
{
    struct float_case {
        std::string text;
        number_parse result;
        uint32_t bits;
    };
    const std::vector<float_case> cases = {
        {"1.500000", number_parse::OK, bits_of(1.5f)},
        {"0.007812", number_parse::OK, bits_of(0.007812f)},
        {"0.1", number_parse::OK, 0x3DCCCCCDu},
        {"-2.5e3", number_parse::OK, bits_of(-2500.0f)},
        {"16777217", number_parse::OK, bits_of(16777216.0f)}, // halfway: to even
        {"340282356779733661637539395458142568448", number_parse::OUT_OF_RANGE, 0}, // rounds up
        {"1e39", number_parse::OUT_OF_RANGE, 0},
        {"1e-50", number_parse::OK, 0x00000000u},
        {"-1e-50", number_parse::OK, 0x80000000u},
        {"1e-400", number_parse::OK, 0x00000000u}, // too small for a double as well
        {"-1e-400", number_parse::OK, 0x80000000u},
        {"7e-46", number_parse::OK, 0x00000000u}, // below half the smallest subnormal
        {"8e-46", number_parse::OK, 0x00000001u}, // above it
        {"1e-99999999999999999999999", number_parse::OK, 0x00000000u},
        {"0.0000000000000000000000000000000000000000000000000000000001e60", number_parse::OK,
         bits_of(100.0f)},
        {"1e99999999999999999999999", number_parse::OUT_OF_RANGE, 0},
        {"1.4e-45", number_parse::OK, 0x00000001u},
        {"-0.000000", number_parse::OK, 0x80000000u},
        {"inf", number_parse::OK, 0x7F800000u},
        {"-inf", number_parse::OK, 0xFF800000u},
        {"", number_parse::NOT_A_NUMBER, 0},
        {"1,5", number_parse::NOT_A_NUMBER, 0},
        {"+1", number_parse::NOT_A_NUMBER, 0},
        {"0x10", number_parse::NOT_A_NUMBER, 0},
        {"1.5 ", number_parse::NOT_A_NUMBER, 0},
    };
    for (const float_case& c : cases) {
        uint32_t bits = 0;
        EXPECT_EQ(parse_float32_text(c.text.data(), c.text.size(), &bits), c.result) << c.text;
        if (c.result == number_parse::OK) {
            EXPECT_EQ(bits, c.bits) << c.text;
        }
    }
    uint32_t nan_bits = 0;
    ASSERT_EQ(parse_float32_text("nan", 3, &nan_bits), number_parse::OK);
    EXPECT_TRUE((nan_bits & 0x7F800000u) == 0x7F800000u && (nan_bits & 0x7FFFFFu) != 0);
}

// The converter's text of every float32 is float text, and parses back to
// a float with that same text; the same for int32.
TEST(NumberParse, TheConvertersTextRoundTrips)
{
    std::mt19937 rng(11);
    char text[NUMBER_TEXT_ROOM];
    for (uint32_t i = 0; i < 1000000; ++i) {
        auto bits = static_cast<uint32_t>(rng());
        auto length = static_cast<size_t>(write_float32_text(text, bits) - text);
        ASSERT_TRUE(is_float32_text(text, length)) << std::string(text, length);
        ASSERT_FALSE(is_int32_text(text, length));
        uint32_t parsed;
        ASSERT_EQ(parse_float32_text(text, length, &parsed), number_parse::OK);
        char again[NUMBER_TEXT_ROOM];
        ASSERT_EQ(std::string(again, write_float32_text(again, parsed)), std::string(text, length));

        auto value = static_cast<int32_t>(rng());
        length = static_cast<size_t>(write_int32_text(text, value) - text);
        int32_t back = 0;
        ASSERT_EQ(parse_int32_text(text, length, &back), number_parse::OK);
        ASSERT_EQ(back, value);
        ASSERT_FALSE(is_float32_text(text, length));
    }
}

#if defined(__cpp_lib_to_chars)
// What std::from_chars makes of a text, in parse_float32_text's terms; a text
// out of range is a zero of its sign below half the smallest subnormal.
number_parse from_chars_float32(const std::string& text, uint32_t* bits)
{
    float value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument) {
        return number_parse::NOT_A_NUMBER;
    }
    if (error == std::errc::result_out_of_range) {
        double wide = std::strtod(text.c_str(), nullptr);
        if (std::fabs(wide) >= 1) {
            return number_parse::OUT_OF_RANGE;
        }
        value = std::signbit(wide) ? -0.0f : 0.0f;
    }
    std::memcpy(bits, &value, sizeof *bits);
    return number_parse::OK;
}

// Texts where rounding is hard: the exact midpoint between a float32 and its
// upper neighbour (ties to even), a hair above and below it, the shortest
// and the 9-digit text of the float, and a long run of digits.
std::vector<std::string> texts_near(uint32_t bits, std::mt19937* rng)
{
    float low;
    float high;
    uint32_t next = bits + 1;
    std::memcpy(&low, &bits, sizeof low);
    std::memcpy(&high, &next, sizeof high);
    double midpoint = (static_cast<double>(low) + static_cast<double>(high)) / 2;
    char exact[400];
    std::snprintf(exact, sizeof exact, "%.200e", midpoint);
    std::string mid = exact;
    size_t e = mid.find('e');
    std::string mantissa = mid.substr(0, e);
    while (mantissa.back() == '0') {
        mantissa.pop_back();
    }
    std::string exponent = mid.substr(e);
    std::string below = mantissa;
    size_t last = below.find_last_not_of("0.-");
    below[last] = static_cast<char>(below[last] - 1);
    below += std::string(150, '9');
    char shortest[64];
    char* shortest_end = std::to_chars(shortest, shortest + sizeof shortest, low).ptr;
    char nine[64];
    std::snprintf(nine, sizeof nine, "%.9g", static_cast<double>(low));
    std::string digits;
    for (int i = 0; i < 260; ++i) {
        digits += static_cast<char>('0' + (*rng)() % 10);
    }
    auto point = (*rng)() % digits.size();
    std::string long_run = digits.substr(0, point) + "." + digits.substr(point) + "e" +
                           std::to_string(static_cast<int>((*rng)() % 140) - 100);
    return {mantissa + exponent,
            mantissa + std::string(120, '0') + "1" + exponent,
            below + exponent,
            std::string(shortest, shortest_end),
            nine,
            long_run,
            "-" + mantissa + exponent};
}

// Short texts of the characters a float's grammar uses, most of them not
// numbers: the parsers must agree on what is refused as well.
std::string random_short_text(std::mt19937* rng)
{
    static const char ALPHABET[] = "0123456789.-+eEinfINFatyNAy()_x ";
    std::string text;
    for (auto length = (*rng)() % 10; length != 0; --length) {
        text += ALPHABET[(*rng)() % (sizeof ALPHABET - 1)];
    }
    return text;
}

// libc++ 14 has no floating-point from_chars: the portable parser that
// stands in for it must give from_chars' result on every text.
TEST(NumberParse, ThePortableParserAgreesWithFromChars)
{
    std::mt19937 rng(29);
    std::vector<std::string> texts = {
        "1.",         ".5",      ".",    "-.",           "1e",          "1e+",
        "1e-5",       "1E5",     "-",    "infinity",     "INFINITY",    "infinit",
        "nan(abc_1)", "nan()",   "nan(", "-nan",         "NaN",         "00000000000000000001e-45",
        "0e999",      "-0e-999", "1e38", "3.4028235e38", "3.4028236e38"};
    for (int i = 0; i < 200000; ++i) {
        texts.push_back(random_short_text(&rng));
    }
    for (int i = 0; i < 100000; ++i) {
        // Finite floats only: the neighbour of the largest is inf.
        uint32_t bits = static_cast<uint32_t>(rng()) % 0x7F7FFFFFu;
        for (const std::string& text : texts_near(bits, &rng)) {
            texts.push_back(text);
        }
    }
    for (const std::string& text : texts) {
        uint32_t expected_bits = 0;
        uint32_t bits = 0;
        number_parse expected = from_chars_float32(text, &expected_bits);
        ASSERT_EQ(parse_float32_decimal(text.data(), text.size(), &bits), expected) << text;
        if (expected == number_parse::OK) {
            ASSERT_EQ(bits, expected_bits) << text;
        }
    }
}
#endif

} // namespace
