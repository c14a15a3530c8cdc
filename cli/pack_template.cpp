/*
 * Checks a template REG file once from end to end, then decodes its keys one section at a time for
 * a merge. read_template has to succeed first: it walks every section, key and value through the
 * bounds-checked reader and fills the section table. load_template_keys then loads the same fields
 * directly, without tests, relying on that pass over the same bytes. Both tables point into the
 * file's data instead of copying names and values, so the data must outlive them.
 */
#include "cli/pack_template.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Reads every field of the template once through the bounds-checked reader,
// in the converter's order, so that a damaged template fails here and the
// merge may load its fields directly.
bool read_template_keys(reg_reader* in, const template_section& section)
{
    const unsigned char* entry = section.key_directory;
    for (size_t k = 0; k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        // The sum wraps modulo 2^32, so a key may lie before its section: offset 100 plus
        // 0xFFFFFFF0 gives 84.
        uint32_t record = section.offset + reg_load_u32(entry + 2);
        uint8_t type_byte;
        uint16_t name_length;
        const unsigned char* bytes;
        // A single value counts as an array of one, so the value checks below serve both.
        uint16_t count = 1;
        if (!reg_seek(in, record, reg_item::KEY_RECORD) ||
            !reg_read_u8(in, reg_item::KEY_TYPE, &type_byte) ||
            !reg_read_u16(in, reg_item::KEY_NAME_LENGTH, &name_length) ||
            !reg_take(in, name_length, reg_item::KEY_NAME, &bytes) ||
            (is_array(type_byte) && !reg_read_u16(in, reg_item::KEY_ELEMENT_COUNT, &count))) {
            return false;
        }
        // The type code is tested only after the header has been read, so a record that is both
        // cut short and of unknown type reports the short read.
        uint8_t code = type_code(type_byte);
        if (code >= TYPE_CODE_COUNT) {
            return reg_fail(in, reg_fault_kind::UNKNOWN_TYPE, reg_item::KEY_TYPE, record, code);
        }
        if (code != TYPE_STRING) {
            // The pointer is not used; taking the run proves that the values lie in the file. The
            // product is formed in size_t, where 65535 elements cannot overflow it.
            if (!reg_take(in, size_t{count} * NUMERIC_ELEMENT_SIZE, reg_item::NUMERIC_VALUES,
                          &bytes)) {
                return false;
            }
            continue;
        }
        // Each string's length tells where the next one starts, so the strings have to be stepped
        // through one by one.
        for (uint16_t e = 0; e < count; ++e) {
            uint16_t length;
            if (!reg_read_u16(in, reg_item::STRING_LENGTH, &length) ||
                !reg_take(in, length, reg_item::STRING_BYTES, &bytes)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool read_template(reg_reader* in, std::vector<template_section>* sections, pack_failure* failure)
{
    uint32_t signature;
    // A file too short for a signature counts as having the wrong one; the short-circuit keeps the
    // unset variable from being compared.
    if (!reg_read_u32(in, reg_item::SECTION_COUNT, &signature) || signature != REG_SIGNATURE) {
        failure->error = pack_error::TEMPLATE_SIGNATURE;
        return false;
    }
    uint16_t section_count;
    const unsigned char* entry;
    bool read = reg_read_u16(in, reg_item::SECTION_COUNT, &section_count) &&
                reg_take_directory(in, section_count, reg_item::SECTION_DIRECTORY, &entry);
    if (read) {
        // The table is sized only once the whole directory is known to lie in the file.
        sections->resize(section_count);
    }
    for (size_t s = 0; read && s < section_count; ++s, entry += DIRECTORY_ENTRY_SIZE) {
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
        section.shown = visible_length(section.name, section.name_length);
    }
    if (!read) {
        failure->error = pack_error::TEMPLATE_DAMAGED;
        failure->template_fault = in->fault;
        return false;
    }
    return true;
}

namespace {

// The shown length of a key's name and whether the fast path may take it
// (short, no newline). Names are short: one 16-byte scan finds both, where
// the template has 16 bytes left.
void scan_key_name(template_key* key, const unsigned char* end)
{
#if defined(__SSE2__)
    // The load always reads 16 bytes, so that many must remain before the end of the data, even
    // for a shorter name.
    if (key->name_length < 16 && end - key->name >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key->name));
        auto zeros =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
        auto newlines =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))));
        // The bit set at name_length acts as a zero byte just past the name, so the result never
        // exceeds the length. For a 5-byte name without zeros it is 5; a zero at byte 2 makes it
        // 2. Bytes after the name set only higher bits and cannot win.
        auto shown =
            static_cast<unsigned>(std::countr_zero(zeros | uint32_t{1} << key->name_length));
        key->shown = static_cast<uint16_t>(shown);
        // Only newlines within the shown part count: for 5 shown bytes the mask is 0x1F.
        // FAST_NAME_MAX is not tested here, so lowering it below 15 would make this branch
        // disagree with the one below.
        key->fast_name = (newlines & ((uint32_t{1} << shown) - 1)) == 0;
        return;
    }
#endif
    (void)end;
    key->shown = visible_length(key->name, key->name_length);
    key->fast_name = key->shown <= FAST_NAME_MAX &&
                     (key->shown == 0 || std::memchr(key->name, '\n', key->shown) == nullptr);
}

} // namespace

void load_template_keys(const unsigned char* data, size_t size, const template_section& section,
                        std::vector<template_key>* keys)
{
    keys->resize(section.key_count);
    const unsigned char* entry = section.key_directory;
    for (template_key& key : *keys) {
        // Uses the same wrapping 32-bit sum as read_template_keys, so it lands on the very record
        // that was checked there.
        const unsigned char* record = data + uint32_t(section.offset + reg_load_u32(entry + 2));
        entry += DIRECTORY_ENTRY_SIZE;
        key.tag = reg_load_u16(entry - DIRECTORY_ENTRY_SIZE);
        key.type_byte = record[0];
        key.name_length = reg_load_u16(record + 1);
        key.name = record + 3;
        scan_key_name(&key, data + size);
        const unsigned char* after = key.name + key.name_length;
        // An array has its 2-byte element count between name and values. With a 5-byte name, the
        // count is at record + 8 and the values at record + 10; a single value starts at record +
        // 8.
        key.count = is_array(key.type_byte) ? reg_load_u16(after) : 1;
        key.values = is_array(key.type_byte) ? after + 2 : after;
        key.matched = false;
    }
}
