// The template side of the pack driver: the template's sections and keys
// as views into its bytes, read once through the bounds-checked reader, and
// the lookup of template sections and keys by the name the text shows.
//
// Names are compared by their shown bytes, those before a first zero byte,
// since that is all the converter's text holds. Nothing here allocates
// beyond one table entry per template section or key, prints or exits.
#pragma once

#include "pack/pack_driver.h"
#include "reg/format.h"
#include "reg/growable.h"
#include "reg/reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// No template section or key.
inline constexpr uint32_t NO_ITEM = ~uint32_t{0};

// A view of bytes: a name in the template or the text.
struct byte_view {
    const unsigned char* data;
    size_t length;
};

// Two views of the same bytes (a block's name, taken from its section's)
// are the same without a read, which may fault a released template page in.
inline bool same_bytes(byte_view a, byte_view b)
{
    return a.length == b.length &&
           (a.length == 0 || a.data == b.data || std::memcmp(a.data, b.data, a.length) == 0);
}

inline bool bytes_before(byte_view a, byte_view b)
{
    int order = std::memcmp(a.data, b.data, std::min(a.length, b.length));
    return order != 0 ? order < 0 : a.length < b.length;
}

inline uint16_t visible_length(const unsigned char* bytes, uint16_t length)
{
    const void* zero = length != 0 ? std::memchr(bytes, 0, length) : nullptr;
    return zero ? static_cast<uint16_t>(static_cast<const unsigned char*>(zero) - bytes) : length;
}

// ------------------------------------------------------------ the template

struct template_section {
    const unsigned char* name;
    const unsigned char* key_directory;
    size_t canonical_size; // of its body, directory and records, written canonically
    // Its key records follow its key directory at once, in directory order
    // and with no gap: the body is laid out as the writer would lay it out.
    bool canonical_records;
    uint32_t offset;
    uint16_t tag;
    uint16_t key_count;
    uint16_t name_length;
    uint16_t shown; // bytes of the name before its first zero byte
    bool matched;
};

struct template_key {
    const unsigned char* name;
    const unsigned char* values;
    uint16_t tag;
    uint16_t name_length;
    uint16_t shown;
    uint16_t count;
    uint8_t type_byte;
    bool matched;
};

// Reads every field of the template once through the bounds-checked
// reader, in the converter's order, filling the table of its sections. A
// wrong signature or a damaged template fills `failure` and returns false.
// A table that cannot be had is pack_error::OUT_OF_MEMORY.
bool read_template(reg_reader* in, growable<template_section>* sections, pack_failure* failure);

// The shown length of a key's name. Names are short: one 16-byte scan finds
// it, where the template has 16 bytes left.
inline void scan_key_name(template_key* key, const unsigned char* end)
{
#if defined(__SSE2__)
    if (key->name_length < 16 && end - key->name >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key->name));
        auto zeros =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
        auto shown =
            static_cast<unsigned>(std::countr_zero(zeros | uint32_t{1} << key->name_length));
        key->shown = static_cast<uint16_t>(shown);
        return;
    }
#endif
    (void)end;
    key->shown = visible_length(key->name, key->name_length);
}

// The template key of one key directory entry of the section at
// `section_offset`, from fields read_template has checked; `end` is the
// template's end.
inline template_key template_key_at(const unsigned char* data, const unsigned char* end,
                                    uint32_t section_offset, const unsigned char* entry)
{
    template_key key;
    const unsigned char* record = data + uint32_t(section_offset + reg_load_u32(entry + 2));
    key.tag = reg_load_u16(entry);
    key.type_byte = record[0];
    key.name_length = reg_load_u16(record + 1);
    key.name = record + KEY_HEAD_SIZE;
    scan_key_name(&key, end);
    const unsigned char* after = key.name + key.name_length;
    key.count = reg_is_array(key.type_byte) ? reg_load_u16(after) : 1;
    key.values = reg_is_array(key.type_byte) ? after + ELEMENT_COUNT_SIZE : after;
    key.matched = false;
    return key;
}

// Where a record that lies anywhere is loaded, its bytes this far on are
// asked for too: most records are a few dozen bytes, and one in a cache
// line's last bytes goes on in the next line, whose miss would otherwise
// wait for the first's.
inline constexpr size_t RECORD_SECOND_LINE = 48;

// Asks for the bytes `at` bytes into `data`, wherever that lies: a
// prefetch reads nothing and cannot fault, and the address is formed as an
// integer, as it may lie past the mapped bytes.
inline void prefetch_at(const unsigned char* data, size_t at)
{
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(data) + at));
}

// Sections and keys are read in directory order, their bodies and records
// anywhere in the file: the walks ask for the one this many entries ahead
// before they need it.
inline constexpr size_t RECORD_PREFETCH_DISTANCE = 4;

// Asks for the key record of directory entry `ahead` of a section (or, with
// a section offset of 0, the section body of a section directory entry), unless
// that entry lies past the directory's last (`count` entries from `first`)
// or points past the template's `size` bytes. Never faults: it only loads
// into the cache.
inline void prefetch_record(const unsigned char* data, size_t size, uint32_t section_offset,
                            const unsigned char* first, size_t count, size_t ahead)
{
    if (ahead < count) {
        uint32_t record = section_offset + reg_load_u32(first + ahead * DIRECTORY_ENTRY_SIZE + 2);
        if (record < size) {
            __builtin_prefetch(data + record);
            __builtin_prefetch(data + record + 64);
        }
    }
}

// The keys of one template section, from fields read_template has checked.
// False when the table cannot be had.
[[nodiscard]] bool load_template_keys(const unsigned char* data, size_t size,
                                      const template_section& section,
                                      growable<template_key>* keys);

// ------------------------------------------------------ matching by name

// Template items (sections or keys) ordered by shown name, then position.
struct name_index {
    growable<uint32_t> order;
};

template <typename ITEM>
byte_view shown_name(const ITEM& item)
{
    return byte_view{item.name, item.shown};
}

// False when the table cannot be had.
template <typename ITEM>
[[nodiscard]] bool build_index(const ITEM* items, size_t count, name_index* index)
{
    index->order.clear();
    if (!index->order.reserve(count)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        index->order[i] = static_cast<uint32_t>(i);
    }
    index->order.count = count;
    std::stable_sort(index->order.begin(), index->order.end(), [&](uint32_t a, uint32_t b) {
        return bytes_before(shown_name(items[a]), shown_name(items[b]));
    });
    return true;
}

// The positions in index->order of the items named `name`: [*first, *last).
template <typename ITEM>
void find_named(const ITEM* items, const name_index& index, byte_view name, size_t* first,
                size_t* last)
{
    const uint32_t* begin = index.order.begin();
    const uint32_t* end = index.order.end();
    const uint32_t* low = std::lower_bound(begin, end, name, [&](uint32_t item, byte_view key) {
        return bytes_before(shown_name(items[item]), key);
    });
    const uint32_t* high = low;
    while (high != end && same_bytes(shown_name(items[*high]), name)) {
        ++high;
    }
    *first = static_cast<size_t>(low - begin);
    *last = static_cast<size_t>(high - begin);
}
