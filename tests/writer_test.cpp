// The REG writer when storage runs out: every write after a refused
// allocation is dropped, nothing is written out of bounds, and dovrin-pack's
// core turns it into its one out-of-memory failure instead of an exception.
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "random_reg.h"
#include "reg/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// The allocator's interface has no context, so the budget of this test's
// allocator lives here; the tests run one at a time in this process.
size_t g_budget = 0;

unsigned char* budget_allocate(size_t size)
{
    if (size > g_budget) {
        return nullptr;
    }
    g_budget -= size;
    return static_cast<unsigned char*>(std::malloc(size));
}

void budget_release(unsigned char* storage, size_t)
{
    std::free(storage);
}

const reg_allocator BUDGET_ALLOCATOR = {budget_allocate, budget_release};

void message_to_string(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

TEST(Writer, RefusedStorageDropsEveryLaterWrite)
{
    g_budget = 0;
    reg_bytes body;
    body.allocator = &BUDGET_ALLOCATOR;
    reg_entries keys;
    const unsigned char name[] = {'M', 'a', 'i', 'n'};
    reg_section_writer section = reg_begin_section(&body, name, 4, 3, &keys);
    reg_key_writer key = reg_begin_key(&body, &section, 7, 0, name, 4);
    reg_append_u32(&body, 1);
    reg_grow_to_array(&body, &key);
    reg_append_string(&body, name, 4);
    reg_finish_key(&body, key, 2);
    reg_finish_section(&body, section);
    EXPECT_TRUE(body.failed);
    EXPECT_EQ(body.size, 0u);
    EXPECT_EQ(reg_room(&body, 1), nullptr);
}

TEST(Writer, StorageRunningOutMidwayKeepsWhatWasWritten)
{
    g_budget = 256; // the first block only
    reg_bytes body;
    body.allocator = &BUDGET_ALLOCATOR;
    const std::string chunk(100, 'x');
    reg_append(&body, chunk.data(), chunk.size());
    reg_append(&body, chunk.data(), chunk.size());
    EXPECT_FALSE(body.failed);
    reg_append(&body, chunk.data(), chunk.size());
    EXPECT_TRUE(body.failed);
    ASSERT_EQ(body.size, 200u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg_data(&body)), body.size),
              chunk + chunk);
}

// The writes of two sections, one whose key directory was reserved too
// small and one too large, with long kept copies, a single value grown into
// an array after a kept copy, copies that may chain, and storage grown on
// the way.
void write_two_sections(reg_bytes* body, const std::string& kept)
{
    reg_entries keys;
    const auto* bytes = reinterpret_cast<const unsigned char*>(kept.data());
    const unsigned char name[] = {'M', 'a', 'i', 'n'};
    reg_section_writer first = reg_begin_section(body, name, 4, 1, &keys);
    reg_key_writer key = reg_begin_key(body, &first, 1, TYPE_STRING, name, 4);
    reg_append_kept(body, bytes, 40, true);
    reg_grow_to_array(body, &key);
    reg_append_kept(body, bytes + 40, 30);
    reg_finish_key(body, key, 2);
    key = reg_begin_key(body, &first, 2, TYPE_INT32, name, 1);
    reg_append_kept(body, bytes + 70, 4, true);
    reg_append_kept(body, bytes + 74, 400, true);
    reg_finish_section(body, first);
    reg_section_writer second = reg_begin_section(body, name + 1, 3, 5, &keys);
    key = reg_begin_key(body, &second, 3, TYPE_STRING | ARRAY_FLAG, name, 2);
    reg_append_kept(body, bytes + 474, 2);
    reg_append_kept(body, bytes + 476, 500, true);
    reg_finish_key(body, key, 3);
    reg_finish_section(body, second);
}

// Copies left as holes give the bytes that copies made give: read anywhere,
// once the holes are filled, and when the stored bytes between them and
// their sources are written out in turn, as dovrin-pack writes a file.
TEST(Writer, HolesGiveTheBytesOfTheCopies)
{
    std::string kept(1000, '\0');
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i] = static_cast<char>('a' + i % 26);
    }
    reg_bytes copied;
    write_two_sections(&copied, kept);
    ASSERT_FALSE(copied.failed);
    const std::string expected(reinterpret_cast<const char*>(reg_data(&copied)), copied.size);
    for (size_t shortest : {size_t{1}, size_t{30}, size_t{400}, size_t{1000}}) {
        SCOPED_TRACE(shortest);
        reg_bytes holed;
        holed.shortest_hole = shortest;
        write_two_sections(&holed, kept);
        reg_settle_holes(&holed);
        ASSERT_FALSE(holed.failed);
        EXPECT_EQ(holed.holes.empty(), shortest > 500);
        for (size_t at = 0; at < holed.size; at += 37) {
            size_t length = std::min<size_t>(50, holed.size - at);
            std::string read(length, '\0');
            reg_read(holed, at, length, reinterpret_cast<unsigned char*>(read.data()));
            ASSERT_EQ(read, expected.substr(at, length)) << "at " << at;
        }
        std::string written;
        size_t at = 0;
        for (const reg_hole& hole : holed.holes) {
            ASSERT_GE(hole.length, shortest);
            written.append(reinterpret_cast<const char*>(reg_data(&holed)) + at, hole.at - at);
            written.append(reinterpret_cast<const char*>(hole.source), hole.length);
            at = hole.at + hole.length;
        }
        written.append(reinterpret_cast<const char*>(reg_data(&holed)) + at, holed.size - at);
        EXPECT_EQ(written, expected);
        reg_fill_holes(&holed);
        EXPECT_TRUE(holed.holes.empty());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg_data(&holed)), holed.size),
                  expected);
    }
}

// Whatever the point at which storage runs out, a pack gives either the file
// that unlimited storage gives or the out-of-memory line: never a crash, a
// throw or a wrong file.
TEST(Writer, PackFailsCleanlyWhereverStorageRunsOut)
{
    std::mt19937 random(20261221);
    for (int round = 0; round < 40; ++round) {
        file_desc file = random_file_desc(&random);
        std::string reg = build_reg(file);
        std::string ini = expected_ini(file);
        packed_reg full;
        pack_failure failure;
        ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                           ini.data(), ini.size(), &full, &failure),
                  0);
        std::vector<unsigned char> expected = packed_reg_bytes(full);
        for (size_t budget : {size_t{0}, size_t{255}, reg.size() / 2, reg.size() + 300}) {
            g_budget = budget;
            packed_reg packed;
            packed.body.allocator = &BUDGET_ALLOCATOR;
            int status = pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(),
                                  true, ini.data(), ini.size(), &packed, &failure);
            if (status == 0) {
                EXPECT_EQ(packed_reg_bytes(packed), expected) << "budget " << budget;
                continue;
            }
            std::string message;
            report_pack_failure(message_sink{message_to_string, &message}, failure, "T.reg");
            EXPECT_EQ(message, "failed: not enough memory to pack the text\n")
                << "budget " << budget;
        }
    }
}

} // namespace
