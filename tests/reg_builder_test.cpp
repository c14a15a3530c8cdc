// The test builder must write exactly the bytes a description asks for, or
// every end-to-end case built on it proves nothing.
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

uint32_t u32_at(const std::string& file, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(file[at + i])) << (8 * i);
    }
    return value;
}

TEST(RegBuilder, WritesTheWorkedExampleByteForByte)
{
    std::string expected = bytes({
        0xFB, 0x3E, 0xAB, 0x45, 0x01, 0x00,                        // header
        0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,                        // section entry
        0x03, 0x00, 0x04, 0x00, 'M',  'a',  'i', 'n',              // body
        0x01, 0x00, 0x1A, 0x00, 0x00, 0x00,                        // key entry 0
        0x02, 0x00, 0x26, 0x00, 0x00, 0x00,                        // key entry 1
        0x03, 0x00, 0x32, 0x00, 0x00, 0x00,                        // key entry 2
        0x00, 0x05, 0x00, 'W',  'i',  'd',  't', 'h',  0x80, 0x02, // Width
        0x00, 0x00,                                                //
        0x01, 0x05, 0x00, 'S',  'c',  'a',  'l', 'e',  0x00, 0x00, // Scale
        0xC0, 0x3F,                                                //
        0x82, 0x04, 0x00, 'T',  'a',  'g',  's', 0x02, 0x00,       // Tags
        0x02, 0x00, 'a',  'b',  0x00, 0x00,                        //
    });
    ASSERT_EQ(expected.size(), 77u);
    EXPECT_EQ(build_reg(worked_example()), expected);
}

// A 12-byte record stored right after the directory, its body at 24: the key
// offset must wrap to 0xFFFFFFF4.
TEST(RegBuilder, RecordsBeforeTheBodyGetWrappedOffsets)
{
    file_desc file;
    file.sections.push_back(section("S", {int_key("Width", 7)}));
    file.sections[0].records_before_body = true;
    std::string reg = build_reg(file);
    EXPECT_EQ(u32_at(reg, 8), 24u);
    EXPECT_EQ(u32_at(reg, 24 + 5 + 2), 0xFFFFFFF4u);
    EXPECT_EQ(reg[12], '\x00'); // the type byte of the record at 12
}

TEST(RegBuilder, StoresBodiesInTheGivenOrderAndSharesBodies)
{
    file_desc file;
    file.sections = {section("A", {}), section("B", {}), section("C", {})};
    file.sections[2].shares_body_of = 0;
    file.body_order = {1, 0};
    std::string reg = build_reg(file);
    size_t first_body = 6 + 3 * 6;
    EXPECT_EQ(u32_at(reg, 8), first_body + 5);  // A after B's 5 bytes
    EXPECT_EQ(u32_at(reg, 14), first_body);     // B first
    EXPECT_EQ(u32_at(reg, 20), first_body + 5); // C at A's body
    EXPECT_EQ(reg.size(), first_body + 10);
}

TEST(RegBuilder, OverridesCountsAndOffsetsWithRawValues)
{
    file_desc file;
    key_desc key = float_array("f", {1.0f, 2.0f});
    key.count = 5;
    key.offset = 0x80000000u;
    file.sections.push_back(section("S", {key}));
    file.sections[0].key_count = 9;
    file.section_count = 3;
    file.tail = bytes({0xAA});
    std::string reg = build_reg(file);
    EXPECT_EQ(reg[4], '\x03');
    EXPECT_EQ(reg[12], '\x09');
    EXPECT_EQ(u32_at(reg, 12 + 4 + 1 + 2), 0x80000000u);
    size_t count_at = 12 + 4 + 1 + 6 + 1 + 2 + 1;
    EXPECT_EQ(reg[count_at], '\x05');
    EXPECT_EQ(reg.size(), count_at + 2 + 8 + 1);
    EXPECT_EQ(reg.back(), '\xAA');
}

} // namespace
