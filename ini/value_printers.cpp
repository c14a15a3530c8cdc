#include "ini/value_printers.h"

#include "ini/ini_text.h"
#include "ini/number_text.h"

#include <algorithm>
#include <cstring>

namespace {

// The outcome of a key whose lines may have flushed the buffer: a failed
// flush fails the key, with no fault recorded, so that the walk stops after
// it. The paths that never flush need not ask.
int lines_outcome(const out_buffer* out)
{
    return out->error == 0 ? 0 : -1;
}

char* put_int32_element(char* dst, const unsigned char* element)
{
    return put_int32_text(dst, static_cast<int32_t>(reg_load_u32(element)));
}

char* put_float32_element(char* dst, const unsigned char* element)
{
    return put_float32_text(dst, reg_load_u32(element));
}

using element_writer = char* (*)(char*, const unsigned char*);

// The lines of a batch after its first, each with the "name=" prefix copied
// from the first line. The short prefix of nearly every key is one 16-byte
// chunk, copied without a test: the batch picks the variant once.
template <element_writer put_element, bool ONE_CHUNK_PREFIX>
char* write_later_lines(char* line, const char* first, size_t prefix_length,
                        const unsigned char* element, size_t lines)
{
    // Loaded once: the stores of the lines might otherwise, for all the
    // compiler knows, change the first line.
    char chunk[16];
    std::memcpy(chunk, first, sizeof chunk);
    const unsigned char* end = element + lines * NUMERIC_ELEMENT_SIZE;
    for (element += NUMERIC_ELEMENT_SIZE; element != end; element += NUMERIC_ELEMENT_SIZE) {
        if constexpr (ONE_CHUNK_PREFIX) {
            std::memcpy(line, chunk, sizeof chunk);
            line += prefix_length;
        } else {
            line = copy_line_prefix(line, first, prefix_length);
        }
        line = put_element(line, element);
        *line++ = '\n';
    }
    return line;
}

// What a numeric key's lines may assume, tested once for the key by
// print_numeric_values; each path is an instance of numeric_lines.
enum class numeric_path {
    ANY_KEY,        // any name, any count: batches that fit the buffer
    SHORT_NAME_ALL, // a short name, and room for every line at its longest
    ONE_SHORT_LINE, // the same, for a key of one value
};

// The room of one numeric line: its "name=" prefix (and the prefix copy's
// scratch, which the text overwrites), then the number text and its newline,
// which NUMBER_TEXT_ROOM holds with its scratch.
constexpr size_t numeric_line_room(size_t name_room)
{
    return name_room + 1 + NUMBER_TEXT_ROOM;
}

// The numeric printers differ only in how one 4-byte element becomes text.
// A key's values are one read; its lines are written in batches that fit the
// buffer: the first line of a batch writes the "name=" prefix from the key's
// name, the others copy it from that first line, as one 16-byte chunk when
// the prefix is short (nearly every key's: the batch picks the variant once).
// A path that has its room and a short name writes the whole key as one
// batch, with no reservation and a prefix of one compare; ANY_KEY is the
// only path that may flush the buffer, and so the one that reports a failed
// write. Written once and instantiated per path, so that each instance loses
// the tests it need not make.
template <element_writer put_element, numeric_path PATH>
[[gnu::always_inline]] inline int numeric_lines(reg_reader* in, const key_descriptor* key,
                                                out_buffer* out)
{
    constexpr bool SHORT_NAME = PATH != numeric_path::ANY_KEY;
    const unsigned char* name = key->name;
    size_t name_length = key->name_length;
    size_t count = PATH == numeric_path::ONE_SHORT_LINE ? 1 : key->count;
    const unsigned char* element;
    if (!reg_take_run(in, count * NUMERIC_ELEMENT_SIZE, reg_item::NUMERIC_VALUES, &element)) {
        return -1;
    }
    const unsigned char* input_end = in->data + in->size;
    size_t line_room = numeric_line_room(visible_bytes_room<NAME_RUN>(name_length));
    while (count != 0) {
        size_t lines = SHORT_NAME ? count : out_reserve_lines(out, line_room, count);
        char* first = out->data + out->length;
        char* line = SHORT_NAME ? write_short_line_prefix(first, name, name_length)
                                : write_line_prefix(first, name, name_length, input_end);
        auto prefix_length = static_cast<size_t>(line - first);
        line = put_element(line, element);
        *line++ = '\n';
        if constexpr (PATH != numeric_path::ONE_SHORT_LINE) {
            line = SHORT_NAME || prefix_length <= 16
                       ? write_later_lines<put_element, true>(line, first, prefix_length, element,
                                                              lines)
                       : write_later_lines<put_element, false>(line, first, prefix_length, element,
                                                               lines);
        }
        out_commit(out, line);
        if constexpr (SHORT_NAME) {
            return 0;
        }
        element += lines * NUMERIC_ELEMENT_SIZE;
        count -= lines;
    }
    return lines_outcome(out);
}

// The paths that arrays take, each out of line: the one-value path, which
// most keys take, then needs none of the registers their loops keep. Nearly
// every array has a short name and fits the buffer whole: one test for the
// room of all its lines; anything else goes on to ANY_KEY's batches with
// nothing read or written. (With every array sent to those batches,
// scattered took 109.0 instructions per line against 102.7, its short
// arrays paying for the reservation and the general prefix.)
template <element_writer put_element>
[[gnu::noinline, gnu::noclone]] int print_numeric_batches(reg_reader* in, const key_descriptor* key,
                                                          out_buffer* out)
{
    return numeric_lines<put_element, numeric_path::ANY_KEY>(in, key, out);
}

template <element_writer put_element>
[[gnu::noinline, gnu::noclone]] int print_numeric_array(reg_reader* in, const key_descriptor* key,
                                                        out_buffer* out)
{
    size_t count = key->count;
    if (count == 0 || count * numeric_line_room(SHORT_NAME_RUN) > out->capacity - out->length ||
        !is_short_run<SHORT_NAME_RUN>(key->name, key->name_length, in->data + in->size)) {
        return print_numeric_batches<put_element>(in, key, out);
    }
    return numeric_lines<put_element, numeric_path::SHORT_NAME_ALL>(in, key, out);
}

// Most keys hold one value under a short name: its line takes a few tests
// and no call but the number text's, so that only the buffer stays in a
// register across that call (worth 1.18x the time on config).
template <element_writer put_element>
int print_numeric_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    if (key->count != 1 || out->capacity - out->length < numeric_line_room(SHORT_NAME_RUN) ||
        !is_short_run<SHORT_NAME_RUN>(key->name, key->name_length, in->data + in->size)) {
        return print_numeric_array<put_element>(in, key, out);
    }
    return numeric_lines<put_element, numeric_path::ONE_SHORT_LINE>(in, key, out);
}

} // namespace

int print_int32_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    return print_numeric_values<put_int32_element>(in, key, out);
}

int print_float32_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    return print_numeric_values<put_float32_element>(in, key, out);
}

namespace {

// Takes the string element at `*at`: its 16-bit length, then its bytes, each
// bounds-checked against `input_end` in that order. On a short read the
// fault is recorded in `in` with the offset of the field cut.
bool take_string_element(reg_reader* in, const unsigned char* input_end, const unsigned char** at,
                         const unsigned char** bytes, size_t* length)
{
    if (input_end - *at < 2) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::STRING_LENGTH,
                        static_cast<uint64_t>(*at - in->data));
    }
    *length = reg_load_u16(*at);
    *bytes = *at + 2;
    if (static_cast<size_t>(input_end - *bytes) < *length) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::STRING_BYTES,
                        static_cast<uint64_t>(*bytes - in->data));
    }
    *at = *bytes + *length;
    return true;
}

// Most string keys hold one value: one room test for the whole line, and no
// prefix to carry to later lines.
int print_one_string(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    const unsigned char* input_end = in->data + in->size;
    const unsigned char* at = in->data + in->pos;
    const unsigned char* bytes;
    size_t length;
    if (!take_string_element(in, input_end, &at, &bytes, &length)) {
        return -1;
    }
    size_t room = visible_bytes_room<NAME_RUN>(key->name_length) + 1 +
                  visible_bytes_room<STRING_RUN>(length) + 1;
    char* line = write_line_prefix(out_reserve(out, room), key->name, key->name_length, input_end);
    line = write_visible_bytes<STRING_RUN>(line, bytes, length, input_end);
    *line++ = '\n';
    out_commit(out, line);
    in->pos = static_cast<uint64_t>(at - in->data);
    return 0;
}

// Starts a batch of a string key's lines at the start of the buffer, with
// the key's "name=" prefix there for the lines to copy; returns its length.
size_t restart_string_lines(const reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    out_flush(out); // every line up to out->length is whole
    char* end = write_line_prefix(out->data, key->name, key->name_length, in->data + in->size);
    return static_cast<size_t>(end - out->data);
}

// The lines of a string array under a short name while its strings are
// short runs, from `*at` on; returns how many of the `count` elements are
// left, from the first long one. The caller has checked that every element
// taken here lies in the input with STRING_RUN bytes to spare, and that every
// line fits the buffer: a short element spans at most 1 + STRING_RUN bytes,
// and its line at most the prefix, a run and the newline, so nothing is
// tested per element but the string's length. The prefix of each line, the
// first's included, is copied from `earlier`: a short name's prefix is at
// most 16 bytes, one chunk held in a register.
size_t write_short_string_lines(const unsigned char** at, char** line, const char* earlier,
                                size_t prefix_length, size_t count, out_buffer* out)
{
    const unsigned char* from = *at;
    char* to = *line;
    char* base = out->data;
    char chunk[16];
    std::memcpy(chunk, earlier, sizeof chunk);
    for (; count != 0; --count) {
        size_t length = reg_load_u16(from);
        if (length >= STRING_RUN) {
            break;
        }
        std::memcpy(to, chunk, sizeof chunk);
        to += prefix_length;
        to = write_short_run<STRING_RUN>(to, from + 2, length);
        *to++ = '\n';
        // Committed at once, as in print_string_elements' loop.
        out_commit_length(out, static_cast<size_t>(to - base));
        from += 2 + length;
    }
    *at = from;
    *line = to;
    return count;
}

// Every string key but the most common kind. Placed at a 64-byte boundary:
// the string loop's speed depends on where its branches fall within the
// processor's fetch blocks, and one placement in four (32 bytes past a
// boundary, measured on the strings profile) cost 4-5 % of its cycles.
// Pinned here, code added elsewhere in the program cannot shift it.
[[gnu::noinline, gnu::aligned(64)]] int
print_string_elements(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    size_t count = key->count;
    if (count == 0) {
        return 0;
    }
    if (in->pos > in->size) {
        reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::STRING_LENGTH, in->pos);
        return -1;
    }
    if (count == 1) {
        return print_one_string(in, key, out);
    }
    // The cursor and both buffers' ends live in locals for the whole key: the
    // line bytes are chars, which may alias any field in memory, so fields
    // read through `in` or `out` would be reloaded for every element.
    const unsigned char* input_end = in->data + in->size;
    const unsigned char* at = in->data + in->pos;
    char* base = out->data;
    char* line = base + out->length;
    char* limit = base + out->capacity;
    // Every line copies the "name=" prefix from the first line of the batch,
    // which is written (and not yet committed) before the first element.
    size_t prefix_room = visible_bytes_room<NAME_RUN>(key->name_length) + 1;
    const char* earlier = line;
    size_t prefix_length;
    if (static_cast<size_t>(limit - line) < prefix_room) {
        prefix_length = restart_string_lines(in, key, out);
        earlier = line = base;
    } else {
        char* end = write_line_prefix(line, key->name, key->name_length, input_end);
        prefix_length = static_cast<size_t>(end - line);
    }
    do {
        const unsigned char* bytes;
        size_t length;
        if (!take_string_element(in, input_end, &at, &bytes, &length)) {
            return -1;
        }
        // Room for the prefix, the string or its run copy and the newline.
        if (static_cast<size_t>(limit - line) <
            prefix_room + visible_bytes_room<STRING_RUN>(length) + 1) {
            prefix_length = restart_string_lines(in, key, out);
            earlier = line = base;
        }
        line = copy_line_prefix(line, earlier, prefix_length);
        line = write_visible_bytes<STRING_RUN>(line, bytes, length, input_end);
        *line++ = '\n';
        // Committed at once: a fault guard may end the walk at the next read
        // of the input, and the lines before it must reach the output.
        out_commit_length(out, static_cast<size_t>(line - base));
    } while (--count != 0);
    in->pos = static_cast<uint64_t>(at - in->data);
    return 0;
}

// print_string_elements' outcome, write failures included.
[[gnu::noinline]] int print_string_lines(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    int result = print_string_elements(in, key, out);
    return result != 0 ? result : lines_outcome(out);
}

// A short line's room: a short name's prefix, a run and the newline.
constexpr size_t SHORT_STRING_LINE_ROOM = SHORT_NAME_RUN + 1 + STRING_RUN + 1;

// The last `count` lines of a string array under a short name, from the
// reader's position on: while the elements left lie in the input with a run
// to spare, the short strings in batches that fit the buffer at their
// longest, flushing it between them, and a long string as a line of its own;
// the rest, if any, is left to print_string_elements.
[[gnu::noinline]] int print_short_strings_in_batches(reg_reader* in, const key_descriptor* key,
                                                     out_buffer* out, size_t count)
{
    const unsigned char* input_end = in->data + in->size;
    while (count != 0) {
        const unsigned char* at = in->data + in->pos;
        if (static_cast<size_t>(input_end - at) < count * (2 + STRING_RUN)) {
            key_descriptor rest = *key;
            rest.count = static_cast<uint16_t>(count);
            return print_string_lines(in, &rest, out);
        }
        if (reg_load_u16(at) >= STRING_RUN) {
            if (print_one_string(in, key, out) != 0) {
                return -1;
            }
            --count;
            continue;
        }
        size_t lines = count;
        size_t room = out->capacity - out->length;
        if (room < lines * SHORT_STRING_LINE_ROOM) {
            if (room < SHORT_STRING_LINE_ROOM) {
                out_flush(out); // every line up to out->length is whole
                room = out->capacity;
            }
            lines = std::min(count, room / SHORT_STRING_LINE_ROOM);
        }
        char* first = out->data + out->length;
        auto prefix_length = static_cast<size_t>(
            write_short_line_prefix(first, key->name, key->name_length) - first);
        char* line = first;
        size_t unwritten = write_short_string_lines(&at, &line, first, prefix_length, lines, out);
        in->pos = static_cast<uint64_t>(at - in->data);
        count -= lines - unwritten;
    }
    return lines_outcome(out);
}

// Most string arrays hold short strings under a short name: when all of the
// key's elements lie in the input with a run to spare, its lines take a few
// tests for each batch that fits the buffer (nearly always the whole key) and
// one per element, in print_short_strings_in_batches; every other key goes to
// print_string_elements.
[[gnu::noinline]] int print_short_name_strings(reg_reader* in, const key_descriptor* key,
                                               out_buffer* out)
{
    size_t count = key->count;
    if (count == 0) {
        return 0;
    }
    const unsigned char* input_end = in->data + in->size;
    if (in->pos > in->size || in->size - in->pos < count * (2 + STRING_RUN) ||
        !is_short_run<SHORT_NAME_RUN>(key->name, key->name_length, input_end)) {
        return print_string_lines(in, key, out);
    }
    return print_short_strings_in_batches(in, key, out, count);
}

} // namespace

// Most string keys hold one short string under a short name, whole in the
// input with bytes to spare: its line takes a constant room test and one run
// for each, with little kept in registers. Arrays go to
// print_short_name_strings; any other key, and one whose value is cut, takes
// print_string_elements, which tests each field in turn.
int print_string_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    constexpr size_t LINE_ROOM = SHORT_STRING_LINE_ROOM;
    if (key->count != 1) {
        return print_short_name_strings(in, key, out);
    }
    const unsigned char* input_end = in->data + in->size;
    if (in->pos <= in->size && in->size - in->pos >= 2 &&
        out->capacity - out->length >= LINE_ROOM &&
        is_short_run<SHORT_NAME_RUN>(key->name, key->name_length, input_end)) {
        const unsigned char* at = in->data + in->pos;
        size_t length = reg_load_u16(at);
        const unsigned char* bytes = at + 2;
        if (is_short_run<STRING_RUN>(bytes, length, input_end)) {
            char* line =
                write_short_line_prefix(out->data + out->length, key->name, key->name_length);
            line = write_short_run<STRING_RUN>(line, bytes, length);
            *line++ = '\n';
            out_commit(out, line);
            in->pos += 2 + length;
            return 0;
        }
    }
    return print_string_lines(in, key, out);
}
