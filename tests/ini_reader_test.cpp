// The INI reader: the line end of a text, the split of one line, and the
// parsers of number text, checked against the converter's own number text.
#include "ini/ini_reader.h"
#include "ini/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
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

} // namespace
