// The float text for all 2^32 float32 bit patterns, every NaN expected as
// "nan": put_float32_text, the formatter the value printers run, on every
// pattern, and write_float32_text, its exact-length wrapper, on every
// C_LIBRARY_SAMPLE-th.
//
// Where the expected text comes from, so that the run takes a few minutes on
// two cores (snprintf("%f") costs 100 ns a call for small values and up to
// 600 ns for large ones, against 20 to 30 ns for the formatter):
// - From 2^-21 up to 2^23, where the six decimals are decided by rounding,
//   the C library's "%f" of every positive pattern.
// - Below 2^-21 the value times 10^6 is below 0.477, so the correctly rounded
//   text is "0.000000" whatever the pattern.
// - From 2^23 on every float is an integer, and its text is its exact decimal
//   digits and ".000000". Those digits are computed here by schoolbook
//   decimal addition, one mantissa step at a time, which shares nothing with
//   the formatter's 128-bit arithmetic.
// - The sign bit: in round-to-nearest, rounding is symmetric about zero, and
//   the C library writes a value with the sign bit set as '-' followed by the
//   text of its magnitude (negative zero included). So each negative pattern
//   is expected to give "-" and the text of its positive twin; each one is
//   still formatted and compared in full.
// None of this rests on belief: for every C_LIBRARY_SAMPLE-th positive
// pattern, which reaches every exponent 2^15 times, the C library formats
// the pattern and its negative directly, and both texts must equal the
// expected ones.
//
// A build whose tests run slowly (under an emulator) may check a sample:
// every DOVRIN_EXHAUSTIVE_STRIDE-th chunk of 2^16 consecutive patterns of one
// exponent, of both signs; up to 128 the sample reaches every exponent, and an
// odd stride moves the chunk taken within its exponent.
//
// NaNs need no reference text: the converter writes "nan" for every one of
// them, whatever its sign and payload, where the C library writes "-nan" for
// some.
#include "ini/number_text.h"
#include "tests/exhaustive/worker_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfenv>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint32_t MANTISSA_PATTERNS = 1u << 23; // per exponent
constexpr uint64_t POSITIVE_PATTERNS = uint64_t{1} << 31;
constexpr uint32_t CHUNK_SIZE = 1u << 16;
constexpr uint32_t CHUNK_COUNT = static_cast<uint32_t>(POSITIVE_PATTERNS / CHUNK_SIZE);
static_assert(MANTISSA_PATTERNS % CHUNK_SIZE == 0, "a chunk holds one exponent only");
constexpr uint32_t CHUNK_STRIDE = DOVRIN_EXHAUSTIVE_STRIDE;
static_assert(CHUNK_STRIDE >= 1);
constexpr uint32_t CHECKED_CHUNKS = (CHUNK_COUNT + CHUNK_STRIDE - 1) / CHUNK_STRIDE;

// Exponent fields: below this one values are under 2^-21; from the next one
// on they are integers, 2^23 and more; the last one holds infinity and NaNs.
constexpr uint32_t FIRST_ROUNDED_EXPONENT = 106;
constexpr uint32_t FIRST_INTEGER_EXPONENT = 150;
constexpr uint32_t SPECIAL_EXPONENT = 0xFF;

// A power of two below 2^23, so that every exponent is sampled 2^15 times.
constexpr uint32_t C_LIBRARY_SAMPLE = 256;
// NaNs are not sampled: those with exponent 0xFF and a mantissa other than zero.
constexpr uint64_t c_library_checks()
{
    uint64_t checks = 0;
    for (uint32_t chunk = 0; chunk < CHUNK_COUNT; chunk += CHUNK_STRIDE) {
        uint32_t first = chunk * CHUNK_SIZE;
        bool special = first >> 23 == SPECIAL_EXPONENT;
        checks += !special ? CHUNK_SIZE / C_LIBRARY_SAMPLE : first % MANTISSA_PATTERNS == 0;
    }
    return checks;
}
constexpr uint64_t C_LIBRARY_CHECKS = c_library_checks();
static_assert(CHUNK_STRIDE != 1 ||
              C_LIBRARY_CHECKS == POSITIVE_PATTERNS / C_LIBRARY_SAMPLE -
                                      (MANTISSA_PATTERNS / C_LIBRARY_SAMPLE - 1));
constexpr size_t MISMATCHES_REPORTED = 8;

struct mismatch {
    uint32_t bits;
    std::string got;
    std::string expected;
    const char* what;
};

// Shared by the workers for one run; lives in the test's frame.
struct sweep {
    std::atomic<uint32_t> next_chunk{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> c_library_checks{0};
    std::mutex lock;
    std::vector<mismatch> mismatches;
};

void record(sweep* run, uint32_t bits, std::string got, std::string expected, const char* what)
{
    std::lock_guard<std::mutex> hold(run->lock);
    if (run->mismatches.size() < MISMATCHES_REPORTED) {
        run->mismatches.push_back(mismatch{bits, std::move(got), std::move(expected), what});
    }
    if (run->mismatches.size() == MISMATCHES_REPORTED) {
        run->stop.store(true, std::memory_order_relaxed);
    }
}

using float_writer = char* (*)(char* dst, uint32_t bits);

void check_text(sweep* run, float_writer writer, const char* writer_name, uint32_t bits,
                const char* expected, size_t expected_length)
{
    char text[NUMBER_TEXT_ROOM];
    size_t length = static_cast<size_t>(writer(text, bits) - text);
    if (length > FLOAT32_TEXT_MAX || length != expected_length ||
        std::memcmp(text, expected, length) != 0) {
        record(run, bits, std::string(text, std::min(length, FLOAT32_TEXT_MAX)),
               std::string(expected, expected_length), writer_name);
    }
}

void check_texts(sweep* run, uint32_t bits, const char* expected, size_t expected_length)
{
    check_text(run, put_float32_text, "put_float32_text", bits, expected, expected_length);
    if (bits % C_LIBRARY_SAMPLE == 0) {
        check_text(run, write_float32_text, "write_float32_text", bits, expected, expected_length);
    }
}

size_t c_library_text(char* buffer, size_t room, uint32_t bits)
{
    double value = static_cast<double>(std::bit_cast<float>(bits));
    return static_cast<size_t>(std::snprintf(buffer, room, "%f", value));
}

void check_c_library_agrees(sweep* run, uint32_t bits, const char* expected, size_t length)
{
    char direct[64];
    size_t direct_length = c_library_text(direct, sizeof direct, bits);
    if (direct_length != length || std::memcmp(direct, expected, length) != 0) {
        record(run, bits, std::string(expected, length), std::string(direct, direct_length),
               "expected text against the C library");
    }
}

// `reference` holds '-' and then the expected text of `positive`, `length`
// bytes; the pattern with the sign bit set is expected to give all of it.
void check_pair(sweep* run, uint32_t positive, const char* reference, size_t length)
{
    check_texts(run, positive, reference + 1, length);
    check_texts(run, positive | SIGN_BIT, reference, length + 1);
    if (positive % C_LIBRARY_SAMPLE == 0) {
        check_c_library_agrees(run, positive, reference + 1, length);
        check_c_library_agrees(run, positive | SIGN_BIT, reference, length + 1);
        run->c_library_checks.fetch_add(1, std::memory_order_relaxed);
    }
}

void check_rounded_chunk(sweep* run, uint32_t first)
{
    for (uint32_t bits = first; bits != first + CHUNK_SIZE; ++bits) {
        char reference[64];
        reference[0] = '-';
        size_t length = c_library_text(reference + 1, sizeof reference - 1, bits);
        check_pair(run, bits, reference, length);
    }
}

void check_zero_chunk(sweep* run, uint32_t first)
{
    static constexpr char REFERENCE[] = "-0.000000";
    for (uint32_t bits = first; bits != first + CHUNK_SIZE; ++bits) {
        check_pair(run, bits, REFERENCE, sizeof REFERENCE - 2);
    }
}

// The exact decimal digits of an integer below 2^128, least significant
// first.
struct decimal_digits {
    unsigned char digit[40];
    unsigned count;
};

decimal_digits digits_of(uint32_t value)
{
    decimal_digits result{{}, 0};
    do {
        result.digit[result.count++] = static_cast<unsigned char>(value % 10);
        value /= 10;
    } while (value != 0);
    return result;
}

void add_digits(decimal_digits* sum, const decimal_digits& addend)
{
    unsigned carry = 0;
    unsigned i = 0;
    for (; i < addend.count || carry != 0; ++i) {
        unsigned digit = (i < sum->count ? sum->digit[i] : 0u) + carry +
                         (i < addend.count ? addend.digit[i] : 0u);
        carry = digit >= 10 ? 1 : 0;
        sum->digit[i] = static_cast<unsigned char>(digit - 10 * carry);
    }
    sum->count = std::max(sum->count, i);
}

size_t integer_text(const decimal_digits& value, char* dst)
{
    for (unsigned i = 0; i < value.count; ++i) {
        dst[i] = static_cast<char>('0' + value.digit[value.count - 1 - i]);
    }
    std::memcpy(dst + value.count, ".000000", 7);
    return value.count + 7;
}

// Within one exponent e the value of mantissa m is m * 2^e: each next pattern
// adds 2^e.
void check_integer_chunk(sweep* run, uint32_t first)
{
    uint32_t exponent = ((first >> 23) & 0xFF) - FIRST_INTEGER_EXPONENT;
    decimal_digits value = digits_of(MANTISSA_PATTERNS | (first & (MANTISSA_PATTERNS - 1)));
    decimal_digits step = digits_of(1);
    for (uint32_t i = 0; i < exponent; ++i) {
        decimal_digits twice = value;
        add_digits(&value, twice);
        twice = step;
        add_digits(&step, twice);
    }
    for (uint32_t bits = first; bits != first + CHUNK_SIZE; ++bits) {
        char reference[64];
        reference[0] = '-';
        size_t length = integer_text(value, reference + 1);
        check_pair(run, bits, reference, length);
        add_digits(&value, step);
    }
}

void check_special_chunk(sweep* run, uint32_t first)
{
    for (uint32_t bits = first; bits != first + CHUNK_SIZE; ++bits) {
        if ((bits & (MANTISSA_PATTERNS - 1)) == 0) {
            check_pair(run, bits, "-inf", 3);
        } else {
            check_texts(run, bits, "nan", 3);
            check_texts(run, bits | SIGN_BIT, "nan", 3);
        }
    }
}

void check_chunk(sweep* run, uint32_t first)
{
    uint32_t exponent_field = (first >> 23) & 0xFF;
    if (exponent_field < FIRST_ROUNDED_EXPONENT) {
        check_zero_chunk(run, first);
    } else if (exponent_field < FIRST_INTEGER_EXPONENT) {
        check_rounded_chunk(run, first);
    } else if (exponent_field < SPECIAL_EXPONENT) {
        check_integer_chunk(run, first);
    } else {
        check_special_chunk(run, first);
    }
}

void work(sweep* run)
{
    while (!run->stop.load(std::memory_order_relaxed)) {
        uint32_t taken = run->next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (taken >= CHECKED_CHUNKS) {
            return;
        }
        check_chunk(run, taken * CHUNK_STRIDE * CHUNK_SIZE);
    }
}

std::string hex(uint32_t bits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}

TEST(Float32TextExhaustive, EveryBitPatternMatchesTheCLibrary)
{
    // The reference text follows the locale's decimal point and the rounding
    // mode; the converter's text is that of the "C" locale in round-to-nearest.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);

    auto start = std::chrono::steady_clock::now();
    sweep run;
    unsigned workers = worker_count();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back(work, &run);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::sort(run.mismatches.begin(), run.mismatches.end(),
              [](const mismatch& a, const mismatch& b) { return a.bits < b.bits; });
    for (const mismatch& m : run.mismatches) {
        ADD_FAILURE() << m.what << " at bits " << hex(m.bits) << ": got \"" << m.got
                      << "\", expected \"" << m.expected << "\"";
    }
    if (run.mismatches.empty()) {
        EXPECT_EQ(run.next_chunk.load(), CHECKED_CHUNKS + workers) << "not every chunk was checked";
        EXPECT_EQ(run.c_library_checks.load(), C_LIBRARY_CHECKS);
    }
    std::printf(
        "checked %s %s on %u threads in %.1f s\n", run.mismatches.empty() ? "all" : "some of the",
        CHUNK_STRIDE == 1 ? "2^32 patterns" : "sampled chunks of 2^16 patterns", workers, seconds);
    if (CHUNK_STRIDE != 1) {
        std::printf("sample: one chunk in %u, %u of %u\n", CHUNK_STRIDE, CHECKED_CHUNKS,
                    CHUNK_COUNT);
    }
}

} // namespace
