// The text of every int32 value: put_int32_text, the formatter the value
// printers run, on all 2^32 values, and write_int32_text, its exact-length
// wrapper, on every SAMPLE-th.
//
// The expected text is a decimal counter kept in ASCII, one increment per
// value, which shares nothing with the formatter's arithmetic; each chunk of
// values starts it from std::to_chars. A negative value is expected to give
// '-' and the text of its magnitude, and -2^31, whose magnitude is no int32,
// is checked on its own.
//
// A build whose tests run slowly (under an emulator) may check a sample:
// every DOVRIN_EXHAUSTIVE_STRIDE-th chunk of 2^20 values, and their negatives.
#include "ini/number_text.h"
#include "tests/exhaustive/worker_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t CHUNK_SIZE = 1u << 20;
constexpr uint32_t CHUNK_COUNT = (1u << 31) / CHUNK_SIZE; // the values 0 to 2^31 - 1
constexpr uint32_t SAMPLE = 251;
constexpr uint32_t CHUNK_STRIDE = DOVRIN_EXHAUSTIVE_STRIDE;
static_assert(CHUNK_STRIDE >= 1);
constexpr uint32_t CHECKED_CHUNKS = (CHUNK_COUNT + CHUNK_STRIDE - 1) / CHUNK_STRIDE;

// '-' and then the decimal text of a non-negative value, kept up to date by
// increment().
struct decimal_counter {
    char text[16];
    size_t length; // of the digits, after the '-'
};

decimal_counter counter_at(uint32_t value)
{
    decimal_counter counter{};
    counter.text[0] = '-';
    char* end = std::to_chars(counter.text + 1, counter.text + sizeof counter.text, value).ptr;
    counter.length = static_cast<size_t>(end - counter.text - 1);
    return counter;
}

void increment(decimal_counter* counter)
{
    char* digits = counter->text + 1;
    size_t at = counter->length;
    while (at != 0 && digits[at - 1] == '9') {
        digits[--at] = '0';
    }
    if (at == 0) {
        std::memmove(digits + 1, digits, counter->length++);
        digits[0] = '1';
    } else {
        ++digits[at - 1];
    }
}

using int_writer = char* (*)(char*, int32_t);

bool text_is(int_writer writer, int32_t value, const char* expected, size_t length)
{
    char text[NUMBER_TEXT_ROOM];
    size_t written = static_cast<size_t>(writer(text, value) - text);
    return written == length && std::memcmp(text, expected, length) == 0;
}

constexpr int64_t NONE_WRONG = INT64_MAX;

// Checks the values of one chunk and their negatives; returns the first that
// is wrong, or NONE_WRONG.
int64_t first_wrong_in_chunk(uint32_t chunk)
{
    uint32_t first = chunk * CHUNK_SIZE;
    decimal_counter counter = counter_at(first);
    for (uint32_t value = first; value != first + CHUNK_SIZE; ++value) {
        auto positive = static_cast<int32_t>(value);
        if (!text_is(put_int32_text, positive, counter.text + 1, counter.length)) {
            return positive;
        }
        bool negative_wrong =
            value != 0 && (!text_is(put_int32_text, -positive, counter.text, counter.length + 1) ||
                           (value % SAMPLE == 0 && !text_is(write_int32_text, -positive,
                                                            counter.text, counter.length + 1)));
        if (negative_wrong || (value % SAMPLE == 0 && !text_is(write_int32_text, positive,
                                                               counter.text + 1, counter.length))) {
            return negative_wrong ? -int64_t{positive} : positive;
        }
        increment(&counter);
    }
    return NONE_WRONG;
}

TEST(Int32TextExhaustive, EveryValueMatchesADecimalCounter)
{
    std::atomic<uint32_t> next_chunk{0};
    std::atomic<uint32_t> chunks_done{0};
    std::vector<int64_t> wrong(CHUNK_COUNT, NONE_WRONG);
    auto work = [&] {
        for (uint32_t taken; (taken = next_chunk.fetch_add(1)) < CHECKED_CHUNKS;) {
            uint32_t chunk = taken * CHUNK_STRIDE;
            wrong[chunk] = first_wrong_in_chunk(chunk);
            chunks_done.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < worker_count(); ++i) {
        threads.emplace_back(work);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(chunks_done.load(), CHECKED_CHUNKS);
    if (CHUNK_STRIDE != 1) {
        std::printf("sample: one chunk of 2^20 values in %u, %u of %u\n", CHUNK_STRIDE,
                    CHECKED_CHUNKS, CHUNK_COUNT);
    }
    for (uint32_t chunk = 0; chunk < CHUNK_COUNT; ++chunk) {
        EXPECT_EQ(wrong[chunk], NONE_WRONG) << "wrong text for " << wrong[chunk];
    }
    EXPECT_TRUE(text_is(put_int32_text, INT32_MIN, "-2147483648", 11));
    EXPECT_TRUE(text_is(write_int32_text, INT32_MIN, "-2147483648", 11));
}

} // namespace
