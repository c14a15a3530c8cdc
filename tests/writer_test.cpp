// The REG writer when storage runs out: every write after a refused
// allocation is dropped, nothing is written out of bounds, and dovrin-pack's
// core turns it into its one out-of-memory failure instead of an exception.
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "random_reg.h"
#include "reg/writer.h"

#include <gtest/gtest.h>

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
