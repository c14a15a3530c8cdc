// The bounds-checked reader: every read of every width at every position of
// a small exactly sized heap buffer (so that the sanitizer build sees any
// byte read outside it), seeks at the edge of the allowed range, lengths whose
// sums would wrap, and the little-endian loads.
#include "reg/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace {

// Seven bytes is one 4-byte, one 2-byte and one 1-byte field, which lets the consecutive reads
// below end exactly at the last byte.
constexpr size_t BUFFER_SIZE = 7;
constexpr unsigned char BYTES[BUFFER_SIZE] = {0x01, 0x02, 0x03, 0x04, 0xFB, 0x3E, 0xAB};

std::unique_ptr<unsigned char[]> exact_copy()
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[BUFFER_SIZE]);
    for (size_t i = 0; i < BUFFER_SIZE; ++i) {
        copy[i] = BYTES[i];
    }
    return copy;
}

// Builds the expected value from the highest byte down, without using the loads under test.
// Position 4 with width 2 takes 0x3E, then 0xFB, giving 0x3EFB. The caller must first check that
// position plus width stays within the buffer.
uint32_t little_endian_at(size_t position, size_t width)
{
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | BYTES[position + i];
    }
    return value;
}

// Reads one field of `width` bytes at the cursor through the reader for that
// width, returning what it delivered.
bool read_field(reg_reader* in, size_t width, reg_item item, uint32_t* value)
{
    // The narrow widths go through a local that starts at zero and is copied out even when the
    // read fails, so `value` means something only when the result is true. Any width other than 1
    // or 2 is read as four bytes.
    bool ok = false;
    if (width == 1) {
        uint8_t v = 0;
        ok = reg_read_u8(in, item, &v);
        *value = v;
    } else if (width == 2) {
        uint16_t v = 0;
        ok = reg_read_u16(in, item, &v);
        *value = v;
    } else {
        ok = reg_read_u32(in, item, value);
    }
    return ok;
}

// The expected offset is where the failed read began, not where the data ran out: four bytes
// wanted at position 5 of 7 must report 5.
void expect_short_read(const reg_reader& in, reg_item item, uint64_t offset)
{
    EXPECT_EQ(in.fault.kind, reg_fault_kind::SHORT_READ);
    EXPECT_EQ(in.fault.item, item);
    EXPECT_EQ(in.fault.offset, offset);
}

TEST(Reader, EveryWidthAtEveryPositionReadsExactlyTheBytesPresent)
{
    auto data = exact_copy();
    for (size_t width : {size_t{1}, size_t{2}, size_t{4}}) {
        // Runs two positions past the end, because seeking there is allowed and only the read that
        // follows may fail.
        for (uint32_t position = 0; position <= BUFFER_SIZE + 2; ++position) {
            SCOPED_TRACE(testing::Message() << "width " << width << " at " << position);
            reg_reader in = reg_reader_over(data.get(), BUFFER_SIZE);
            ASSERT_TRUE(reg_seek(&in, position, reg_item::KEY_RECORD));
            // No expected value equals this one, so a 4-byte read that reports success without
            // storing anything is caught by the comparison.
            uint32_t value = 0xDEADBEEF;
            bool ok = read_field(&in, width, reg_item::KEY_NAME_LENGTH, &value);
            if (position + width <= BUFFER_SIZE) {
                ASSERT_TRUE(ok);
                EXPECT_EQ(value, little_endian_at(position, width));
                EXPECT_EQ(in.pos, position + width);
                EXPECT_EQ(in.fault.kind, reg_fault_kind::NONE);
            } else {
                ASSERT_FALSE(ok);
                expect_short_read(in, reg_item::KEY_NAME_LENGTH, position);
                EXPECT_EQ(in.pos, position); // a failed read consumes nothing
            }
        }
    }
}

TEST(Reader, ConsecutiveReadsAdvanceUntilTheEnd)
{
    auto data = exact_copy();
    reg_reader in = reg_reader_over(data.get(), BUFFER_SIZE);
    uint32_t signature = 0;
    uint16_t count = 0;
    uint8_t type = 0;
    ASSERT_TRUE(reg_read_u32(&in, reg_item::SECTION_COUNT, &signature));
    ASSERT_TRUE(reg_read_u16(&in, reg_item::SECTION_COUNT, &count));
    ASSERT_TRUE(reg_read_u8(&in, reg_item::KEY_TYPE, &type));
    EXPECT_EQ(signature, 0x04030201u);
    EXPECT_EQ(count, 0x3EFBu);
    EXPECT_EQ(type, 0xABu);
    EXPECT_FALSE(reg_read_u8(&in, reg_item::KEY_TYPE, &type));
    expect_short_read(in, reg_item::KEY_TYPE, BUFFER_SIZE);
}

TEST(Reader, RunsOfEveryLengthAtEveryPosition)
{
    auto data = exact_copy();
    for (uint32_t position = 0; position <= BUFFER_SIZE + 1; ++position) {
        for (size_t length = 0; length <= BUFFER_SIZE + 1; ++length) {
            // The two ways of taking a run must agree on success, pointer, cursor and fault in
            // every case.
            for (bool touching_last_byte : {false, true}) {
                SCOPED_TRACE(testing::Message() << length << " bytes at " << position);
                reg_reader in = reg_reader_over(data.get(), BUFFER_SIZE);
                ASSERT_TRUE(reg_seek(&in, position, reg_item::KEY_RECORD));
                const unsigned char* bytes = nullptr;
                bool ok = touching_last_byte
                              ? reg_take_run(&in, length, reg_item::STRING_BYTES, &bytes)
                              : reg_take(&in, length, reg_item::STRING_BYTES, &bytes);
                // Comparing the position first keeps the subtraction from wrapping. A length of
                // zero fits at position 7, giving the one-past-the-end pointer, but is a short
                // read at position 8.
                if (position <= BUFFER_SIZE && length <= BUFFER_SIZE - position) {
                    ASSERT_TRUE(ok);
                    EXPECT_EQ(bytes, data.get() + position);
                    EXPECT_EQ(in.pos, position + length);
                } else {
                    ASSERT_FALSE(ok);
                    expect_short_read(in, reg_item::STRING_BYTES, position);
                    EXPECT_EQ(in.pos, position);
                }
            }
        }
    }
}

// Lengths whose sum with the position would wrap around size_t must still be
// refused, not taken as a short sum that fits.
TEST(Reader, LengthsThatWouldWrapAreShortReads)
{
    auto data = exact_copy();
    // The third length is the maximum minus 5, so adding it to position 6 wraps to 0 and to
    // position 7 wraps to 1, sums that would look as if they fit. The first length cannot wrap and
    // is merely too long.
    const size_t lengths[] = {0xFFFF, std::numeric_limits<size_t>::max(),
                              std::numeric_limits<size_t>::max() - BUFFER_SIZE + 2,
                              std::numeric_limits<size_t>::max() / 2 + 1};
    for (size_t length : lengths) {
        for (uint32_t position : {0u, 1u, uint32_t{BUFFER_SIZE} - 1, uint32_t{BUFFER_SIZE}}) {
            SCOPED_TRACE(testing::Message() << length << " bytes at " << position);
            reg_reader in = reg_reader_over(data.get(), BUFFER_SIZE);
            ASSERT_TRUE(reg_seek(&in, position, reg_item::KEY_RECORD));
            const unsigned char* bytes = nullptr;
            EXPECT_FALSE(reg_take_run(&in, length, reg_item::NUMERIC_VALUES, &bytes));
            expect_short_read(in, reg_item::NUMERIC_VALUES, position);
            // A refused run must leave the caller's pointer as it was.
            EXPECT_EQ(bytes, nullptr);
        }
    }
}

TEST(Reader, SeeksUpToTheLargestSignedPosition)
{
    auto data = exact_copy();
    reg_reader in = reg_reader_over(data.get(), BUFFER_SIZE);
    ASSERT_TRUE(reg_seek(&in, 0x7FFFFFFF, reg_item::SECTION_BODY));
    EXPECT_EQ(in.pos, 0x7FFFFFFFu);
    EXPECT_EQ(in.fault.kind, reg_fault_kind::NONE);
    // Far beyond the end: the seek succeeds and the next read is short there.
    uint8_t type = 0;
    EXPECT_FALSE(reg_read_u8(&in, reg_item::KEY_TYPE, &type));
    expect_short_read(in, reg_item::KEY_TYPE, 0x7FFFFFFF);
    const unsigned char* bytes = nullptr;
    // Even zero bytes cannot be taken beyond the end. The fault must now name this item, which
    // shows that a later failure replaces the one recorded before it.
    EXPECT_FALSE(reg_take(&in, 0, reg_item::STRING_BYTES, &bytes));
    expect_short_read(in, reg_item::STRING_BYTES, 0x7FFFFFFF);
}

TEST(Reader, SeeksFromTheSignBitOnAreRefused)
{
    auto data = exact_copy();
    for (uint32_t position : {0x80000000u, 0x80000001u, 0xFFFFFFF4u, 0xFFFFFFFFu}) {
        reg_reader in = reg_reader_over(data.get(), BUFFER_SIZE);
        // Moving to 3 first tells an unmoved cursor apart from one reset to zero. The fault offset
        // below is the refused target, while the position stays at 3.
        ASSERT_TRUE(reg_seek(&in, 3, reg_item::SECTION_BODY));
        EXPECT_FALSE(reg_seek(&in, position, reg_item::KEY_RECORD));
        EXPECT_EQ(in.fault.kind, reg_fault_kind::SEEK_OUT_OF_RANGE);
        EXPECT_EQ(in.fault.item, reg_item::KEY_RECORD);
        EXPECT_EQ(in.fault.offset, position);
        EXPECT_EQ(in.pos, 3u);
    }
}

TEST(Reader, EmptyRangeHasNoBytesAtAll)
{
    // A null start with size zero is a valid range: a zero-length run succeeds at its end, and the
    // first read that needs a byte is short at offset 0.
    reg_reader in = reg_reader_over(nullptr, 0);
    const unsigned char* bytes = nullptr;
    EXPECT_TRUE(reg_take_run(&in, 0, reg_item::SECTION_NAME, &bytes));
    uint32_t signature = 0;
    EXPECT_FALSE(reg_read_u32(&in, reg_item::SECTION_COUNT, &signature));
    expect_short_read(in, reg_item::SECTION_COUNT, 0);
}

TEST(Reader, LoadsAreLittleEndianAtAnyAlignment)
{
    // The 4-byte loads start two bytes apart, so at least one is misaligned wherever the array
    // lands. The bytes 0xFF and 0x80 have their top bit set, so a load that sign-extended them
    // would spoil the results: FF 80 must give 0x80FF.
    const unsigned char bytes[] = {0x00, 0xFB, 0x3E, 0xAB, 0x45, 0xFF, 0x80};
    EXPECT_EQ(reg_load_u32(bytes + 1), REG_SIGNATURE);
    EXPECT_EQ(reg_load_u16(bytes + 1), 0x3EFBu);
    EXPECT_EQ(reg_load_u16(bytes + 5), 0x80FFu);
    EXPECT_EQ(reg_load_u32(bytes + 3), 0x80FF45ABu);
}

} // namespace
