#include "ini/value_printers.h"

#include "ini/ini_text.h"
#include "ini/number_text.h"

namespace {

char* write_int32_element(char* dst, const unsigned char* element)
{
    return write_int32_text(dst, static_cast<int32_t>(reg_load_u32(element)));
}

char* write_float32_element(char* dst, const unsigned char* element)
{
    return write_float32_text(dst, reg_load_u32(element));
}

// The numeric printers differ only in how one 4-byte element becomes text.
template <char* (*write_element)(char*, const unsigned char*), size_t TEXT_MAX>
int print_numeric_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    const unsigned char* elements;
    size_t length = size_t{key->count} * NUMERIC_ELEMENT_SIZE;
    if (!reg_take_run(in, length, reg_item::NUMERIC_VALUES, &elements)) {
        return -1;
    }
    size_t name_length = visible_length(key->name, key->name_length);
    for (size_t at = 0; at < length; at += NUMERIC_ELEMENT_SIZE) {
        char* line = out_reserve(out, name_length + TEXT_MAX + 2);
        line = write_bytes(line, key->name, name_length);
        *line++ = '=';
        line = write_element(line, elements + at);
        *line++ = '\n';
        out_commit(out, line);
    }
    return 0;
}

} // namespace

int print_int32_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    return print_numeric_values<write_int32_element, INT32_TEXT_MAX>(in, key, out);
}

int print_float32_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    return print_numeric_values<write_float32_element, FLOAT32_TEXT_MAX>(in, key, out);
}

int print_string_values(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    size_t name_length = visible_length(key->name, key->name_length);
    for (unsigned element = 0; element < key->count; ++element) {
        uint16_t length;
        const unsigned char* bytes;
        if (!reg_read_u16(in, reg_item::STRING_LENGTH, &length) ||
            !reg_take_run(in, length, reg_item::STRING_BYTES, &bytes)) {
            return -1;
        }
        size_t shown = visible_length(bytes, length);
        char* line = out_reserve(out, name_length + shown + 2);
        line = write_bytes(line, key->name, name_length);
        *line++ = '=';
        line = write_bytes(line, bytes, shown);
        *line++ = '\n';
        out_commit(out, line);
    }
    return 0;
}
