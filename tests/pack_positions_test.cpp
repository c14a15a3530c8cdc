// The last seekable position, reached both ways: a file whose last key
// record starts exactly at 2147483647 is written and converts, one whose
// last record would start at 2147483648 is refused at that key's line. In
// both the last section's key count differs from the template's, so that
// the records move when the section ends: the check must use where they
// end up.
//
// The files are about 2 GiB. The template stays small: the bulk is one
// section body that many directory entries share, and its strings hide
// their bytes after a zero byte, so the text is a few hundred kilobytes.
#include "convert/driver.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t BULK_ELEMENTS = 1000;
constexpr size_t LONGEST = 65535;
// Each bulk section: its body (key count, name length, "A", one directory
// entry) and its record (type, name length, "k", element count, strings).
constexpr size_t BULK_SECTION = 5 + 6 + 6 + BULK_ELEMENTS * (2 + LONGEST);

std::string hidden(size_t length)
{
    std::string bytes(length, 'x');
    if (length != 0) {
        bytes[0] = '\0';
    }
    return bytes;
}

// A section of name "C" whose body and records take exactly `size` bytes.
section_desc filler(size_t size)
{
    size_t payload = size - 17;
    std::vector<std::string> strings(payload / (2 + LONGEST), hidden(LONGEST));
    size_t rest = payload % (2 + LONGEST);
    if (rest == 1) {
        strings.pop_back(); // 2 + 65535 + 1 bytes as two strings
        strings.push_back(hidden(32767));
        strings.push_back(hidden(32767));
    } else if (rest >= 2) {
        strings.push_back(hidden(rest - 2));
    }
    return section("C", {string_array("c", strings)});
}

struct scenario {
    file_desc file;
    std::string text;
};

// Bulk sections, then the filler, then `last`, whose body starts at `body`.
scenario layout(size_t body, section_desc last, const std::string& last_text)
{
    size_t bulk = 0;
    while (6 + 6 * (bulk + 3) + (bulk + 1) * BULK_SECTION + 19 <= body) {
        ++bulk;
    }
    size_t head = 6 + 6 * (bulk + 2);
    scenario s;
    section_desc a =
        section("A", {string_array("k", std::vector<std::string>(BULK_ELEMENTS, hidden(LONGEST)))});
    s.file.sections.push_back(a);
    for (size_t i = 1; i < bulk; ++i) {
        section_desc shared = section("A", {});
        shared.shares_body_of = 0;
        s.file.sections.push_back(shared);
    }
    section_desc c = filler(body - head - bulk * BULK_SECTION);
    s.file.sections.push_back(c);
    s.file.sections.push_back(std::move(last));
    std::string bulk_text = "[A]\n";
    for (size_t e = 0; e < BULK_ELEMENTS; ++e) {
        bulk_text += "k=\n";
    }
    for (size_t i = 0; i < bulk; ++i) {
        s.text += bulk_text;
    }
    s.text += "[C]\n";
    for (size_t e = 0; e < c.keys[0].strings.size(); ++e) {
        s.text += "c=\n";
    }
    s.text += last_text;
    return s;
}

// Storage with room for the head before it, so that the file can be made
// whole in place.
constexpr size_t HEAD_ROOM = 4096;

unsigned char* allocate_after_head(size_t size)
{
    auto* storage = static_cast<unsigned char*>(std::malloc(size + HEAD_ROOM));
    return storage == nullptr ? nullptr : storage + HEAD_ROOM;
}

void release_after_head(unsigned char* storage, size_t)
{
    std::free(storage - HEAD_ROOM);
}

const reg_allocator AFTER_HEAD = {allocate_after_head, release_after_head};

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

int drop_text(void*, const char*, size_t)
{
    return 0;
}

struct outcome {
    int status;
    std::string message;
    uint64_t last_record = 0; // where the file's last key record starts
    int converted = 1;
};

outcome pack_scenario(const scenario& s)
{
    std::string reg = build_reg(s.file);
    packed_reg packed;
    packed.body.allocator = &AFTER_HEAD;
    pack_failure failure;
    outcome result{1, ""};
    result.status = pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                             s.text.data(), s.text.size(), &packed, &failure);
    if (result.status != 0) {
        report_pack_failure(message_sink{append_message, &result.message}, failure, "T.reg");
        return result;
    }
    EXPECT_LE(packed.head.size, HEAD_ROOM);
    unsigned char* file = packed.body.storage.get() - packed.head.size;
    std::memcpy(file, packed.head.storage.get(), packed.head.size);
    size_t size = packed.head.size + packed.body.size;
    uint16_t sections = static_cast<uint16_t>(file[4] | file[5] << 8);
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(file[at] | file[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t{u16(at)} | uint32_t{u16(at + 2)} << 16; };
    uint32_t body = u32(6 + 6 * (sections - 1u) + 2);
    uint16_t keys = u16(body);
    uint16_t name_length = u16(body + 2);
    result.last_record = uint64_t{body} + u32(body + 4 + name_length + 6 * (keys - 1u) + 2);
    std::vector<char> storage(OUT_BUFFER_SIZE);
    out_buffer out = out_buffer_over(storage.data(), storage.size(), out_sink{drop_text, nullptr});
    conversion_tables tables;
    std::string messages;
    result.converted =
        convert_reg(file, size, &tables, &out, message_sink{append_message, &messages});
    return result;
}

// A 2 GiB file cannot be held in a 32-bit address space.
bool holds_2_gib()
{
    return sizeof(void*) >= 8;
}

TEST(PackPositions, ALastRecordAtTheLastSeekablePositionIsWritten)
{
    if (!holds_2_gib()) {
        GTEST_SKIP() << "needs a 64-bit address space";
    }
    // The template's last section has two keys, the text one: its records
    // move down six bytes, to end with one at exactly 2147483647.
    section_desc last = section("B", {string_array("b", {"q"}), int_key("z", 5)});
    outcome packed = pack_scenario(layout(MAX_SEEK_POSITION - 11, last, "[B]\nb=q\n"));
    ASSERT_EQ(packed.status, 0) << packed.message;
    EXPECT_EQ(packed.last_record, MAX_SEEK_POSITION);
    EXPECT_EQ(packed.converted, 0);
}

TEST(PackPositions, ALastRecordOneBytePastIsRefusedAtItsLine)
{
    if (!holds_2_gib()) {
        GTEST_SKIP() << "needs a 64-bit address space";
    }
    // The template's last section has one key, the text two: its records
    // move up six bytes, the new key's to 2147483648.
    section_desc last = section("B", {string_array("b", {"q"})});
    scenario s = layout(size_t{MAX_SEEK_POSITION} + 1 - 26, last, "[B]\nb=q\nz=1\n");
    size_t z_line = static_cast<size_t>(std::count(s.text.begin(), s.text.end(), '\n'));
    outcome packed = pack_scenario(s);
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.message, "failed: line " + std::to_string(z_line) +
                                  ": the REG file would reach past offset 2147483647, the last "
                                  "seekable position\n");
}

} // namespace
