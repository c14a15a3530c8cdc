#include "pack/template_text.h"

#include "convert/driver.h"
#include "ini/number_text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

char* text_room(text_bytes* text, size_t length)
{
    growable<char>& bytes = text->bytes;
    if (bytes.capacity - bytes.count < length) {
        size_t wanted = bytes.capacity + bytes.capacity / 2;
        if (wanted < bytes.count + length) {
            wanted = bytes.count + length;
        }
        if (wanted < 4096) {
            wanted = 4096;
        }
        if (!bytes.reserve(wanted)) {
            return nullptr;
        }
    }
    return bytes.items + bytes.count;
}

// Where the text goes: into `text`, or, with `text` nullptr, only counted
// (the units' starts are all that is wanted then).
struct text_out {
    text_bytes* text;
    size_t length;         // bytes written or counted
    unit_lengths* lengths; // each unit's length noted, or nullptr
};

// Notes the length of a unit.
bool note_length(unit_lengths* lengths, size_t length)
{
    if (length < LONG_UNIT) {
        return lengths->bytes.push_back(static_cast<uint8_t>(length));
    }
    return lengths->bytes.push_back(LONG_UNIT) && lengths->long_ones.push_back(length);
}

size_t crlf_newlines(const unsigned char* bytes, size_t length, bool crlf)
{
    size_t newlines = 0;
    if (crlf) {
        for (const unsigned char* at = bytes; length != 0;) {
            const void* found = std::memchr(at, '\n', length - static_cast<size_t>(at - bytes));
            if (found == nullptr) {
                break;
            }
            ++newlines;
            at = static_cast<const unsigned char*>(found) + 1;
        }
    }
    return newlines;
}

// Appends `length` bytes, each newline as CR LF in CR LF text.
bool append_shown(text_out* out, const unsigned char* bytes, size_t length, bool crlf)
{
    size_t newlines = crlf_newlines(bytes, length, crlf);
    out->length += length + newlines;
    if (out->text == nullptr) {
        return true;
    }
    text_bytes* text = out->text;
    char* at = text_room(text, length + newlines);
    if (at == nullptr) {
        return false;
    }
    if (newlines == 0) {
        if (length != 0) {
            std::memcpy(at, bytes, length);
        }
    } else {
        for (size_t i = 0; i < length; ++i) {
            if (bytes[i] == '\n') {
                *at++ = '\r';
            }
            *at++ = static_cast<char>(bytes[i]);
        }
    }
    text->bytes.count += length + newlines;
    return true;
}

bool append_char(text_out* out, char c)
{
    ++out->length;
    if (out->text == nullptr) {
        return true;
    }
    char* at = text_room(out->text, 1);
    if (at == nullptr) {
        return false;
    }
    *at = c;
    ++out->text->bytes.count;
    return true;
}

bool append_line_end(text_out* out, bool crlf)
{
    return (!crlf || append_char(out, '\r')) && append_char(out, '\n');
}

// One element's line of LF text, "name=value" and LF, in one piece.
bool append_lf_line(text_out* out, const template_key& key, const value_shown& shown)
{
    size_t length = size_t{key.shown} + shown.size + 2;
    out->length += length;
    if (out->text == nullptr) {
        return true;
    }
    char* at = text_room(out->text, length);
    if (at == nullptr) {
        return false;
    }
    if (key.shown != 0) {
        std::memcpy(at, key.name, key.shown);
    }
    at[key.shown] = '=';
    if (shown.size != 0) {
        std::memcpy(at + key.shown + 1, shown.data, shown.size);
    }
    at[length - 1] = '\n';
    out->text->bytes.count += length;
    return true;
}

// The length of an int32's text, without writing it: the digits from the
// magnitude's highest bit, corrected by one compare, with no branch on the
// value (the lengths of random numbers defeat a predictor).
size_t int32_text_length(uint32_t bits)
{
    static constexpr uint32_t POWERS[10] = {1,      10,      100,      1000,      10000,
                                            100000, 1000000, 10000000, 100000000, 1000000000};
    uint32_t negative = bits >> 31;
    uint32_t magnitude = (negative != 0 ? 0u - bits : bits) | 1u; // 0 has a digit too
    auto high = static_cast<uint32_t>(std::bit_width(magnitude)); // 1 to 32
    uint32_t digits = (high * 1233) >> 12;                        // about high * log10(2)
    return size_t{digits} + (magnitude >= POWERS[digits] ? 1u : 0u) + negative;
}

// One numeric key's lines of LF text, written straight into the text: the
// number stored in place, with the room its whole-word stores need.
bool write_lf_numbers(text_out* out, const template_key& key, uint8_t code)
{
    const unsigned char* value = key.values;
    for (uint32_t e = 0; e < key.count; ++e, value += NUMERIC_ELEMENT_SIZE) {
        char* at = text_room(out->text, size_t{key.shown} + 1 + NUMBER_TEXT_ROOM);
        if (at == nullptr) {
            return false;
        }
        if (key.shown != 0) {
            std::memcpy(at, key.name, key.shown);
        }
        char* number = at + key.shown;
        *number++ = '=';
        uint32_t bits = reg_load_u32(value);
        char* end = code == TYPE_INT32 ? put_int32_text(number, static_cast<int32_t>(bits))
                                       : put_float32_text(number, bits);
        *end++ = '\n';
        auto length = static_cast<size_t>(end - at);
        out->text->bytes.count += length;
        out->length += length;
        if (out->lengths != nullptr && !note_length(out->lengths, length)) {
            return false;
        }
    }
    return true;
}

// One key's lines counted, not written (only the units' starts are wanted):
// an int32's text is only measured, and the name's length taken once.
bool count_key(text_out* out, const template_key& key, bool crlf, growable<text_unit>* units,
               uint32_t k, size_t unit_base)
{
    uint8_t code = reg_type_code(key.type_byte);
    size_t fixed =
        size_t{key.shown} + crlf_newlines(key.name, key.shown, crlf) + 1 + (crlf ? 2 : 1);
    size_t wanted = units != nullptr ? units->size() + key.count + 1 : 0;
    if (units != nullptr && wanted > units->capacity &&
        !units->reserve(std::max(wanted, 2 * units->capacity))) {
        return false;
    }
    const unsigned char* value = key.values;
    for (uint32_t e = 0; e < key.count; ++e) {
        if (units != nullptr) {
            (*units)[units->count++] = text_unit{unit_base + out->length, value, k, e};
        }
        size_t shown;
        if (code == TYPE_INT32) {
            shown = int32_text_length(reg_load_u32(value));
        } else {
            char room[NUMBER_TEXT_ROOM];
            value_shown text = element_text(code, value, room);
            shown =
                text.size + (code == TYPE_STRING ? crlf_newlines(text.data, text.size, crlf) : 0);
        }
        out->length += fixed + shown;
        value += element_bytes(code, value);
    }
    return true;
}

// One section's text; with `units`, where each unit starts, counted from
// `t_begin` for the section's first byte.
bool write_section(const unsigned char* data, size_t size, const template_section& section,
                   bool crlf, text_out* out, growable<template_key>* keys,
                   growable<text_unit>* units, size_t t_begin)
{
    size_t start = out->length;
    size_t unit_start = start; // of the unit whose length is not yet noted
    // The length of the unit before this point, now that it is known.
    auto note_pending = [&]() {
        bool noted = out->lengths == nullptr || out->length == unit_start ||
                     note_length(out->lengths, out->length - unit_start);
        unit_start = out->length;
        return noted;
    };
    auto mark = [&](const unsigned char* value, uint32_t key, uint32_t element) {
        if (!note_pending()) {
            return false;
        }
        return units == nullptr ||
               units->push_back(text_unit{t_begin + (out->length - start), value, key, element});
    };
    if (!mark(nullptr, SECTION_LINE, 0) || !append_char(out, '[') ||
        !append_shown(out, section.name, section.shown, crlf) || !append_char(out, ']') ||
        !append_line_end(out, crlf) || !load_template_keys(data, size, section, keys)) {
        return false;
    }
    for (uint32_t k = 0; k < keys->size(); ++k) {
        const template_key& key = (*keys)[k];
        uint8_t code = reg_type_code(key.type_byte);
        const unsigned char* value = key.values;
        if (out->text == nullptr) {
            if (!count_key(out, key, crlf, units, k, t_begin - start)) {
                return false;
            }
            continue;
        }
        if (units == nullptr && !crlf && code != TYPE_STRING) {
            // Its lines are noted there, after the unit before them.
            if (!note_pending() || !write_lf_numbers(out, key, code)) {
                return false;
            }
            unit_start = out->length;
            continue;
        }
        for (uint32_t e = 0; e < key.count; ++e) {
            char room[NUMBER_TEXT_ROOM];
            value_shown shown = element_text(code, value, room);
            if (!crlf) {
                if (!mark(value, k, e) || !append_lf_line(out, key, shown)) {
                    return false;
                }
                value += element_bytes(code, value);
                continue;
            }
            if (!mark(value, k, e) || !append_shown(out, key.name, key.shown, crlf) ||
                !append_char(out, '=') || !append_shown(out, shown.data, shown.size, crlf) ||
                !append_line_end(out, crlf)) {
                return false;
            }
            value += element_bytes(code, value);
        }
    }
    return mark(nullptr, NO_ITEM, NO_ITEM);
}

} // namespace

value_shown element_text(uint8_t code, const unsigned char* value, char* room)
{
    if (code == TYPE_STRING) {
        uint16_t length = reg_load_u16(value);
        return value_shown{value + 2, visible_length(value + 2, length)};
    }
    uint32_t bits = reg_load_u32(value);
    char* end = code == TYPE_INT32 ? put_int32_text(room, static_cast<int32_t>(bits))
                                   : put_float32_text(room, bits);
    return value_shown{reinterpret_cast<const unsigned char*>(room),
                       static_cast<size_t>(end - room)};
}

namespace {

constexpr int NO_ROOM = 12; // the sink's error (ENOMEM): the text could not grow

// The converter's room for its lines, at least the longest line.
constexpr size_t CONVERT_ROOM = size_t{256} << 10;
static_assert(CONVERT_ROOM >= MAX_LINE_LENGTH);

// The converter writes straight into the text's free room: its sink only
// takes the lines written as the text's and points the buffer at the room
// after them (out_flush empties the buffer once the sink returns).
struct text_in_place {
    text_bytes* text;
    out_buffer* out;
};

bool point_at_room(text_in_place* place)
{
    growable<char>& bytes = place->text->bytes;
    if (bytes.capacity - bytes.count < CONVERT_ROOM &&
        text_room(place->text, std::max(CONVERT_ROOM, bytes.capacity / 2)) == nullptr) {
        return false;
    }
    place->out->data = bytes.data() + bytes.count;
    place->out->capacity = bytes.capacity - bytes.count;
    return true;
}

int take_converted(void* context, const char* bytes, size_t length)
{
    auto* place = static_cast<text_in_place*>(context);
    (void)bytes; // the text's own room, where the lines already are
    place->text->bytes.count += length;
    return point_at_room(place) ? 0 : NO_ROOM;
}

// Notes the lengths of the units of a section with no float key as if
// every string showed all its bytes, and whether its text, `text_length`
// bytes, is that long: each string shows at most its bytes, so only then
// does each show them all, and none need be searched for a zero byte. The
// room for a byte per unit is had. False (the lengths not noted) when the
// text is shorter, or a float key makes the sum unknown.
bool note_full_lengths(size_t text_length, const template_section& section,
                       const growable<template_key>& keys, unit_lengths* lengths)
{
    size_t long_ones = lengths->long_ones.size();
    uint8_t* first = lengths->bytes.data() + lengths->bytes.size();
    uint8_t* out = first;
    bool noted = true;
    auto note = [&](size_t length) {
        *out++ = length < LONG_UNIT ? static_cast<uint8_t>(length) : LONG_UNIT;
        noted = noted && (length < LONG_UNIT || lengths->long_ones.push_back(length));
        return length;
    };
    size_t sum = note(size_t{section.shown} + 3); // "[", the name, "]" and LF
    for (const template_key& key : keys) {
        uint8_t code = reg_type_code(key.type_byte);
        if (code == TYPE_FLOAT32) {
            lengths->long_ones.count = long_ones;
            return false;
        }
        size_t prefix = size_t{key.shown} + 2; // "=" and LF too
        const unsigned char* value = key.values;
        for (uint32_t e = 0; e < key.count; ++e) {
            if (code == TYPE_INT32) {
                sum += note(prefix + int32_text_length(reg_load_u32(value)));
                value += NUMERIC_ELEMENT_SIZE;
            } else {
                uint16_t length = reg_load_u16(value);
                sum += note(prefix + length);
                value += size_t{2} + length;
            }
        }
    }
    if (!noted || sum != text_length) {
        lengths->long_ones.count = long_ones;
        return false;
    }
    lengths->bytes.count += static_cast<size_t>(out - first);
    return true;
}

// Notes the lengths of the units of one section's LF text at `at`, as
// write_section writes it: a line's length from its fields, but a float's
// text, which only its newline ends.
bool note_lf_lengths(const char* at, const char* end, const template_section& section,
                     const growable<template_key>& keys, unit_lengths* lengths, bool* strings_whole)
{
    *strings_whole = true;
    size_t wanted = 1;
    for (const template_key& key : keys) {
        wanted += key.count;
    }
    // Grown by half at least: the lengths of many sections build up here.
    growable<uint8_t>& bytes = lengths->bytes;
    if (bytes.capacity - bytes.count < wanted &&
        !bytes.reserve(std::max(bytes.count + wanted, bytes.capacity + bytes.capacity / 2))) {
        return false;
    }
    if (note_full_lengths(static_cast<size_t>(end - at), section, keys, lengths)) {
        return true;
    }
    // Room for a byte each is reserved: only a long line's length may fail.
    // The bytes go through a local pointer, as a byte store could otherwise
    // be the array's own count for all the compiler knows.
    uint8_t* out = lengths->bytes.data() + lengths->bytes.size();
    auto note = [&](size_t length) {
        *out++ = length < LONG_UNIT ? static_cast<uint8_t>(length) : LONG_UNIT;
        return length < LONG_UNIT || lengths->long_ones.push_back(length);
    };
    size_t line = size_t{section.shown} + 3; // "[", the name, "]" and LF
    bool noted = note(line);
    at += line;
    constexpr size_t LONGEST_INT32_TEXT = 11;
    for (size_t k = 0; noted && k < keys.size(); ++k) {
        const template_key& key = keys[k];
        uint8_t code = reg_type_code(key.type_byte);
        size_t prefix = size_t{key.shown} + 1;
        const unsigned char* value = key.values;
        if (code == TYPE_INT32 && prefix + LONGEST_INT32_TEXT + 1 < LONG_UNIT) {
            // Every line short: a byte each, and no test.
            for (uint32_t e = 0; e < key.count; ++e, value += NUMERIC_ELEMENT_SIZE) {
                line = prefix + int32_text_length(reg_load_u32(value)) + 1;
                *out++ = static_cast<uint8_t>(line);
                at += line;
            }
            continue;
        }
        for (uint32_t e = 0; noted && e < key.count; ++e) {
            if (code == TYPE_INT32) {
                line = prefix + int32_text_length(reg_load_u32(value)) + 1;
            } else if (code == TYPE_STRING) {
                uint16_t stored = reg_load_u16(value);
                size_t shown = visible_length(value + 2, stored);
                *strings_whole = *strings_whole && shown == stored;
                line = prefix + shown + 1;
            } else {
                const void* newline =
                    at + prefix < end
                        ? std::memchr(at + prefix, '\n', static_cast<size_t>(end - at) - prefix)
                        : nullptr;
                if (newline == nullptr) {
                    return false; // never: the converter ends every line
                }
                line = static_cast<size_t>(static_cast<const char*>(newline) - at) + 1;
            }
            noted = note(line);
            at += line;
            value += element_bytes(code, value);
        }
    }
    lengths->bytes.count = static_cast<size_t>(out - lengths->bytes.data());
    return noted;
}

} // namespace

bool write_section_text(const unsigned char* data, size_t size, const template_section& section,
                        bool crlf, text_bytes* text, growable<template_key>* keys,
                        unit_lengths* lengths, bool* strings_whole)
{
    bool whole = false;
    if (strings_whole == nullptr) {
        strings_whole = &whole;
    }
    *strings_whole = false;
    if (crlf) {
        text_out out{text, 0, lengths};
        return write_section(data, size, section, crlf, &out, keys, nullptr, 0);
    }
    size_t begin = text->bytes.size();
    out_buffer out{};
    text_in_place place{text, &out};
    if (!point_at_room(&place)) {
        return false;
    }
    out = out_buffer_over(out.data, out.capacity, out_sink{take_converted, &place});
    if (!convert_section(data, size, section.offset, &out) || !out_flush(&out)) {
        return false;
    }
    return lengths == nullptr ||
           note_written_lengths(data, size, section, *text, begin, keys, lengths, strings_whole);
}

bool note_written_lengths(const unsigned char* data, size_t size, const template_section& section,
                          const text_bytes& text, size_t begin, growable<template_key>* keys,
                          unit_lengths* lengths, bool* strings_whole)
{
    const char* written = text.bytes.data();
    *strings_whole = false;
    return load_template_keys(data, size, section, keys) &&
           note_lf_lengths(written + begin, written + text.bytes.size(), section, *keys, lengths,
                           strings_whole);
}

bool list_units_from_lengths(const unsigned char* data, size_t size,
                             const template_section& section, size_t t_begin,
                             const unit_lengths& lengths, lengths_at at,
                             growable<template_key>* keys, growable<text_unit>* units)
{
    units->clear();
    return load_template_keys(data, size, section, keys) &&
           list_units_of_keys(t_begin, lengths, at, *keys, units);
}

bool list_units_of_keys(size_t t_begin, const unit_lengths& lengths, lengths_at at,
                        const growable<template_key>& keys, growable<text_unit>* units)
{
    units->clear();
    size_t wanted = 2;
    for (const template_key& key : keys) {
        wanted += key.count;
    }
    if (!units->reserve(wanted)) {
        return false;
    }
    const uint8_t* length = lengths.bytes.data() + at.byte;
    const size_t* long_one = lengths.long_ones.data() + at.long_one;
    auto next_length = [&]() {
        uint8_t noted = *length++;
        return noted != LONG_UNIT ? size_t{noted} : *long_one++;
    };
    text_unit* unit = units->data();
    size_t t = t_begin;
    *unit++ = text_unit{t, nullptr, SECTION_LINE, 0};
    t += next_length();
    for (uint32_t k = 0; k < keys.size(); ++k) {
        const template_key& key = keys[k];
        uint8_t code = reg_type_code(key.type_byte);
        const unsigned char* value = key.values;
        if (code == TYPE_STRING && at.strings_whole) {
            // A line "name=" and LF around all the string's bytes: the next
            // string follows from the length, not from a load of this one.
            for (uint32_t e = 0; e < key.count; ++e) {
                *unit++ = text_unit{t, value, k, e};
                size_t line = next_length();
                t += line;
                value += line - key.shown;
            }
            continue;
        }
        for (uint32_t e = 0; e < key.count; ++e) {
            *unit++ = text_unit{t, value, k, e};
            t += next_length();
            value += element_bytes(code, value);
        }
    }
    *unit++ = text_unit{t, nullptr, NO_ITEM, NO_ITEM};
    units->count = static_cast<size_t>(unit - units->data());
    return true;
}

bool list_section_units(const unsigned char* data, size_t size, const template_section& section,
                        bool crlf, size_t t_begin, growable<template_key>* keys,
                        growable<text_unit>* units, text_bytes* text)
{
    units->clear();
    if (text != nullptr) {
        text->bytes.clear();
    }
    text_out out{text, 0, nullptr};
    return write_section(data, size, section, crlf, &out, keys, units, t_begin);
}

size_t count_newlines(const char* bytes, size_t length)
{
    size_t count = 0;
    const char* end = bytes + length;
#if defined(__SSE2__)
    // Sixteen bytes at a time: lines are short, and a call to find each
    // line end would cost more than the line.
    const __m128i line_feeds = _mm_set1_epi8('\n');
    for (; end - bytes >= 16; bytes += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
        auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feeds)));
        count += static_cast<size_t>(std::popcount(bits));
    }
#endif
    while (bytes < end) {
        const void* found = std::memchr(bytes, '\n', static_cast<size_t>(end - bytes));
        if (found == nullptr) {
            break;
        }
        ++count;
        bytes = static_cast<const char*>(found) + 1;
    }
    return count;
}
