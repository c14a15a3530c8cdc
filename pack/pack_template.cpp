#include "pack/pack_template.h"

namespace {

// Whether the key record at `record`, its values included, lies whole in
// the template with a known type code: one pass of loads and checks that
// cannot wrap, where the reader takes a call per field. A record it refuses
// is read again through the reader, which finds the fault.
bool key_record_whole(const reg_reader* in, uint32_t record, size_t* size)
{
    if (record > MAX_SEEK_POSITION || record > in->size || in->size - record < KEY_HEAD_SIZE) {
        return false;
    }
    const unsigned char* at = in->data + record;
    uint8_t type_byte = at[0];
    size_t left = in->size - record - KEY_HEAD_SIZE;
    size_t name_length = reg_load_u16(at + 1);
    if (name_length > left) {
        return false;
    }
    at += KEY_HEAD_SIZE + name_length;
    left -= name_length;
    size_t count = 1;
    if (reg_is_array(type_byte)) {
        if (left < ELEMENT_COUNT_SIZE) {
            return false;
        }
        count = reg_load_u16(at);
        at += ELEMENT_COUNT_SIZE;
        left -= ELEMENT_COUNT_SIZE;
    }
    uint8_t code = reg_type_code(type_byte);
    if (code >= TYPE_CODE_COUNT) {
        return false;
    }
    if (code != TYPE_STRING) {
        *size = static_cast<size_t>(at - (in->data + record)) + count * NUMERIC_ELEMENT_SIZE;
        return count * NUMERIC_ELEMENT_SIZE <= left;
    }
    for (size_t e = 0; e < count; ++e) {
        if (left < STRING_LENGTH_SIZE) {
            return false;
        }
        size_t length = reg_load_u16(at);
        left -= STRING_LENGTH_SIZE;
        if (length > left) {
            return false;
        }
        at += STRING_LENGTH_SIZE + length;
        left -= length;
    }
    *size = static_cast<size_t>(at - (in->data + record));
    return true;
}

// Loads the first byte of every key record of the section that lies in the
// template, and asks for the bytes after it (RECORD_SECOND_LINE), when its
// first record is not right after its key directory (so its records likely
// lie anywhere): their cache misses then overlap, instead of each waiting
// for the checks of the key before it.
void touch_scattered_records(const reg_reader* in, const template_section& section)
{
    const unsigned char* entry = section.key_directory;
    size_t directory_end =
        size_t{section.offset} + 4 + section.name_length + section.key_count * DIRECTORY_ENTRY_SIZE;
    if (section.key_count == 0 ||
        uint32_t(section.offset + reg_load_u32(entry + 2)) == directory_end) {
        return;
    }
    unsigned char bytes = 0;
    for (size_t k = 0; k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        uint32_t record = section.offset + reg_load_u32(entry + 2);
        bytes |= record < in->size ? in->data[record] : 0;
        prefetch_at(in->data, size_t{record} + RECORD_SECOND_LINE);
    }
    volatile unsigned char sink = bytes; // the loads must happen
    (void)sink;
}

// Reads every field of the template once, in the converter's order, so that
// a damaged template fails here and the merge may load its fields directly:
// a key record that key_record_whole refuses is read through the
// bounds-checked reader, field by field, for its fault.
bool read_template_keys(reg_reader* in, template_section& section)
{
    section.canonical_size =
        SECTION_HEAD_SIZE + section.name_length + size_t{section.key_count} * DIRECTORY_ENTRY_SIZE;
    section.canonical_records = true;
    touch_scattered_records(in, section);
    const unsigned char* entry = section.key_directory;
    for (size_t k = 0; k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        prefetch_record(in->data, in->size, section.offset, section.key_directory,
                        section.key_count, k + RECORD_PREFETCH_DISTANCE);
        uint32_t record = section.offset + reg_load_u32(entry + 2);
        // The record where the writer would put it: right after the one before.
        section.canonical_records =
            section.canonical_records && record == size_t{section.offset} + section.canonical_size;
        size_t size = 0;
        if (key_record_whole(in, record, &size)) {
            section.canonical_size += size;
            continue;
        }
        uint8_t type_byte;
        uint16_t name_length;
        const unsigned char* bytes;
        uint16_t count = 1;
        if (!reg_seek(in, record, reg_item::KEY_RECORD) ||
            !reg_read_u8(in, reg_item::KEY_TYPE, &type_byte) ||
            !reg_read_u16(in, reg_item::KEY_NAME_LENGTH, &name_length) ||
            !reg_take(in, name_length, reg_item::KEY_NAME, &bytes) ||
            (reg_is_array(type_byte) && !reg_read_u16(in, reg_item::KEY_ELEMENT_COUNT, &count))) {
            return false;
        }
        uint8_t code = reg_type_code(type_byte);
        if (code >= TYPE_CODE_COUNT) {
            return reg_fail(in, reg_fault_kind::UNKNOWN_TYPE, reg_item::KEY_TYPE, record, code);
        }
        if (code != TYPE_STRING) {
            if (!reg_take(in, size_t{count} * NUMERIC_ELEMENT_SIZE, reg_item::NUMERIC_VALUES,
                          &bytes)) {
                return false;
            }
            section.canonical_size += static_cast<size_t>(in->pos - record);
            continue;
        }
        for (uint16_t e = 0; e < count; ++e) {
            uint16_t length;
            if (!reg_read_u16(in, reg_item::STRING_LENGTH, &length) ||
                !reg_take(in, length, reg_item::STRING_BYTES, &bytes)) {
                return false;
            }
        }
        section.canonical_size += static_cast<size_t>(in->pos - record);
    }
    return true;
}

} // namespace

bool read_template(reg_reader* in, growable<template_section>* sections, pack_failure* failure)
{
    uint32_t signature;
    if (!reg_read_u32(in, reg_item::SECTION_COUNT, &signature) || signature != REG_SIGNATURE) {
        failure->error = pack_error::TEMPLATE_SIGNATURE;
        return false;
    }
    uint16_t section_count;
    const unsigned char* entry = nullptr;
    bool read = reg_read_u16(in, reg_item::SECTION_COUNT, &section_count) &&
                reg_take_directory(in, section_count, reg_item::SECTION_DIRECTORY, &entry);
    if (read) {
        if (!sections->reserve(section_count)) {
            failure->error = pack_error::OUT_OF_MEMORY;
            return false;
        }
        if (section_count != 0) {
            std::memset(static_cast<void*>(sections->data()), 0,
                        size_t{section_count} * sizeof(template_section));
        }
        sections->count = section_count;
    }
    const unsigned char* directory = entry;
    for (size_t s = 0; read && s < section_count; ++s, entry += DIRECTORY_ENTRY_SIZE) {
        prefetch_record(in->data, in->size, 0, directory, section_count,
                        s + RECORD_PREFETCH_DISTANCE);
        template_section& section = (*sections)[s];
        section.tag = reg_load_u16(entry);
        section.offset = reg_load_u32(entry + 2);
        section.matched = false;
        read = reg_seek(in, section.offset, reg_item::SECTION_BODY) &&
               reg_read_u16(in, reg_item::SECTION_KEY_COUNT, &section.key_count) &&
               reg_read_u16(in, reg_item::SECTION_NAME_LENGTH, &section.name_length) &&
               reg_take(in, section.name_length, reg_item::SECTION_NAME, &section.name) &&
               reg_take_directory(in, section.key_count, reg_item::KEY_DIRECTORY,
                                  &section.key_directory) &&
               read_template_keys(in, section);
        // Only a name read in full has a shown length: a failed read leaves
        // the name unset.
        section.shown = read ? visible_length(section.name, section.name_length) : 0;
    }
    if (!read) {
        failure->error = pack_error::TEMPLATE_DAMAGED;
        failure->template_fault = in->fault;
        return false;
    }
    return true;
}

bool load_template_keys(const unsigned char* data, size_t size, const template_section& section,
                        growable<template_key>* keys)
{
    if (!keys->reserve(section.key_count)) {
        return false;
    }
    keys->count = section.key_count;
    const unsigned char* entry = section.key_directory;
    for (size_t k = 0; k < keys->size(); ++k) {
        (*keys)[k] = template_key_at(data, data + size, section.offset, entry);
        entry += DIRECTORY_ENTRY_SIZE;
    }
    return true;
}
