#include "ini/value_printers.h"

#include "ini/ini_text.h"
#include "ini/number_text.h"

namespace {

char* put_int32_element(char* dst, const unsigned char* element)
{
    return put_int32_text(dst, static_cast<int32_t>(reg_load_u32(element)));
}

char* put_float32_element(char* dst, const unsigned char* element)
{
    return put_float32_text(dst, reg_load_u32(element));
}

// The numeric printers differ only in how one 4-byte element becomes text.
// Lines are written in batches that fit the buffer: the first line of a batch
// writes the "name=" prefix from the key's name, the others copy it from that
// first line.
template <char* (*put_element)(char*, const unsigned char*)>
int print_numeric_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    const unsigned char* element;
    size_t count = key->count;
    if (!reg_take_run(in, count * NUMERIC_ELEMENT_SIZE, reg_item::NUMERIC_VALUES, &element)) {
        return -1;
    }
    const unsigned char* input_end = in->data + in->size;
    size_t name_length = visible_length(key->name, key->name_length, input_end);
    size_t prefix_length = name_length + 1;
    // The text and its newline fit in NUMBER_TEXT_ROOM, as do both scratch areas.
    size_t line_room = prefix_length + NUMBER_TEXT_ROOM;
    // Most keys hold one value: its line needs neither the batch arithmetic
    // nor the loop.
    if (count == 1) {
        char* line =
            write_line_prefix(out_reserve(out, line_room), key->name, name_length, input_end);
        line = put_element(line, element);
        *line++ = '\n';
        out_commit(out, line);
        return 0;
    }
    while (count != 0) {
        size_t lines = out_reserve_lines(out, line_room, count);
        char* first = out->data + out->length;
        char* line = write_line_prefix(first, key->name, name_length, input_end);
        line = put_element(line, element);
        *line++ = '\n';
        for (size_t i = 1; i < lines; ++i) {
            line = copy_line_prefix(line, first, prefix_length);
            line = put_element(line, element + i * NUMERIC_ELEMENT_SIZE);
            *line++ = '\n';
        }
        out_commit(out, line);
        element += lines * NUMERIC_ELEMENT_SIZE;
        count -= lines;
    }
    return 0;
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

// Works on the caller's copy of the reader and of the key fields: the line
// bytes stored through out->data are chars, which may alias anything in
// memory, so fields kept there would be reloaded and stored back for every
// element; a copy whose address never leaves this call stays in registers.
int print_strings(reg_reader* in, const unsigned char* name, size_t name_length, unsigned count,
                  out_buffer* out)
{
    const unsigned char* input_end = in->data + in->size;
    size_t prefix_length = name_length + 1;
    const char* earlier = nullptr; // a line of this key still in the buffer
    for (unsigned element = 0; element < count; ++element) {
        uint16_t length;
        const unsigned char* bytes;
        if (!reg_read_u16(in, reg_item::STRING_LENGTH, &length) ||
            !reg_take_run(in, length, reg_item::STRING_BYTES, &bytes)) {
            return -1;
        }
        size_t shown = visible_length(bytes, length, input_end);
        // Room for the copy of a short run, the newline and the prefix scratch.
        size_t rest = shown + 1 > SHORT_RUN ? shown + 1 : SHORT_RUN;
        char* line = out_reserve(out, prefix_length + rest);
        if (earlier == nullptr || line == out->data) {
            earlier = line; // a first line, or the buffer was just handed on
            line = write_line_prefix(line, name, name_length, input_end);
        } else {
            line = copy_line_prefix(line, earlier, prefix_length);
        }
        line = write_bytes(line, bytes, shown, input_end);
        *line++ = '\n';
        out_commit(out, line);
    }
    return 0;
}

} // namespace

int print_string_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    reg_reader local = *in;
    size_t name_length = visible_length(key->name, key->name_length, local.data + local.size);
    if (print_strings(&local, key->name, name_length, key->count, out) != 0) {
        in->fault = local.fault; // where the reader stops does not matter, only why
        return -1;
    }
    return 0;
}
