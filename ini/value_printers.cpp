#include "ini/value_printers.h"

#include "ini/ini_text.h"
#include "ini/number_text.h"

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

// The room of one numeric line: its "name=" prefix as written or copied,
// then the number text and its newline, which NUMBER_TEXT_ROOM holds with
// its scratch and that of a copied prefix.
constexpr size_t numeric_line_room(size_t prefix_room)
{
    return prefix_room + NUMBER_TEXT_ROOM;
}

constexpr size_t SHORT_NUMERIC_LINE_ROOM = numeric_line_room(short_line_prefix_room());

static_assert(NUMBER_TEXT_ROOM >= COPIED_PREFIX_SCRATCH &&
              numeric_line_room(line_prefix_room(MAX_BYTE_STRING)) <= MAX_LINE_LENGTH);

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
    size_t line_room = numeric_line_room(line_prefix_room(name_length));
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
[[gnu::noinline]] int print_numeric_batches(reg_reader* in, const key_descriptor* key,
                                            out_buffer* out)
{
    return numeric_lines<put_element, numeric_path::ANY_KEY>(in, key, out);
}

template <element_writer put_element>
[[gnu::noinline]] int print_numeric_array(reg_reader* in, const key_descriptor* key,
                                          out_buffer* out)
{
    size_t count = key->count;
    if (count == 0 || count * SHORT_NUMERIC_LINE_ROOM > out->capacity - out->length ||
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
    if (key->count != 1 || out->capacity - out->length < SHORT_NUMERIC_LINE_ROOM ||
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
    if (input_end - *at < static_cast<ptrdiff_t>(STRING_LENGTH_SIZE)) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::STRING_LENGTH,
                        static_cast<uint64_t>(*at - in->data));
    }
    *length = reg_load_u16(*at);
    *bytes = *at + STRING_LENGTH_SIZE;
    if (static_cast<size_t>(input_end - *bytes) < *length) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::STRING_BYTES,
                        static_cast<uint64_t>(*bytes - in->data));
    }
    *at = *bytes + *length;
    return true;
}

// Starts a batch of a string key's lines at the start of the buffer, with
// the key's "name=" prefix there for the lines to copy; returns its length.
// The sink may have handed the buffer new storage: the caller reloads its
// pointers into it.
size_t restart_string_lines(const reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    out_flush(out); // every line up to out->length is whole
    char* end = write_line_prefix(out->data, key->name, key->name_length, in->data + in->size);
    return static_cast<size_t>(end - out->data);
}

// What a run of a string key's lines may assume; each path is an instance of
// string_lines.
enum class string_path {
    ANY_ELEMENTS,  // every field tested, every line's room tested
    ONE_ELEMENT,   // the same for one element: one room test for the line
    SHORT_RUNS,    // short_run_lines' rule holds for every element taken
    ONE_SHORT_RUN, // the same for a key of one value
};

// The room of one string line: its "name=" prefix as written or copied, then
// the string as write_visible_bytes stores it, and the newline.
constexpr size_t string_line_room(size_t prefix_room, size_t string_length)
{
    return prefix_room + visible_bytes_room<STRING_RUN>(string_length) + 1;
}

// A short line: a short name's prefix, a run and the newline.
constexpr size_t SHORT_STRING_LINE_ROOM = string_line_room(short_line_prefix_room(), 0);

// The longest line, a 65,535-byte name and string, is copied exactly: its
// room is its length, MAX_LINE_LENGTH, and the buffer's minimum leaves no
// margin. A writer that stored scratch past a long string would need a
// larger minimum.
constexpr size_t LONGEST_STRING_LINE_ROOM =
    string_line_room(line_prefix_room(MAX_BYTE_STRING), MAX_BYTE_STRING);
static_assert(LONGEST_STRING_LINE_ROOM <= MAX_LINE_LENGTH);
static_assert(MAX_LINE_LENGTH - LONGEST_STRING_LINE_ROOM == 0, "the margin is zero");

// The rule that lets the short-run paths take an element with no test but
// its length, stated and enforced here alone: the key has a short name; from
// the reader's position the input holds `count` times 2 + STRING_RUN bytes,
// so that each of the elements taken (at most 1 + STRING_RUN bytes while it
// is short) has its whole run in the input; and the buffer holds every line
// at its longest, a short prefix, a run and the newline. Returns how many of
// `count` lines a short-run batch may write now: all that fit the buffer, or
// 0 when the rule does not hold.
size_t short_run_lines(const reg_reader* in, const key_descriptor* key, const out_buffer* out,
                       size_t count)
{
    if (in->pos > in->size || in->size - in->pos < count * (2 + STRING_RUN) ||
        !is_short_run<SHORT_NAME_RUN>(key->name, key->name_length, in->data + in->size)) {
        return 0;
    }
    size_t room = out->capacity - out->length;
    return count * SHORT_STRING_LINE_ROOM <= room ? count : room / SHORT_STRING_LINE_ROOM;
}

// The lines of up to `count` string elements from the reader's position,
// written once for every path and instantiated per path, so that each
// instance loses the tests it need not make. Each line is committed at once:
// a fault guard may end the walk at the next read of the input, and the
// lines before it must reach the output. The cursor and both buffers' ends
// live in locals for the whole run: the line bytes are chars, which may alias
// any field in memory, so fields read through `in` or `out` would be
// reloaded for every element.
//
// The paths that copy the "name=" prefix copy it from the first line of the
// batch, written (and not yet committed) before the first element: a short
// one as a 16-byte chunk held in a register, any other by copy_line_prefix
// from that line, rewritten at the buffer's start whenever a line does not
// fit. A short-run path stops at the first element that is not a short run,
// before taking it. Returns how many of the `count` elements are left, or
// STRING_FAULT after a short read.
constexpr size_t STRING_FAULT = SIZE_MAX;

template <string_path PATH>
[[gnu::always_inline]] inline size_t string_lines(reg_reader* in, const key_descriptor* key,
                                                  out_buffer* out, size_t count)
{
    constexpr bool SHORT_RUNS =
        PATH == string_path::SHORT_RUNS || PATH == string_path::ONE_SHORT_RUN;
    constexpr bool ONE = PATH == string_path::ONE_ELEMENT || PATH == string_path::ONE_SHORT_RUN;
    if constexpr (ONE) {
        count = 1;
    }
    const unsigned char* input_end = in->data + in->size;
    const unsigned char* at = in->data + in->pos;
    char* base = out->data;
    char* line = base + out->length;
    char* limit = base + out->capacity;
    size_t prefix_room = line_prefix_room(key->name_length);
    const char* earlier = line;
    size_t prefix_length = 0;
    char chunk[16];
    if constexpr (SHORT_RUNS) {
        prefix_length =
            static_cast<size_t>(write_short_line_prefix(line, key->name, key->name_length) - line);
        std::memcpy(chunk, line, sizeof chunk);
    } else if constexpr (PATH == string_path::ANY_ELEMENTS) {
        if (static_cast<size_t>(limit - line) < prefix_room) {
            prefix_length = restart_string_lines(in, key, out);
            base = out->data; // a sink may hand the buffer new storage
            limit = base + out->capacity;
            earlier = line = base;
        } else {
            char* end = write_line_prefix(line, key->name, key->name_length, input_end);
            prefix_length = static_cast<size_t>(end - line);
        }
    }
    for (; count != 0; --count) {
        const unsigned char* bytes;
        size_t length;
        if constexpr (SHORT_RUNS) {
            length = reg_load_u16(at);
            if (length >= STRING_RUN) {
                break;
            }
            bytes = at + STRING_LENGTH_SIZE;
        } else if (!take_string_element(in, input_end, &at, &bytes, &length)) {
            return STRING_FAULT;
        }
        if constexpr (SHORT_RUNS) {
            std::memcpy(line, chunk, sizeof chunk);
            line += prefix_length;
            line = write_short_run<STRING_RUN>(line, bytes, length);
        } else {
            size_t line_room = string_line_room(prefix_room, length);
            if constexpr (ONE) {
                line = out_reserve(out, line_room);
                base = out->data;
                line = write_line_prefix(line, key->name, key->name_length, input_end);
            } else {
                if (static_cast<size_t>(limit - line) < line_room) {
                    prefix_length = restart_string_lines(in, key, out);
                    base = out->data;
                    limit = base + out->capacity;
                    earlier = line = base;
                }
                line = copy_line_prefix(line, earlier, prefix_length);
            }
            line = write_visible_bytes<STRING_RUN>(line, bytes, length, input_end);
        }
        *line++ = '\n';
        out_commit_length(out, static_cast<size_t>(line - base));
        if constexpr (SHORT_RUNS) {
            at = bytes + length; // take_string_element moves it for the others
        }
    }
    in->pos = static_cast<uint64_t>(at - in->data);
    return count;
}

// Any string key but the most common kinds, from the reader's position on.
// Placed at a 64-byte boundary: the string loop's speed depends on where its
// branches fall within the processor's fetch blocks, and one placement in
// four (32 bytes past a boundary, measured on the strings profile) cost 4-5 %
// of its cycles. Pinned here, code added elsewhere in the program cannot
// shift it. A failed write is reported here too.
[[gnu::noinline, gnu::aligned(64)]] int
print_string_elements(reg_reader* in, const key_descriptor* key, out_buffer* out, size_t count)
{
    if (count == 0) {
        return 0;
    }
    if (in->pos > in->size) {
        reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::STRING_LENGTH, in->pos);
        return -1;
    }
    size_t left = count == 1 ? string_lines<string_path::ONE_ELEMENT>(in, key, out, 1)
                             : string_lines<string_path::ANY_ELEMENTS>(in, key, out, count);
    return left == STRING_FAULT ? -1 : lines_outcome(out);
}

// The `count` lines of a string array from the reader's position on: while
// short_run_lines' rule holds for the elements left, the short runs in
// batches that fit the buffer, flushing it between them, and a long string
// as a line of its own; the rest, if any, in print_string_elements.
[[gnu::noinline]] int print_string_array(reg_reader* in, const key_descriptor* key, out_buffer* out,
                                         size_t count)
{
    while (count != 0) {
        size_t lines = short_run_lines(in, key, out, count);
        if (lines == 0) {
            if (out->capacity - out->length >= SHORT_STRING_LINE_ROOM) {
                break; // the rule does not hold
            }
            out_flush(out); // every line up to out->length is whole
            continue;
        }
        if (reg_load_u16(in->data + in->pos) >= STRING_RUN) {
            if (string_lines<string_path::ONE_ELEMENT>(in, key, out, 1) == STRING_FAULT) {
                return -1;
            }
            --count;
            continue;
        }
        count -= lines - string_lines<string_path::SHORT_RUNS>(in, key, out, lines);
    }
    return count == 0 ? lines_outcome(out) : print_string_elements(in, key, out, count);
}

} // namespace

// Most string keys hold one short string under a short name, whole in the
// input with bytes to spare: its line takes short_run_lines' tests and one
// run for each, with little kept in registers. Arrays go to
// print_string_array; any other key, and one whose value is cut or long,
// takes print_string_elements, which tests each field in turn.
int print_string_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    size_t count = key->count;
    if (count != 1) {
        return print_string_array(in, key, out, count);
    }
    if (short_run_lines(in, key, out, 1) == 1 &&
        string_lines<string_path::ONE_SHORT_RUN>(in, key, out, 1) == 0) {
        return 0;
    }
    return print_string_elements(in, key, out, 1);
}
