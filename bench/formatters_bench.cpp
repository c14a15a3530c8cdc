// Microbenchmarks of dovrin's three line formatters against snprintf.
//
// Each benchmark turns the same 4,096 values of one key into "name=value\n"
// lines: dovrin through its real printers (the bounds-checked reader over an
// in-memory key, the 1 MiB out_buffer with a sink that discards), snprintf
// with the line format a printf-based converter uses, into a buffer of the
// same kind. Items are output lines, so the rates compare per line.
#include "bench/reg_values.h"
#include "ini/out_buffer.h"
#include "ini/value_printers.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned VALUES = 4096;
constexpr char NAME[] = "speed";

int discard(void*, const char*, size_t)
{
    return 0;
}

struct line_target {
    std::vector<char> storage = std::vector<char>(OUT_BUFFER_SIZE);
    out_buffer out = out_buffer_over(storage.data(), storage.size(), out_sink{discard, nullptr});
};

std::vector<unsigned char> packed(const std::vector<uint32_t>& numbers)
{
    std::vector<unsigned char> bytes(numbers.size() * 4);
    std::memcpy(bytes.data(), numbers.data(), bytes.size());
    return bytes;
}

key_descriptor key_of(uint8_t type)
{
    return key_descriptor{type, sizeof NAME - 1, reinterpret_cast<const unsigned char*>(NAME),
                          VALUES};
}

void run_printer(benchmark::State& state, value_printer printer, uint8_t type,
                 const std::vector<unsigned char>& bytes)
{
    line_target target;
    key_descriptor key = key_of(type);
    for (auto _ : state) {
        reg_reader in = reg_reader_over(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(printer(&in, &key, &target.out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * VALUES);
}

// Writes one line with snprintf at the buffer's end, flushing when full, as
// a printf-based converter's stdio buffer would.
template <typename Format>
void run_snprintf(benchmark::State& state, Format format_line)
{
    line_target target;
    for (auto _ : state) {
        for (unsigned i = 0; i < VALUES; ++i) {
            char* line = out_reserve(&target.out, MAX_LINE_LENGTH);
            int length = format_line(line, MAX_LINE_LENGTH, i);
            out_commit(&target.out, line + length);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * VALUES);
}

std::vector<uint32_t> int32_values()
{
    rng r{1};
    std::vector<uint32_t> values;
    for (unsigned i = 0; i < VALUES; ++i) {
        values.push_back(random_int32_bits(&r));
    }
    return values;
}

std::vector<uint32_t> float32_values(float_class which)
{
    rng r{2};
    std::vector<uint32_t> values;
    for (unsigned i = 0; i < VALUES; ++i) {
        uint32_t bits = random_float32_of_class(&r, which);
        // printf writes a sign for a NaN with its sign bit set; keep them out.
        values.push_back((bits & 0x7FFFFFFFu) > 0x7F800000u ? bits & 0x7FFFFFFFu : bits);
    }
    return values;
}

std::vector<unsigned char> string_elements(std::vector<std::vector<char>>* texts)
{
    rng r{3};
    std::vector<unsigned char> bytes;
    while (texts->size() < VALUES) {
        std::string text = random_string(&r);
        if (text.size() > 1000) {
            continue; // long texts time memcpy, not the formatter
        }
        bytes.push_back(static_cast<unsigned char>(text.size()));
        bytes.push_back(static_cast<unsigned char>(text.size() >> 8));
        bytes.insert(bytes.end(), text.begin(), text.end());
        texts->emplace_back(text.begin(), text.end());
        texts->back().push_back('\0');
    }
    return bytes;
}

void int32_dovrin(benchmark::State& state)
{
    run_printer(state, print_int32_values, TYPE_INT32, packed(int32_values()));
}

void int32_snprintf(benchmark::State& state)
{
    std::vector<uint32_t> values = int32_values();
    run_snprintf(state, [&](char* line, size_t room, unsigned i) {
        return std::snprintf(line, room, "%s=%d\n", NAME, static_cast<int32_t>(values[i]));
    });
}

void float32_dovrin(benchmark::State& state)
{
    auto which = static_cast<float_class>(state.range(0));
    run_printer(state, print_float32_values, TYPE_FLOAT32, packed(float32_values(which)));
}

void float32_snprintf(benchmark::State& state)
{
    std::vector<uint32_t> values = float32_values(static_cast<float_class>(state.range(0)));
    run_snprintf(state, [&](char* line, size_t room, unsigned i) {
        double value = std::bit_cast<float>(values[i]);
        return std::snprintf(line, room, "%s=%f\n", NAME, value);
    });
}

void string_dovrin(benchmark::State& state)
{
    std::vector<std::vector<char>> texts;
    run_printer(state, print_string_values, TYPE_STRING, string_elements(&texts));
}

void string_snprintf(benchmark::State& state)
{
    std::vector<std::vector<char>> texts;
    string_elements(&texts);
    run_snprintf(state, [&](char* line, size_t room, unsigned i) {
        return std::snprintf(line, room, "%s=%s\n", NAME, texts[i].data());
    });
}

constexpr const char* FLOAT_CLASS_NAMES[FLOAT_CLASS_COUNT] = {"unit",       "coordinate",  "angle",
                                                              "1e3_to_1e9", "1e10_to_max", "tiny",
                                                              "halfway",    "hundredths",  "mixed"};

// One float benchmark per magnitude class and formatter, named after the class.
void register_float_benchmarks()
{
    for (unsigned c = 0; c < FLOAT_CLASS_COUNT; ++c) {
        std::string name = FLOAT_CLASS_NAMES[c];
        benchmark::RegisterBenchmark(("float32_dovrin/" + name).c_str(), float32_dovrin)
            ->Arg(static_cast<int64_t>(c));
        benchmark::RegisterBenchmark(("float32_snprintf/" + name).c_str(), float32_snprintf)
            ->Arg(static_cast<int64_t>(c));
    }
}

} // namespace

BENCHMARK(int32_dovrin);
BENCHMARK(int32_snprintf);
BENCHMARK(string_dovrin);
BENCHMARK(string_snprintf);

int main(int argc, char** argv)
{
    register_float_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
