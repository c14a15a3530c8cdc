// The float text against the C library's "%f" for all 2^32 float32 bit
// patterns, every NaN expected as "nan": put_float32_text, the formatter the
// value printers run, on every pattern, and write_float32_text, its
// exact-length wrapper, on every SYMMETRY_SAMPLE-th.
//
// The C library is asked only about the 2^31 patterns with the sign bit
// clear. In round-to-nearest, rounding is symmetric about zero, and the C
// library writes a value with the sign bit set as '-' followed by the text of
// its magnitude (negative zero and negatives that round to zero included), so
// the expected text of p | SIGN_BIT is "-" followed by the text of p. Each
// negative pattern is still formatted and compared, character for character,
// against that text. The symmetry itself is checked, not assumed: for every
// SYMMETRY_SAMPLE-th positive pattern (which reaches every exponent) the C
// library also formats the negative directly, and its text must be exactly
// "-" and the positive text. Halving the calls to snprintf, which costs 100
// to 600 ns a call against the formatter's 20 to 30, halves the run: about
// 570 s of processor time on this machine when it is quiet.
//
// NaNs need no reference text: the converter writes "nan" for every one of
// them, whatever its sign and payload, where the C library writes "-nan" for
// some.
#include "ini/number_text.h"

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
#ifdef __linux__
#include <sched.h>
#endif

namespace {

constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint64_t POSITIVE_PATTERNS = uint64_t{1} << 31;
constexpr uint32_t CHUNK_SIZE = 1u << 16;
constexpr uint32_t CHUNK_COUNT = static_cast<uint32_t>(POSITIVE_PATTERNS / CHUNK_SIZE);
// A power of two below the mantissa's 2^23 patterns per exponent, so that
// every exponent is sampled 2^15 times.
constexpr uint32_t SYMMETRY_SAMPLE = 256;
// NaNs skip the check: of the sampled patterns, those with exponent 0xFF and
// a mantissa other than zero.
constexpr uint64_t SYMMETRY_CHECKS =
    POSITIVE_PATTERNS / SYMMETRY_SAMPLE - ((1u << 23) / SYMMETRY_SAMPLE - 1);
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
    std::atomic<uint64_t> symmetry_checks{0};
    std::mutex lock;
    std::vector<mismatch> mismatches;
};

bool is_nan(uint32_t bits)
{
    return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0;
}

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

// put_float32_text, which the printers run, for every pattern; its
// exact-length wrapper write_float32_text on the sampled ones.
void check_texts(sweep* run, uint32_t bits, const char* expected, size_t expected_length)
{
    check_text(run, put_float32_text, "put_float32_text", bits, expected, expected_length);
    if (bits % SYMMETRY_SAMPLE == 0) {
        check_text(run, write_float32_text, "write_float32_text", bits, expected, expected_length);
    }
}

size_t c_library_text(char* buffer, size_t room, uint32_t bits)
{
    double value = static_cast<double>(std::bit_cast<float>(bits));
    return static_cast<size_t>(std::snprintf(buffer, room, "%f", value));
}

// Checks `positive` and `positive | SIGN_BIT`.
void check_pair(sweep* run, uint32_t positive)
{
    uint32_t negative = positive | SIGN_BIT;
    if (is_nan(positive)) {
        check_texts(run, positive, "nan", 3);
        check_texts(run, negative, "nan", 3);
        return;
    }
    // reference + 1 holds the positive text; reference, with its '-', the
    // negative one.
    char reference[64];
    reference[0] = '-';
    size_t length = c_library_text(reference + 1, sizeof reference - 1, positive);
    check_texts(run, positive, reference + 1, length);
    check_texts(run, negative, reference, length + 1);

    if (positive % SYMMETRY_SAMPLE == 0) {
        char direct[64];
        size_t direct_length = c_library_text(direct, sizeof direct, negative);
        if (direct_length != length + 1 || std::memcmp(direct, reference, direct_length) != 0) {
            record(run, negative, std::string(reference, length + 1),
                   std::string(direct, direct_length), "sign symmetry of the C library");
        }
        run->symmetry_checks.fetch_add(1, std::memory_order_relaxed);
    }
}

void work(sweep* run)
{
    while (!run->stop.load(std::memory_order_relaxed)) {
        uint32_t chunk = run->next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= CHUNK_COUNT) {
            return;
        }
        uint32_t first = chunk * CHUNK_SIZE;
        for (uint32_t bits = first; bits != first + CHUNK_SIZE; ++bits) {
            check_pair(run, bits);
        }
    }
}

// The processors this process may run on (taskset narrows them), not the
// machine's count.
unsigned worker_count()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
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
        EXPECT_EQ(run.next_chunk.load(), CHUNK_COUNT + workers) << "not every chunk was checked";
        EXPECT_EQ(run.symmetry_checks.load(), SYMMETRY_CHECKS);
    }
    std::printf("checked %s 2^32 patterns on %u threads in %.1f s\n",
                run.mismatches.empty() ? "all" : "some of the", workers, seconds);
}

} // namespace
