// dovrin_walk: the converter's reads of a REG file, reported item by item.
//
// The walk reads the fields one by one through the bounds-checked reader, in
// the order and with the checks of convert_reg (convert/driver.cpp), whose
// fast paths are built to fault exactly where this field-by-field reading
// does; the walk's tests hold the two to the same text and the same message
// on golden and damaged files. It allocates nothing: the directories are
// read where they lie in the file.
#include "include/dovrin.h"
#include "lib/messages.h"
#include "reg/reader.h"

#include <cstring>

namespace {

constexpr const char* STOPPED_TEXT = "stopped by the caller";

// Where an item belongs: the indices it carries.
struct item_place {
    uint32_t section = DOVRIN_WALK_NONE;
    uint32_t key = DOVRIN_WALK_NONE;
    uint32_t element = DOVRIN_WALK_NONE;
    uint32_t type = DOVRIN_WALK_NONE;
};

struct walker {
    reg_reader in;
    dovrin_walk_sink on_item;
    void* context;
    size_t line; // the line of the converter's text that the next text starts
    bool stopped;
};

// Sends one item; false once the caller has asked to stop. A fault item ends
// the walk whatever the caller answers.
bool send(walker* w, const item_place& place, int kind, uint64_t offset, uint64_t size,
          uint64_t value, size_t line = 0, bool fault = false)
{
    dovrin_walk_item item{};
    item.item_size = sizeof item;
    item.kind = kind;
    item.fault = fault ? 1 : 0;
    item.offset = offset;
    item.size = size;
    item.section = place.section;
    item.key = place.key;
    item.element = place.element;
    item.type = place.type;
    item.value = value;
    item.line = line;
    item.bytes = fault ? nullptr : w->in.data + offset;
    if (w->on_item(w->context, &item) != 0 && !fault) {
        w->stopped = true;
    }
    return !w->stopped;
}

// The field that the reader's recorded fault lies in, `size` the bytes its
// read needed; always false, the walk ends here.
bool send_fault(walker* w, const item_place& place, int kind, uint64_t size, uint64_t value = 0)
{
    send(w, place, kind, w->in.fault.offset, size, value, 0, true);
    return false;
}

// The lines that bytes of the file take in the converter's text: it writes
// names and strings up to their first zero byte, newlines included.
size_t newlines_in_visible(const unsigned char* bytes, size_t length)
{
    const void* zero = std::memchr(bytes, 0, length);
    size_t visible =
        zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes) : length;
    size_t count = 0;
    for (size_t i = 0; i < visible; ++i) {
        count += bytes[i] == '\n' ? 1u : 0u;
    }
    return count;
}

// A directory of `count` entries at the reader's position: each entry's tag
// and offset, or, when the file cuts it, the entries' fields before the cut
// and the field it falls in.
bool walk_directory(walker* w, item_place place, size_t count, reg_item item, int tag_kind,
                    const unsigned char** entries)
{
    uint64_t start = w->in.pos;
    bool whole = reg_take_directory(&w->in, count, item, entries);
    uint64_t end = whole ? start + count * DIRECTORY_ENTRY_SIZE : w->in.fault.offset;
    uint32_t* index = item == reg_item::SECTION_DIRECTORY ? &place.section : &place.key;
    for (size_t i = 0; i < count; ++i) {
        uint64_t entry = start + i * DIRECTORY_ENTRY_SIZE;
        *index = static_cast<uint32_t>(i);
        if (!whole && entry + DIRECTORY_ENTRY_SIZE > end) {
            bool tag_cut = entry + 2 > end;
            return send_fault(w, place, tag_cut ? tag_kind : tag_kind + 1, tag_cut ? 2 : 4);
        }
        const unsigned char* bytes = w->in.data + entry;
        if (!send(w, place, tag_kind, entry, 2, reg_load_u16(bytes)) ||
            !send(w, place, tag_kind + 1, entry + 2, 4, reg_load_u32(bytes + 2))) {
            return false;
        }
    }
    return whole || send_fault(w, place, tag_kind, 2);
}

bool walk_numeric_elements(walker* w, item_place place, const unsigned char* name,
                           size_t name_length, size_t count)
{
    uint64_t start = w->in.pos;
    const unsigned char* values;
    if (!reg_take_run(&w->in, count * NUMERIC_ELEMENT_SIZE, reg_item::NUMERIC_VALUES, &values)) {
        return send_fault(w, place, DOVRIN_WALK_VALUES, count * NUMERIC_ELEMENT_SIZE);
    }
    size_t lines = 1 + newlines_in_visible(name, name_length);
    for (size_t i = 0; i < count; ++i) {
        place.element = static_cast<uint32_t>(i);
        uint64_t at = start + i * NUMERIC_ELEMENT_SIZE;
        if (!send(w, place, DOVRIN_WALK_ELEMENT, at, NUMERIC_ELEMENT_SIZE,
                  reg_load_u32(values + i * NUMERIC_ELEMENT_SIZE), w->line)) {
            return false;
        }
        w->line += lines;
    }
    return true;
}

bool walk_string_elements(walker* w, item_place place, const unsigned char* name,
                          size_t name_length, size_t count)
{
    size_t name_lines = 1 + newlines_in_visible(name, name_length);
    for (size_t i = 0; i < count; ++i) {
        place.element = static_cast<uint32_t>(i);
        uint64_t at = w->in.pos;
        uint16_t length;
        const unsigned char* bytes;
        if (!reg_read_u16(&w->in, reg_item::STRING_LENGTH, &length)) {
            return send_fault(w, place, DOVRIN_WALK_STRING_LENGTH, 2);
        }
        if (!reg_take_run(&w->in, length, reg_item::STRING_BYTES, &bytes)) {
            return send_fault(w, place, DOVRIN_WALK_STRING_BYTES, length);
        }
        if (!send(w, place, DOVRIN_WALK_ELEMENT, at, 2 + size_t{length}, length, w->line) ||
            !send(w, place, DOVRIN_WALK_STRING_LENGTH, at, 2, length) ||
            !send(w, place, DOVRIN_WALK_STRING_BYTES, at + 2, length, length)) {
            return false;
        }
        w->line += name_lines + newlines_in_visible(bytes, length);
    }
    return true;
}

// A key record at `record` (the section's offset plus the key's, modulo
// 2^32): its header field by field, then its elements.
bool walk_key(walker* w, item_place place, uint32_t record)
{
    reg_reader* in = &w->in;
    if (!reg_seek(in, record, reg_item::KEY_RECORD)) {
        return send_fault(w, place, DOVRIN_WALK_KEY, 0);
    }
    uint8_t type_byte;
    uint16_t name_length;
    uint16_t count = 1;
    const unsigned char* name;
    if (!reg_read_u8(in, reg_item::KEY_TYPE, &type_byte)) {
        return send_fault(w, place, DOVRIN_WALK_KEY_TYPE, 1);
    }
    if (!reg_read_u16(in, reg_item::KEY_NAME_LENGTH, &name_length)) {
        return send_fault(w, place, DOVRIN_WALK_KEY_NAME_LENGTH, 2);
    }
    if (!reg_take_run(in, name_length, reg_item::KEY_NAME, &name)) {
        return send_fault(w, place, DOVRIN_WALK_KEY_NAME, name_length);
    }
    bool is_array = (type_byte & ARRAY_FLAG) != 0;
    if (is_array && !reg_read_u16(in, reg_item::KEY_ELEMENT_COUNT, &count)) {
        return send_fault(w, place, DOVRIN_WALK_KEY_ELEMENT_COUNT, 2);
    }
    auto type = static_cast<uint8_t>(type_byte & ~ARRAY_FLAG);
    if (type >= TYPE_CODE_COUNT) {
        reg_fail(in, reg_fault_kind::UNKNOWN_TYPE, reg_item::KEY_TYPE, record, type);
        return send_fault(w, place, DOVRIN_WALK_KEY_TYPE, 1, type_byte);
    }
    place.type = type;
    uint64_t header_end = in->pos;
    if (!send(w, place, DOVRIN_WALK_KEY, record, header_end - record, count) ||
        !send(w, place, DOVRIN_WALK_KEY_TYPE, record, 1, type_byte) ||
        !send(w, place, DOVRIN_WALK_KEY_NAME_LENGTH, record + 1, 2, name_length) ||
        !send(w, place, DOVRIN_WALK_KEY_NAME, record + 3, name_length, name_length) ||
        (is_array && !send(w, place, DOVRIN_WALK_KEY_ELEMENT_COUNT, header_end - 2, 2, count))) {
        return false;
    }
    return type == TYPE_STRING ? walk_string_elements(w, place, name, name_length, count)
                               : walk_numeric_elements(w, place, name, name_length, count);
}

bool walk_section(walker* w, item_place place, uint32_t offset)
{
    reg_reader* in = &w->in;
    uint16_t key_count;
    uint16_t name_length;
    const unsigned char* name;
    if (!reg_seek(in, offset, reg_item::SECTION_BODY)) {
        return send_fault(w, place, DOVRIN_WALK_SECTION, 0);
    }
    if (!reg_read_u16(in, reg_item::SECTION_KEY_COUNT, &key_count)) {
        return send_fault(w, place, DOVRIN_WALK_SECTION_KEY_COUNT, 2);
    }
    if (!reg_read_u16(in, reg_item::SECTION_NAME_LENGTH, &name_length)) {
        return send_fault(w, place, DOVRIN_WALK_SECTION_NAME_LENGTH, 2);
    }
    if (!reg_take_run(in, name_length, reg_item::SECTION_NAME, &name)) {
        return send_fault(w, place, DOVRIN_WALK_SECTION_NAME, name_length);
    }
    if (!send(w, place, DOVRIN_WALK_SECTION, offset, 4 + size_t{name_length}, key_count, w->line) ||
        !send(w, place, DOVRIN_WALK_SECTION_KEY_COUNT, offset, 2, key_count) ||
        !send(w, place, DOVRIN_WALK_SECTION_NAME_LENGTH, offset + 2, 2, name_length) ||
        !send(w, place, DOVRIN_WALK_SECTION_NAME, offset + 4, name_length, name_length)) {
        return false;
    }
    w->line += 1 + newlines_in_visible(name, name_length);
    const unsigned char* entries;
    if (!walk_directory(w, place, key_count, reg_item::KEY_DIRECTORY, DOVRIN_WALK_KEY_ENTRY_TAG,
                        &entries)) {
        return false;
    }
    for (uint32_t k = 0; k < key_count; ++k) {
        place.key = k;
        uint32_t record = offset + reg_load_u32(entries + k * DIRECTORY_ENTRY_SIZE + 2);
        if (!walk_key(w, place, record)) {
            return false;
        }
    }
    return true;
}

bool walk_file(walker* w, dovrin_report* report)
{
    uint32_t signature;
    if (!reg_read_u32(&w->in, reg_item::SECTION_COUNT, &signature) || signature != REG_SIGNATURE) {
        w->in.fault = reg_fault{};
        send(w, item_place{}, DOVRIN_WALK_SIGNATURE, 0, 4, 0, 0, true);
        return false;
    }
    if (!send(w, item_place{}, DOVRIN_WALK_SIGNATURE, 0, 4, signature)) {
        return false;
    }
    uint16_t section_count;
    if (!reg_read_u16(&w->in, reg_item::SECTION_COUNT, &section_count)) {
        return send_fault(w, item_place{}, DOVRIN_WALK_SECTION_COUNT, 2);
    }
    report->section_count = section_count;
    if (!send(w, item_place{}, DOVRIN_WALK_SECTION_COUNT, 4, 2, section_count)) {
        return false;
    }
    const unsigned char* entries;
    if (!walk_directory(w, item_place{}, section_count, reg_item::SECTION_DIRECTORY,
                        DOVRIN_WALK_SECTION_ENTRY_TAG, &entries)) {
        return false;
    }
    for (uint32_t s = 0; s < section_count; ++s) {
        item_place place;
        place.section = s;
        if (!walk_section(w, place, reg_load_u32(entries + s * DIRECTORY_ENTRY_SIZE + 2))) {
            return false;
        }
    }
    return true;
}

// The converter's "failed: " line, without those words and the newline.
struct message_buffer {
    char* text;
    size_t capacity;
    size_t length;
};

void append_message(void* context, const char* text, size_t length)
{
    auto* buffer = static_cast<message_buffer*>(context);
    size_t room = buffer->capacity - 1 - buffer->length;
    size_t taken = length < room ? length : room;
    std::memcpy(buffer->text + buffer->length, text, taken);
    buffer->length += taken;
    buffer->text[buffer->length] = '\0';
}

void set_message(dovrin_report* report, const walker& w)
{
    char line[sizeof report->message + 16] = "";
    message_buffer buffer{line, sizeof line, 0};
    // A fault or signature message names no error, so it needs no error words.
    message_sink sink{append_message, &buffer, nullptr};
    if (w.stopped) {
        append_message(&buffer, STOPPED_TEXT, std::strlen(STOPPED_TEXT));
    } else if (w.in.fault.kind == reg_fault_kind::NONE) {
        report_wrong_signature(sink);
    } else {
        report_fault(sink, w.in.fault, w.in.size);
    }
    const char* text = line;
    constexpr const char FAILED[] = "failed: ";
    if (std::strncmp(text, FAILED, sizeof FAILED - 1) == 0) {
        text += sizeof FAILED - 1;
    }
    size_t length = std::strlen(text);
    if (length != 0 && text[length - 1] == '\n') {
        --length;
    }
    length = length < sizeof report->message - 1 ? length : sizeof report->message - 1;
    std::memcpy(report->message, text, length);
    report->message[length] = '\0';
}

} // namespace

extern "C" int dovrin_walk(const void* reg, size_t reg_size, dovrin_walk_sink on_item,
                           void* context, dovrin_report* report)
{
    std::memset(report, 0, sizeof *report);
    static const unsigned char NO_BYTES[1] = {0};
    const auto* data = reg != nullptr ? static_cast<const unsigned char*>(reg) : NO_BYTES;
    walker w{reg_reader_over(data, reg != nullptr ? reg_size : 0), on_item, context, 1, false};
    if (walk_file(&w, report)) {
        return 0;
    }
    report->status = 1;
    set_message(report, w);
    return 1;
}
