// The Windows layer's CR LF translation against a plain copy of the same
// bytes, as the layer runs it: one 1 MiB flush of the out_buffer, written
// through a 64 KiB block. The texts are INI lines of the benchmark profiles'
// shapes (short numeric lines, longer string lines) and the two extremes.
#include "ini/line_ends.h"
#include "ini/out_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t BLOCK = 64 * 1024;

// "name=value\n" lines whose values are `min` to `max` bytes long.
std::string ini_lines(size_t min, size_t max)
{
    std::mt19937 rng(77);
    std::uniform_int_distribution<size_t> length(min, max);
    std::string text;
    while (text.size() < OUT_BUFFER_SIZE) {
        text += "key" + std::to_string(text.size() % 1000) + "=";
        text.append(length(rng), 'v');
        text += '\n';
    }
    text.resize(OUT_BUFFER_SIZE);
    return text;
}

std::string filled(char byte)
{
    std::string text;
    while (text.size() < OUT_BUFFER_SIZE) {
        text += byte;
    }
    return text;
}

std::string text_of(int shape)
{
    switch (shape) {
    case 0:
        return ini_lines(1, 11); // ints and floats: "k12=-1234567"
    case 1:
        return ini_lines(10, 120); // strings and settings
    case 2:
        return filled('x'); // no line end at all
    default:
        return filled('\n'); // nothing but line ends
    }
}

const char* SHAPE_NAMES[] = {"short_lines", "long_lines", "no_newline", "only_newlines"};

// The obvious translation, for comparison: memchr to each LF and memcpy of
// the run before it.
size_t crlf_by_memchr(const char* in, size_t in_length, char* out, size_t out_room,
                      size_t* consumed)
{
    size_t used = 0;
    size_t written = 0;
    while (used < in_length && out_room - written >= 2) {
        size_t span = std::min(in_length - used, out_room - written - 1);
        const void* found = std::memchr(in + used, '\n', span);
        size_t run = found == nullptr
                         ? span
                         : static_cast<size_t>(static_cast<const char*>(found) - (in + used));
        std::memcpy(out + written, in + used, run);
        used += run;
        written += run;
        if (found != nullptr) {
            out[written] = '\r';
            out[written + 1] = '\n';
            used += 1;
            written += 2;
        }
    }
    *consumed = used;
    return written;
}

using translate_fn = size_t (*)(const char*, size_t, char*, size_t, size_t*);

void run_translation(benchmark::State& state, translate_fn translate)
{
    std::string text = text_of(static_cast<int>(state.range(0)));
    std::vector<char> block(BLOCK);
    for (auto _ : state) {
        const char* in = text.data();
        size_t left = text.size();
        while (left != 0) {
            size_t consumed = 0;
            size_t produced = translate(in, left, block.data(), block.size(), &consumed);
            benchmark::DoNotOptimize(produced);
            benchmark::ClobberMemory();
            in += consumed;
            left -= consumed;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetLabel(SHAPE_NAMES[state.range(0)]);
}

void BM_crlf_from_lf(benchmark::State& state)
{
    run_translation(state, crlf_from_lf);
}

void BM_crlf_by_memchr(benchmark::State& state)
{
    run_translation(state, crlf_by_memchr);
}

void BM_memcpy(benchmark::State& state)
{
    std::string text = text_of(static_cast<int>(state.range(0)));
    std::vector<char> block(BLOCK);
    for (auto _ : state) {
        for (size_t at = 0; at < text.size(); at += BLOCK) {
            size_t length = std::min(BLOCK, text.size() - at);
            std::memcpy(block.data(), text.data() + at, length);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetLabel(SHAPE_NAMES[state.range(0)]);
}

} // namespace

BENCHMARK(BM_crlf_from_lf)->DenseRange(0, 3);
BENCHMARK(BM_crlf_by_memchr)->DenseRange(0, 3);
BENCHMARK(BM_memcpy)->DenseRange(0, 3);

BENCHMARK_MAIN();
