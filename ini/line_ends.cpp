#include "ini/line_ends.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t WORD = 8;
constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7Fu;
constexpr uint64_t LINE_FEEDS = 0x0A0A0A0A0A0A0A0Au;

uint64_t load_word(const char* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

void store_word(char* bytes, uint64_t word)
{
    std::memcpy(bytes, &word, sizeof word);
}

// Bit 7 of a byte of the result is set exactly where `word` holds an LF: the
// byte of word ^ LINE_FEEDS is zero there, and no carry crosses bytes.
uint64_t line_feed_marks(uint64_t word)
{
    uint64_t x = word ^ LINE_FEEDS;
    return ~(((x & LOW_BITS) + LOW_BITS) | x | LOW_BITS);
}

// Bytes of `word` from index `from` on, moved to the front of a word in
// memory order; `from` is below 8.
uint64_t bytes_from(uint64_t word, size_t from)
{
    if constexpr (std::endian::native == std::endian::little) {
        return word >> (8 * from);
    } else {
        return word << (8 * from);
    }
}

// The index in memory order of the first marked byte; `marks` is not 0.
size_t first_marked_byte(uint64_t marks)
{
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<size_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<size_t>(std::countl_zero(marks)) / 8;
    }
}

uint64_t without_first_mark(uint64_t marks)
{
    if constexpr (std::endian::native == std::endian::little) {
        return marks & (marks - 1);
    } else {
        return marks & ~(uint64_t{1} << (63 - std::countl_zero(marks)));
    }
}

// Writes one word's 8 bytes with a CR before each of its LFs, marked in
// `marks`, and returns the end. Each store writes a whole word and the next
// one overwrites its excess, so the output needs 8 bytes of room beyond the
// text written.
char* translate_word(uint64_t word, uint64_t marks, char* out)
{
    size_t start = 0;
    while (marks != 0) {
        size_t line_feed = first_marked_byte(marks);
        store_word(out, bytes_from(word, start));
        out += line_feed - start;
        *out++ = '\r';
        start = line_feed;
        marks = without_first_mark(marks);
    }
    store_word(out, bytes_from(word, start));
    return out + (WORD - start);
}

#if defined(__SSE2__)
constexpr size_t VECTOR = 16;

// Translates the 16 bytes at `in`, whose LFs are the set bits of `marks`,
// and returns the end. Each piece is stored as a whole vector loaded from
// where it starts, so 16 bytes past the chunk must be readable and the
// output needs 16 bytes of room beyond the text written.
char* translate_vector(const char* in, unsigned marks, char* out)
{
    size_t start = 0;
    while (marks != 0) {
        auto line_feed = static_cast<size_t>(std::countr_zero(marks));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + start)));
        out += line_feed - start;
        *out++ = '\r';
        start = line_feed;
        marks &= marks - 1;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + start)));
    return out + (VECTOR - start);
}

// 16 bytes a step while 32 can be read and the worst case fits; the word
// loop and the byte loop take the rest.
void translate_vectors(const char** from, const char* in_end, char** to, char* out_end)
{
    const __m128i line_feeds = _mm_set1_epi8('\n');
    if (in_end - *from < static_cast<ptrdiff_t>(2 * VECTOR) ||
        out_end - *to < static_cast<ptrdiff_t>(3 * VECTOR)) {
        return;
    }
    const char* last = in_end - 2 * VECTOR;
    char* last_room = out_end - 3 * VECTOR;
    const char* next = *from;
    char* text = *to;
    while (next <= last && text <= last_room) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
        auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feeds)));
        if (marks == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(text), chunk);
            text += VECTOR;
        } else {
            text = translate_vector(next, marks, text);
        }
        next += VECTOR;
    }
    *from = next;
    *to = text;
}
#endif

} // namespace

// The input is taken 16 bytes at a time with SSE2 (8 without), whatever the
// bytes hold, so that no load waits for the search before it: a chunk
// without an LF is stored whole, and each LF adds one store. INI text is
// mostly short lines; there this ran at 2.5-3.0 GB/s against 1.1 for a
// memchr and a memcpy per line, on lines of 60 bytes and more at 3.6-4.1
// against 3.3, on nothing but LFs at 0.5 against 0.1; memchr wins only on
// text without line ends (20 against 13 GB/s). See bench/line_ends_bench.cpp.
size_t crlf_from_lf(const char* in, size_t in_length, char* out, size_t out_room, size_t* consumed)
{
    const char* from = in;
    char* to = out;
#if defined(__SSE2__)
    translate_vectors(&from, in + in_length, &to, out + out_room);
#endif
    // A word needs at most 16 bytes of text and 8 of room for its last store.
    if (static_cast<size_t>(in + in_length - from) >= WORD &&
        static_cast<size_t>(out + out_room - to) >= 3 * WORD) {
        const char* last_word = in + in_length - WORD;
        char* last_room = out + out_room - 3 * WORD;
        while (from <= last_word && to <= last_room) {
            uint64_t word = load_word(from);
            uint64_t marks = line_feed_marks(word);
            if (marks == 0) {
                store_word(to, word);
                to += WORD;
            } else {
                to = translate_word(word, marks, to);
            }
            from += WORD;
        }
    }
    size_t used = static_cast<size_t>(from - in);
    size_t written = static_cast<size_t>(to - out);
    // The last bytes, or the last of the room: one at a time, never an LF
    // whose CR LF would not fit.
    while (used < in_length) {
        bool line_feed = in[used] == '\n';
        if (out_room - written < (line_feed ? 2u : 1u)) {
            break;
        }
        if (line_feed) {
            out[written++] = '\r';
        }
        out[written++] = in[used++];
    }
    *consumed = used;
    return written;
}
