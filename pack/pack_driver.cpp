#include "pack/pack_driver.h"

#include "pack/pack_template.h"
#include "ini/ini_reader.h"
#include "ini/number_text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t MAX_COUNT = 0xFFFF;              // sections, keys, elements: 16-bit fields
constexpr size_t PROGRESS_STEP = size_t{1} << 20; // text between progress reports

// ------------------------------------------------------------ the packer

// What the position check needs of each section written.
struct section_written {
    size_t line;            // where its section line starts
    size_t last_key_line;   // where its last key's lines start
    size_t last_key_offset; // of its last key record, from the body
};

// The key being read: its record in the output and where its elements come
// from.
struct key_group {
    bool active = false;
    uint32_t key = NO_ITEM; // template key, or NO_ITEM for a new key
    byte_view name{};       // the shown name, as the text has it
    uint8_t type = 0;       // type code
    size_t elements = 0;
    const unsigned char* next_string = nullptr; // template string element at `elements`
    reg_key_writer writer{};
};

struct packer {
    ini_text text;
    const unsigned char* template_data;
    const unsigned char* template_end;
    size_t pos;
    pack_failure* failure;
    packed_reg* out;

    std::vector<template_section> sections;
    name_index section_names;
    size_t section_scan;            // after the last template section matched
    size_t first_unmatched_section; // no section before it is unmatched

    // The section being read.
    uint32_t section;
    std::vector<template_key> keys;
    name_index key_names;
    std::vector<uint32_t> special_keys; // names holding '=' or a newline, longest first
    size_t key_scan;                    // after the last template key that took lines
    size_t next_key;                    // candidate: first key at or after key_scan showing lines
    size_t first_showing_key;           // no unmatched key showing lines lies before it
    key_group group;
    uint32_t run_left; // lines that go one each to the next keys of a kept run
    reg_section_writer writer;
    size_t section_line;  // where the section line starts
    size_t last_key_line; // where the last key record's lines start
    reg_entries out_keys;
    reg_entries out_sections;
    growable<section_written> sections_out; // beside out_sections: where each came from
};

bool fail_at(packer* p, pack_error error, size_t pos)
{
    p->failure->error = error;
    p->failure->line = line_number_at(p->text, pos);
    return false;
}

const unsigned char* text_bytes(const packer* p, size_t pos)
{
    return reinterpret_cast<const unsigned char*>(p->text.data) + pos;
}

// The position after `name` and '=' at `pos`, or NO_MATCH.
size_t match_prefix(const packer* p, size_t pos, byte_view name)
{
    size_t at = match_bytes(p->text, pos, name.data, name.length);
    if (at == NO_MATCH || at == p->text.size || p->text.data[at] != '=') {
        return NO_MATCH;
    }
    return at + 1;
}

// The position after the converter's line for element `value` of a key of
// type `code` named `name`, if the text at `pos` is exactly that line.
size_t match_element(const packer* p, size_t pos, byte_view name, uint8_t code,
                     const unsigned char* value)
{
    size_t at = match_prefix(p, pos, name);
    if (at == NO_MATCH) {
        return NO_MATCH;
    }
    if (code == TYPE_STRING) {
        uint16_t length = reg_load_u16(value);
        at = match_bytes(p->text, at, value + 2, visible_length(value + 2, length));
    } else {
        char number[NUMBER_TEXT_ROOM];
        char* end = code == TYPE_INT32
                        ? put_int32_text(number, static_cast<int32_t>(reg_load_u32(value)))
                        : put_float32_text(number, reg_load_u32(value));
        at = match_bytes(p->text, at, reinterpret_cast<const unsigned char*>(number),
                         static_cast<size_t>(end - number));
    }
    return at == NO_MATCH ? NO_MATCH : match_line_end(p->text, at);
}

size_t element_size(uint8_t code, const unsigned char* value)
{
    return code == TYPE_STRING ? size_t{2} + reg_load_u16(value) : NUMERIC_ELEMENT_SIZE;
}

// --------------------------------------------------- template candidates

bool section_is_next_of_its_name(packer* p, size_t s)
{
    if (s == p->first_unmatched_section) {
        return true;
    }
    auto wanted = [](const template_section&) { return true; };
    return look_up(p->sections, &p->section_names, &p->section_names.cursor,
                   shown_name(p->sections[s]), wanted) == s;
}

// The position after the converter's section line for template section `s`.
size_t match_section_line(const packer* p, size_t pos, size_t s)
{
    const template_section& section = p->sections[s];
    if (pos == p->text.size || p->text.data[pos] != '[') {
        return NO_MATCH;
    }
    size_t at = match_bytes(p->text, pos + 1, section.name, section.shown);
    if (at == NO_MATCH || at == p->text.size || p->text.data[at] != ']') {
        return NO_MATCH;
    }
    return match_line_end(p->text, at + 1);
}

// The template section whose exact line is at `pos`: the one after the last
// matched, or else the first unmatched. NO_ITEM when neither matches.
uint32_t exact_section_at(packer* p, size_t pos, size_t* next)
{
    size_t candidates[2] = {p->section_scan, p->first_unmatched_section};
    for (size_t s : candidates) {
        if (s < p->sections.size() && !p->sections[s].matched &&
            (*next = match_section_line(p, pos, s)) != NO_MATCH &&
            section_is_next_of_its_name(p, s)) {
            return static_cast<uint32_t>(s);
        }
    }
    return NO_ITEM;
}

bool shows_lines(const template_key& key)
{
    return key.count != 0;
}

void advance_key_candidates(packer* p)
{
    while (p->next_key < p->keys.size() &&
           (p->keys[p->next_key].matched || !shows_lines(p->keys[p->next_key]))) {
        ++p->next_key;
    }
    while (p->first_showing_key < p->keys.size() &&
           (p->keys[p->first_showing_key].matched || !shows_lines(p->keys[p->first_showing_key]))) {
        ++p->first_showing_key;
    }
}

uint32_t look_up_key(packer* p, byte_view name)
{
    auto showing = [](const template_key& key) { return shows_lines(key); };
    uint32_t key = look_up(p->keys, &p->key_names, &p->key_names.cursor, name, showing);
    if (key != NO_ITEM) {
        return key;
    }
    auto empty = [](const template_key& item) { return !shows_lines(item); };
    return look_up(p->keys, &p->key_names, &p->key_names.empty_cursor, name, empty);
}

bool key_is_next_of_its_name(packer* p, size_t k)
{
    return k == p->first_showing_key || look_up_key(p, shown_name(p->keys[k])) == k;
}

// For each length up to 16, the bits of its bytes in two 64-bit words
// loaded from memory on a little-endian machine.
struct same_text_masks {
    uint64_t words[17][2];
};

constexpr same_text_masks SAME_TEXT_MASKS = [] {
    same_text_masks table{};
    for (size_t n = 0; n <= 16; ++n) {
        for (size_t byte = 0; byte < n; ++byte) {
            table.words[n][byte / 8] |= uint64_t{0xFF} << (8 * (byte % 8));
        }
    }
    return table;
}();

// Whether the n bytes at a and b are equal, where both have at least 16
// bytes readable: short texts take two word compares, not a call.
inline bool same_text(const char* a, const char* b, size_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (n <= 16) {
            uint64_t a0, a1, b0, b1;
            std::memcpy(&a0, a, 8);
            std::memcpy(&a1, a + 8, 8);
            std::memcpy(&b0, b, 8);
            std::memcpy(&b1, b + 8, 8);
            // The masks from a table: number texts vary in length at
            // random, and a branch on it would be mispredicted.
            const uint64_t* mask = SAME_TEXT_MASKS.words[n];
            return (((a0 ^ b0) & mask[0]) | ((a1 ^ b1) & mask[1])) == 0;
        }
    }
    return std::memcmp(a, b, n) == 0;
}

constexpr size_t TEXT_SLACK = 16; // bytes that same_text may read past a text

// The fast path of unchanged text: from template element `first` of key
// `key` on, at most `left` elements whose lines at `pos` are exactly the
// converter's, compared in one loop. The elements it leaves (a line near
// the end of the text, a name or string holding a newline in CR LF text, a
// line that differs) take the general path.
struct unchanged_run {
    size_t count;
    size_t end;                     // the text after the last line
    const unsigned char* end_value; // the template after the last element
};

#if defined(__SSE2__)
// The bytes of a string of fewer than 16 bytes before its first zero byte,
// when 16 bytes are readable.
inline size_t short_shown_length(const unsigned char* bytes, size_t length)
{
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    auto zeros =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
    return static_cast<size_t>(std::countr_zero(zeros | uint32_t{1} << length));
}
#endif

unchanged_run find_unchanged(const packer* p, const template_key& key, const unsigned char* first,
                             size_t left, size_t pos)
{
    unchanged_run run{0, pos, first};
    if (!key.fast_name) {
        return run;
    }
    char prefix[FAST_NAME_MAX + 1 + TEXT_SLACK];
    if (key.shown < 16 && p->template_end - key.name >= 16) {
        std::memcpy(prefix, key.name, 16); // same_text masks the bytes after '='
    } else {
        std::memcpy(prefix, key.name, key.shown);
        std::memset(prefix + key.shown + 1, 0, TEXT_SLACK); // same_text reads them
    }
    prefix[key.shown] = '=';
    size_t prefix_length = size_t{key.shown} + 1;
    bool crlf = p->text.crlf;
    const char* text = p->text.data;
    size_t size = p->text.size;
    const unsigned char* value = first;
    uint8_t code = type_code(key.type_byte);
    if (code == TYPE_STRING) {
        for (; run.count < left; ++run.count) {
            uint16_t length = reg_load_u16(value);
            const unsigned char* bytes = value + 2;
            size_t shown;
#if defined(__SSE2__)
            if (length < 16 && p->template_end - bytes >= 16) {
                shown = short_shown_length(bytes, length);
            } else
#endif
            {
                shown = visible_length(bytes, length);
            }
            size_t line = prefix_length + shown + (crlf ? 2 : 1);
            if (line + TEXT_SLACK > size - pos ||
                (crlf && std::memchr(bytes, '\n', shown) != nullptr)) {
                break;
            }
            const char* at = text + pos;
            const char* end = at + prefix_length + shown;
            bool same_value =
                shown < 16 && p->template_end - bytes >= 16
                    ? same_text(at + prefix_length, reinterpret_cast<const char*>(bytes), shown)
                    : std::memcmp(at + prefix_length, bytes, shown) == 0;
            if (!same_text(at, prefix, prefix_length) || !same_value ||
                (crlf ? end[0] != '\r' || end[1] != '\n' : end[0] != '\n')) {
                break;
            }
            pos += line;
            value = bytes + length;
        }
    } else {
        bool integer = code == TYPE_INT32;
        for (; run.count < left; ++run.count) {
            char number[NUMBER_TEXT_ROOM];
            uint32_t bits = reg_load_u32(value);
            char* end = integer ? put_int32_text(number, static_cast<int32_t>(bits))
                                : put_float32_text(number, bits);
            if (crlf) {
                *end++ = '\r';
            }
            *end++ = '\n';
            auto length = static_cast<size_t>(end - number);
            if (prefix_length + length + TEXT_SLACK > size - pos) {
                break;
            }
            const char* at = text + pos;
            if (!same_text(at, prefix, prefix_length) ||
                !same_text(at + prefix_length, number, length)) {
                break;
            }
            pos += prefix_length + length;
            value += NUMERIC_ELEMENT_SIZE;
        }
    }
    run.end = pos;
    run.end_value = value;
    return run;
}

// The template key whose first element's exact line is at `pos`, with the
// position after it; NO_ITEM when there is none.
uint32_t exact_key_at(packer* p, size_t pos, size_t* next)
{
    size_t candidates[2] = {p->next_key, p->first_showing_key};
    for (size_t k : candidates) {
        if (k >= p->keys.size()) {
            continue;
        }
        const template_key& key = p->keys[k];
        unchanged_run run = find_unchanged(p, key, key.values, 1, pos);
        *next = run.count == 1
                    ? run.end
                    : match_element(p, pos, shown_name(key), type_code(key.type_byte), key.values);
        if (*next != NO_MATCH && key_is_next_of_its_name(p, k)) {
            return static_cast<uint32_t>(k);
        }
    }
    return NO_ITEM;
}

// ------------------------------------------------------------ values

struct value_text {
    size_t begin;
    size_t end;  // before the line end
    size_t next; // the next line
};

value_text value_at(const packer* p, size_t begin)
{
    ini_line line = line_at(p->text, begin);
    return value_text{begin, line.end, line.next};
}

const char* text_at(const packer* p, size_t pos)
{
    return p->text.data + pos;
}

bool has_zero_byte(const packer* p, size_t begin, size_t end)
{
    return std::memchr(text_at(p, begin), 0, end - begin) != nullptr;
}

// Writes the value text parsed for type `code`, or fails at `line`.
bool append_parsed(packer* p, uint8_t code, const value_text& value, size_t line)
{
    const char* bytes = text_at(p, value.begin);
    size_t length = value.end - value.begin;
    reg_bytes* body = &p->out->body;
    if (has_zero_byte(p, value.begin, value.end)) {
        return fail_at(p, pack_error::ZERO_BYTE, line);
    }
    if (code == TYPE_STRING) {
        if (length > MAX_BYTE_STRING) {
            return fail_at(p, pack_error::STRING_TOO_LONG, line);
        }
        reg_append_string(body, text_bytes(p, value.begin), static_cast<uint16_t>(length));
        return true;
    }
    uint32_t bits = 0;
    if (code == TYPE_INT32) {
        int32_t number = 0;
        number_parse parsed = parse_int32_text(bytes, length, &number);
        if (parsed != number_parse::OK) {
            return fail_at(p,
                           parsed == number_parse::OUT_OF_RANGE ? pack_error::INT32_OUT_OF_RANGE
                                                                : pack_error::NOT_INT32,
                           line);
        }
        bits = static_cast<uint32_t>(number);
    } else {
        number_parse parsed = parse_float32_text(bytes, length, &bits);
        if (parsed != number_parse::OK) {
            return fail_at(p,
                           parsed == number_parse::OUT_OF_RANGE ? pack_error::FLOAT32_OUT_OF_RANGE
                                                                : pack_error::NOT_FLOAT32,
                           line);
        }
    }
    reg_append_u32(body, bits);
    return true;
}

// Room for one more element of the key being read; a single value becomes
// an array at its second.
bool make_room_for_element(packer* p, size_t line)
{
    key_group& g = p->group;
    if (g.elements == MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_ELEMENTS, line);
    }
    if (g.elements == 1 && !is_array(g.writer.type_byte)) {
        reg_grow_to_array(&p->out->body, &g.writer);
    }
    return true;
}

// The template element at the group's next index, or nullptr past its end.
const unsigned char* template_element(const packer* p)
{
    const key_group& g = p->group;
    if (g.key == NO_ITEM || g.elements >= p->keys[g.key].count) {
        return nullptr;
    }
    if (g.type == TYPE_STRING) {
        return g.next_string;
    }
    return p->keys[g.key].values + g.elements * NUMERIC_ELEMENT_SIZE;
}

void count_element(packer* p, const unsigned char* template_value)
{
    key_group& g = p->group;
    if (template_value != nullptr && g.type == TYPE_STRING) {
        g.next_string += element_size(TYPE_STRING, template_value);
    }
    ++g.elements;
}

// One element whose line is exactly the template's: its bytes are copied.
bool append_template_element(packer* p, const unsigned char* value, size_t line)
{
    if (!make_room_for_element(p, line)) {
        return false;
    }
    reg_append(&p->out->body, value, element_size(p->group.type, value));
    count_element(p, value);
    return true;
}

// One element from the value text at `value_begin`, unchanged when it is
// exactly the template's element at that index. Leaves pos on the next line.
bool append_value(packer* p, size_t value_begin, size_t line)
{
    const unsigned char* template_value = template_element(p);
    if (template_value != nullptr) {
        size_t after = match_element(p, line, p->group.name, p->group.type, template_value);
        if (after != NO_MATCH) {
            p->pos = after;
            return append_template_element(p, template_value, line);
        }
    }
    value_text value = value_at(p, value_begin);
    if (!make_room_for_element(p, line) || !append_parsed(p, p->group.type, value, line)) {
        return false;
    }
    count_element(p, template_value);
    p->pos = value.next;
    return true;
}

// ------------------------------------------------------------ keys

void finish_group(packer* p)
{
    if (p->group.active) {
        reg_finish_key(&p->out->body, p->group.writer, p->group.elements);
        p->group.active = false;
    }
}

bool begin_key_record(packer* p, uint16_t tag, uint8_t type_byte, const unsigned char* name,
                      uint16_t name_length, size_t line)
{
    if (p->out_keys.size() == MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_KEYS, line);
    }
    // Past this the record lies beyond the last seekable position whatever
    // the head's size: failing here bounds the memory that a template of
    // shared bodies and empty arrays could make a short text fill.
    if (p->out->body.size > MAX_SEEK_POSITION) {
        return fail_at(p, pack_error::BEYOND_SEEKABLE, line);
    }
    p->last_key_line = line;
    p->group.writer = reg_begin_key(&p->out->body, &p->writer, tag, type_byte, name, name_length);
    return true;
}

// An array the text shows no line of: written with no elements.
bool write_empty_array(packer* p, uint32_t k, size_t line)
{
    template_key& key = p->keys[k];
    key.matched = true;
    if (!begin_key_record(p, key.tag, key.type_byte, key.name, key.name_length, line)) {
        return false;
    }
    reg_finish_key(&p->out->body, p->group.writer, 0);
    return true;
}

// Whether a name longer than `length` that the reader prefers for the line
// at `pos` (the key after the run, or a section's name holding '=' or a
// newline) begins it with '=': then the line is that key's, not the run's.
bool longer_name_begins(const packer* p, size_t pos, size_t length, uint32_t after)
{
    auto begins = [&](uint32_t k) {
        const template_key& key = p->keys[k];
        return key.shown > length && match_prefix(p, pos, shown_name(key)) != NO_MATCH;
    };
    if (after != NO_ITEM && begins(after)) {
        return true;
    }
    for (uint32_t k : p->special_keys) {
        if (begins(k)) {
            return true;
        }
    }
    return false;
}

// Lines of the run of `run` single-value keys starting at key k, from
// `pos`: a run key's own exact line (which may span several lines of text)
// or a line starting with the run's name and '='. Counts at most run + 1,
// and stops where the key after the run (`after`, or NO_ITEM) shows its own
// first line or the template's next section line is.
size_t count_run_lines(packer* p, size_t pos, uint32_t k, uint32_t run, uint32_t after)
{
    byte_view name = shown_name(p->keys[k]);
    size_t lines = 0;
    while (lines <= run && pos < p->text.size) {
        size_t next;
        if (lines != 0 && exact_section_at(p, pos, &next) != NO_ITEM) {
            break;
        }
        // The run key's own exact line comes first: the key after the run
        // may begin with the very same line.
        next = NO_MATCH;
        if (lines < run) {
            const template_key& key = p->keys[k + lines];
            next = match_element(p, pos, name, type_code(key.type_byte), key.values);
        }
        if (next == NO_MATCH && lines != 0 && after != NO_ITEM) {
            const template_key& key = p->keys[after];
            if (match_element(p, pos, shown_name(key), type_code(key.type_byte), key.values) !=
                NO_MATCH) {
                break;
            }
        }
        if (next == NO_MATCH) {
            size_t value = match_prefix(p, pos, name);
            if (value == NO_MATCH || longer_name_begins(p, pos, name.length, after)) {
                break;
            }
            next = value_at(p, value).next;
        }
        ++lines;
        pos = next;
    }
    return lines;
}

// A template run of adjacent single-value keys with one name, starting at
// key k, keeps its shape while the text has one line for each.
void decide_run(packer* p, uint32_t k, size_t pos)
{
    const template_key& first = p->keys[k];
    if (is_array(first.type_byte)) {
        return;
    }
    uint32_t run = 1;
    while (k + run < p->keys.size()) {
        const template_key& next = p->keys[k + run];
        if (is_array(next.type_byte) || next.matched ||
            !same_bytes(shown_name(next), shown_name(first))) {
            break;
        }
        ++run;
    }
    if (run == 1) {
        return;
    }
    // The next key that shows lines: where its own first line is, the run's
    // lines end. When it has the run's name, more lines than keys may be its.
    uint32_t after = k + run;
    while (after < p->keys.size() && !shows_lines(p->keys[after])) {
        ++after;
    }
    if (after == p->keys.size() || p->keys[after].matched) {
        after = NO_ITEM;
    }
    bool same_name_after =
        after != NO_ITEM && same_bytes(shown_name(p->keys[after]), shown_name(first));
    size_t lines = count_run_lines(p, pos, k, run, after);
    if (lines == run || (lines > run && same_name_after)) {
        p->run_left = run - 1;
        return;
    }
    for (uint32_t i = k + 1; i < k + run; ++i) {
        p->keys[i].matched = true; // their lines are all the first key's
    }
}

// Starts the group of template key k at the line `pos`: the empty arrays the
// text has passed over are written first, in their places.
bool begin_template_group(packer* p, uint32_t k, size_t pos, bool decide)
{
    finish_group(p);
    for (size_t i = p->key_scan; i < k; ++i) {
        if (!p->keys[i].matched && !shows_lines(p->keys[i]) &&
            !write_empty_array(p, static_cast<uint32_t>(i), pos)) {
            return false;
        }
    }
    p->key_scan = std::max(p->key_scan, size_t{k} + 1);
    template_key& key = p->keys[k];
    key.matched = true;
    if (decide) {
        decide_run(p, k, pos);
    }
    advance_key_candidates(p);
    if (!begin_key_record(p, key.tag, key.type_byte, key.name, key.name_length, pos)) {
        return false;
    }
    key_group& g = p->group;
    g.active = true;
    g.key = k;
    g.name = shown_name(key);
    g.type = type_code(key.type_byte);
    g.elements = 0;
    g.next_string = key.values;
    return true;
}

// The longest name that, with '=', begins the line at `pos`, among the key
// being read, the template's next key and the special names; `owner`
// receives the template key (or NO_ITEM for the key being read, or when the
// group is new). Returns the position of the value, or NO_MATCH.
size_t longest_known_prefix(packer* p, size_t pos, uint32_t* owner, bool* is_group)
{
    size_t best = NO_MATCH;
    size_t best_length = 0;
    *owner = NO_ITEM;
    *is_group = false;
    if (p->group.active) {
        size_t value = match_prefix(p, pos, p->group.name);
        if (value != NO_MATCH) {
            best = value;
            best_length = p->group.name.length;
            *is_group = true;
        }
    }
    auto consider = [&](uint32_t k) {
        const template_key& key = p->keys[k];
        if (best != NO_MATCH && key.shown <= best_length) {
            return;
        }
        size_t value = match_prefix(p, pos, shown_name(key));
        if (value != NO_MATCH) {
            best = value;
            best_length = key.shown;
            *owner = k;
            *is_group = false;
        }
    };
    if (p->next_key < p->keys.size() && key_is_next_of_its_name(p, p->next_key)) {
        consider(static_cast<uint32_t>(p->next_key));
    }
    for (uint32_t k : p->special_keys) {
        consider(k);
    }
    return best;
}

// Whether the line at `pos` goes on the key being read (a new key's
// extent is found with this before its type is known). Returns the value's
// position, or NO_MATCH.
size_t continues_group(packer* p, size_t pos)
{
    size_t next;
    if (exact_key_at(p, pos, &next) != NO_ITEM || exact_section_at(p, pos, &next) != NO_ITEM) {
        return NO_MATCH;
    }
    uint32_t owner;
    bool is_group;
    size_t value = longest_known_prefix(p, pos, &owner, &is_group);
    return is_group ? value : NO_MATCH;
}

// The type of a new key whose first value starts at `value_begin`: int32 or
// float32 when every line is that type's exact text, otherwise string.
uint8_t new_key_type(packer* p, size_t value_begin, size_t* lines)
{
    bool all_int = true;
    bool all_float = true;
    *lines = 0;
    size_t value = value_begin;
    while (value != NO_MATCH && *lines <= MAX_COUNT) {
        value_text text = value_at(p, value);
        const char* bytes = text_at(p, text.begin);
        size_t length = text.end - text.begin;
        all_int = all_int && is_int32_text(bytes, length);
        all_float = all_float && !all_int && is_float32_text(bytes, length);
        ++*lines;
        value = text.next < p->text.size ? continues_group(p, text.next) : NO_MATCH;
    }
    return all_int ? TYPE_INT32 : all_float ? TYPE_FLOAT32 : TYPE_STRING;
}

bool begin_new_group(packer* p, byte_view name, size_t value_begin, size_t pos)
{
    finish_group(p);
    if (name.length > MAX_BYTE_STRING) {
        return fail_at(p, pack_error::NAME_TOO_LONG, pos);
    }
    if (std::memchr(name.data, 0, name.length) != nullptr) {
        return fail_at(p, pack_error::ZERO_BYTE, pos);
    }
    key_group& g = p->group;
    g.active = true; // its name is what continues_group compares
    g.key = NO_ITEM;
    g.name = name;
    g.elements = 0;
    g.next_string = nullptr;
    size_t lines;
    g.type = new_key_type(p, value_begin, &lines);
    g.active = false;
    auto type_byte = static_cast<uint8_t>(g.type | (lines > 1 ? ARRAY_FLAG : 0));
    if (!begin_key_record(p, 0, type_byte, name.data, static_cast<uint16_t>(name.length), pos)) {
        return false;
    }
    g.active = true;
    return true;
}

// --------------------------------------------------------- one section

bool is_new_section(const packer* p)
{
    return p->section == NO_ITEM;
}

// The next line when a kept run hands each line to its next key.
bool read_run_line(packer* p)
{
    --p->run_left;
    uint32_t k = p->group.key + 1;
    if (!begin_template_group(p, k, p->pos, false)) {
        return false;
    }
    return append_value(p, match_prefix(p, p->pos, p->group.name), p->pos);
}

// A line whose text differs from the template's next element, or a line of
// a new key. Returns false on failure; sets *section_starts at a section line.
bool read_other_line(packer* p, bool* section_starts)
{
    size_t pos = p->pos;
    size_t next;
    uint32_t k = exact_key_at(p, pos, &next);
    if (k != NO_ITEM) {
        if (!begin_template_group(p, k, pos, true)) {
            return false;
        }
        p->pos = next; // the line just compared is the key's first element
        return append_template_element(p, p->keys[k].values, pos);
    }
    if (exact_section_at(p, pos, &next) != NO_ITEM) {
        *section_starts = true;
        return true;
    }
    uint32_t owner;
    bool is_group;
    size_t value = longest_known_prefix(p, pos, &owner, &is_group);
    if (is_group) {
        return append_value(p, value, pos);
    }
    byte_view name;
    if (owner != NO_ITEM) {
        // A special name may belong to a key already read: the name decides.
        name = shown_name(p->keys[owner]);
        owner = look_up_key(p, name);
    } else {
        ini_line line = line_at(p->text, pos);
        line_parts parts = classify_line(p->text, line);
        switch (parts.kind) {
        case line_kind::SECTION:
            *section_starts = true;
            return true;
        case line_kind::VALUE:
            break;
        case line_kind::NO_EQUALS:
            return fail_at(p, pack_error::NO_EQUALS, pos);
        case line_kind::SECTION_UNCLOSED:
            return fail_at(p, pack_error::SECTION_UNCLOSED, pos);
        case line_kind::SECTION_TRAILING:
            return fail_at(p, pack_error::SECTION_TRAILING, pos);
        }
        name = byte_view{text_bytes(p, parts.name_begin), parts.name_end - parts.name_begin};
        value = parts.value_begin;
        owner = is_new_section(p) ? NO_ITEM : look_up_key(p, name);
    }
    if (owner != NO_ITEM) {
        if (!begin_template_group(p, owner, pos, true)) {
            return false;
        }
        return append_value(p, value, pos);
    }
    if (!begin_new_group(p, name, value, pos)) {
        return false;
    }
    return append_value(p, value, pos);
}

// Copies the key's unchanged elements from its next one on in one piece;
// returns how many.
size_t copy_unchanged_elements(packer* p)
{
    key_group& g = p->group;
    const template_key& key = p->keys[g.key];
    const unsigned char* first = template_element(p);
    unchanged_run run = find_unchanged(p, key, first, key.count - g.elements, p->pos);
    if (run.count != 0) {
        reg_append(&p->out->body, first, static_cast<size_t>(run.end_value - first));
        g.elements += run.count;
        g.next_string = run.end_value;
        p->pos = run.end;
    }
    return run.count;
}

// The fast path of unchanged text at a key's first line: the template's
// next key, when no key before it is left without its lines, with as many
// of its elements as the text shows unchanged, in one piece. Returns 1 when
// it took the lines, 0 when the general path must read them, -1 on failure.
int begin_unchanged_key(packer* p)
{
    size_t k = p->next_key;
    if (k >= p->keys.size() || k != p->first_showing_key) {
        return 0;
    }
    const template_key& key = p->keys[k];
    unchanged_run run = find_unchanged(p, key, key.values, key.count, p->pos);
    if (run.count == 0) {
        return 0;
    }
    if (!begin_template_group(p, static_cast<uint32_t>(k), p->pos, true)) {
        return -1;
    }
    reg_append(&p->out->body, key.values, static_cast<size_t>(run.end_value - key.values));
    p->group.elements = run.count;
    p->group.next_string = run.end_value;
    p->pos = run.end;
    return 1;
}

// Reads the key lines of the section just begun, up to the next section
// line or the end of the text.
bool read_key_lines(packer* p)
{
    while (p->pos < p->text.size) {
        if (p->run_left != 0) {
            if (!read_run_line(p)) {
                return false;
            }
            continue;
        }
        const unsigned char* value = template_element(p);
        if (value != nullptr && copy_unchanged_elements(p) != 0) {
            continue;
        }
        if (value == nullptr) {
            int taken = begin_unchanged_key(p);
            if (taken < 0) {
                return false;
            }
            if (taken > 0) {
                continue;
            }
        }
        if (value != nullptr) {
            size_t after = match_element(p, p->pos, p->group.name, p->group.type, value);
            if (after != NO_MATCH) {
                size_t line = p->pos;
                p->pos = after;
                if (!append_template_element(p, value, line)) {
                    return false;
                }
                continue;
            }
        }
        bool section_starts = false;
        if (!read_other_line(p, &section_starts)) {
            return false;
        }
        if (section_starts) {
            break;
        }
    }
    return true;
}

bool special_name(const template_key& key)
{
    return std::memchr(key.name, '=', key.shown) != nullptr ||
           std::memchr(key.name, '\n', key.shown) != nullptr;
}

void load_section_keys(packer* p)
{
    p->keys.clear();
    p->special_keys.clear();
    p->key_names.built = false;
    if (!is_new_section(p)) {
        load_template_keys(p->template_data,
                           static_cast<size_t>(p->template_end - p->template_data),
                           p->sections[p->section], &p->keys);
        for (uint32_t k = 0; k < p->keys.size(); ++k) {
            if (special_name(p->keys[k])) {
                p->special_keys.push_back(k);
            }
        }
        std::stable_sort(
            p->special_keys.begin(), p->special_keys.end(),
            [&](uint32_t a, uint32_t b) { return p->keys[a].shown > p->keys[b].shown; });
    }
    p->key_scan = 0;
    p->next_key = 0;
    p->first_showing_key = 0;
    p->run_left = 0;
    p->group = key_group{};
    advance_key_candidates(p);
}

// Arrays with no line left: written with no elements, at the section's end.
bool write_left_arrays(packer* p)
{
    for (uint32_t k = 0; k < p->keys.size(); ++k) {
        if (!p->keys[k].matched && is_array(p->keys[k].type_byte) &&
            !write_empty_array(p, k, p->section_line)) {
            return false;
        }
    }
    return true;
}

// Where the template's key records, copied as they are, go on the body: a
// run of adjacent records is one copy.
struct record_copy {
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;
    size_t size = 0; // of the body once the pending run is copied
};

void add_record(reg_bytes* body, record_copy* copy, const unsigned char* begin,
                const unsigned char* end)
{
    if (begin != copy->end) {
        if (copy->end != copy->begin) {
            reg_append(body, copy->begin, static_cast<size_t>(copy->end - copy->begin));
        }
        copy->begin = begin;
    }
    copy->end = end;
    copy->size += static_cast<size_t>(end - begin);
}

// Loads the first byte of every key record of the section at once. Where
// the records lie anywhere in the template, the cache misses then overlap,
// instead of each waiting for the work on the key before it; a prefetch
// does not do this here (measured on the scattered bench profile against
// the general path, which loads a section's keys first: 1.20 times its
// time with a prefetch four records ahead, 1.05 with a prefetch of them
// all, 0.89 with these loads).
void touch_records(const packer* p, const template_section& section)
{
    unsigned char bytes = 0;
    const unsigned char* entry = section.key_directory;
    for (size_t k = 0; k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        bytes |= p->template_data[uint32_t(section.offset + reg_load_u32(entry + 2))];
    }
    volatile unsigned char sink = bytes; // the loads must happen
    (void)sink;
}

// The fast path of a whole unchanged section: when the text from p->pos
// shows every key of template section p->section exactly as the converter
// writes it, each key taken whole by the unchanged path in order, up to the
// end of the text or the template's next exact section line, the key
// records are copied as they are and the section's keys are never loaded.
// Anything the general path would read otherwise (a line that differs, a
// name the fast path of unchanged elements does not take, a run of
// single-value keys that would not keep its shape, a record past the last
// seekable position, the last lines of the text) leaves the body and the
// keys as they were and returns false.
bool copy_unchanged_section(packer* p)
{
    const template_section& section = p->sections[p->section];
    reg_bytes* body = &p->out->body;
    size_t records = body->size;
    record_copy copy{nullptr, nullptr, records};
    size_t pos = p->pos;
    size_t last_key_line = p->section_line;
    byte_view single{nullptr, 0}; // the previous key's name, when a single value
    bool taken = true;
    size_t next;
    touch_records(p, section);
    const unsigned char* entry = section.key_directory;
    for (size_t k = 0; taken && k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        template_key key = template_key_at(p->template_data, p->template_end, section.offset, entry);
        if (copy.size > MAX_SEEK_POSITION) {
            taken = false;
            break;
        }
        if (!p->out_keys.push_back(reg_entry{key.tag, copy.size - p->writer.body})) {
            body->failed = true;
        }
        const unsigned char* end = key.values;
        if (shows_lines(key)) {
            bool array = is_array(key.type_byte);
            // Within a run of single values with one name, decide_run keeps
            // the run's shape unless the template's next section line
            // stands where a run key's line does.
            if (!array && single.data != nullptr && same_bytes(single, shown_name(key)) &&
                exact_section_at(p, pos, &next) != NO_ITEM) {
                taken = false;
                break;
            }
            unchanged_run run = find_unchanged(p, key, key.values, key.count, pos);
            last_key_line = pos;
            pos = run.end;
            end = run.end_value;
            // What the fast path of elements leaves (the text's last lines,
            // a newline in CR LF text) is matched line by line, as the
            // general path matches it.
            uint8_t code = type_code(key.type_byte);
            for (size_t e = run.count; taken && e < key.count; ++e) {
                pos = match_element(p, pos, shown_name(key), code, end);
                taken = pos != NO_MATCH;
                end += taken ? element_size(code, end) : 0;
            }
            single = array ? byte_view{nullptr, 0} : shown_name(key);
        } else {
            last_key_line = p->section_line; // an array left: written at the end
            single = byte_view{nullptr, 0};
        }
        add_record(body, &copy, key.name - 3, end);
    }
    if (taken && (pos == p->text.size || exact_section_at(p, pos, &next) != NO_ITEM)) {
        add_record(body, &copy, nullptr, nullptr);
        p->pos = pos;
        p->last_key_line = last_key_line;
        return true;
    }
    p->out_keys.clear();
    body->size = records;
    return false;
}

bool read_section(packer* p, byte_view name_bytes)
{
    if (p->out_sections.size() == MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_SECTIONS, p->section_line);
    }
    if (p->out->body.size > MAX_SEEK_POSITION) {
        return fail_at(p, pack_error::BEYOND_SEEKABLE, p->section_line);
    }
    p->last_key_line = p->section_line;
    size_t expected_keys = is_new_section(p) ? 0 : p->sections[p->section].key_count;
    p->writer =
        reg_begin_section(&p->out->body, name_bytes.data, static_cast<uint16_t>(name_bytes.length),
                          expected_keys, &p->out_keys);
    if (is_new_section(p) || !copy_unchanged_section(p)) {
        load_section_keys(p);
        if (!read_key_lines(p)) {
            return false;
        }
        finish_group(p);
        if (!write_left_arrays(p)) {
            return false;
        }
    }
    reg_finish_section(&p->out->body, p->writer);
    uint16_t tag = is_new_section(p) ? 0 : p->sections[p->section].tag;
    if (p->out->body.failed || !p->out_sections.push_back(reg_entry{tag, p->writer.body}) ||
        !p->sections_out.push_back(section_written{
            p->section_line, p->last_key_line,
            p->out_keys.empty() ? 0 : p->out_keys.back().offset})) {
        return fail_at(p, pack_error::OUT_OF_MEMORY, p->section_line);
    }
    return true;
}

void match_section(packer* p, uint32_t s)
{
    p->sections[s].matched = true;
    p->section_scan = size_t{s} + 1;
    while (p->first_unmatched_section < p->sections.size() &&
           p->sections[p->first_unmatched_section].matched) {
        ++p->first_unmatched_section;
    }
}

// The section line at pos: the template's next section when it is exactly
// that one's line, otherwise a section line that is split and matched by
// name. A line that is no section line here is an error.
bool read_section_line(packer* p)
{
    size_t pos = p->pos;
    p->section_line = pos;
    size_t next;
    uint32_t s = exact_section_at(p, pos, &next);
    if (s != NO_ITEM) {
        match_section(p, s);
        p->section = s;
        p->pos = next;
        const template_section& section = p->sections[s];
        return read_section(p, byte_view{section.name, section.name_length});
    }
    ini_line line = line_at(p->text, pos);
    line_parts parts = classify_line(p->text, line);
    switch (parts.kind) {
    case line_kind::SECTION:
        break;
    case line_kind::VALUE:
        return fail_at(p, pack_error::VALUE_BEFORE_SECTION, pos);
    case line_kind::NO_EQUALS:
        return fail_at(p, pack_error::NO_EQUALS, pos);
    case line_kind::SECTION_UNCLOSED:
        return fail_at(p, pack_error::SECTION_UNCLOSED, pos);
    case line_kind::SECTION_TRAILING:
        return fail_at(p, pack_error::SECTION_TRAILING, pos);
    }
    byte_view name{text_bytes(p, parts.name_begin), parts.name_end - parts.name_begin};
    if (name.length > MAX_BYTE_STRING) {
        return fail_at(p, pack_error::NAME_TOO_LONG, pos);
    }
    if (std::memchr(name.data, 0, name.length) != nullptr) {
        return fail_at(p, pack_error::ZERO_BYTE, pos);
    }
    p->pos = line.next;
    auto any = [](const template_section&) { return true; };
    s = p->sections.empty()
            ? NO_ITEM
            : look_up(p->sections, &p->section_names, &p->section_names.cursor, name, any);
    p->section = s;
    if (s == NO_ITEM) {
        return read_section(p, name);
    }
    match_section(p, s);
    const template_section& section = p->sections[s];
    return read_section(p, byte_view{section.name, section.name_length});
}

// Every section body and key record must lie below 0x80000000.
bool check_positions(packer* p)
{
    size_t head = reg_head_size(p->out_sections.size());
    for (size_t s = 0; s < p->out_sections.size(); ++s) {
        size_t body = head + p->out_sections[s].offset;
        const section_written& written = p->sections_out[s];
        if (body > MAX_SEEK_POSITION) {
            return fail_at(p, pack_error::BEYOND_SEEKABLE, written.line);
        }
        if (written.last_key_offset > MAX_SEEK_POSITION - body) {
            return fail_at(p, pack_error::BEYOND_SEEKABLE, written.last_key_line);
        }
    }
    return true;
}

} // namespace

int pack_reg(const unsigned char* template_bytes, size_t template_size, bool has_template,
             const char* ini, size_t ini_size, packed_reg* out, pack_failure* failure)
{
    *failure = pack_failure{pack_error::NONE, 0, reg_fault{}, template_size};
    const reg_allocator* body_allocator = out->body.allocator;
    pack_progress progress = out->progress;
    *out = packed_reg{};
    out->body.allocator = body_allocator;
    out->progress = progress;
    packer p{};
    p.failure = failure;
    p.out = out;
    p.template_data = template_bytes;
    p.template_end = template_bytes + (has_template ? template_size : 0);
    if (has_template) {
        reg_reader in = reg_reader_over(template_bytes, template_size);
        if (!read_template(&in, &p.sections, failure)) {
            return 1;
        }
        // An unchanged text gives a file the size of a canonical template.
        reg_room(&out->body, template_size);
    } else {
        reg_room(&out->body, ini_size / 2);
    }
    p.text = ini_text_over(ini, ini_size);
    if (!p.sections_out.reserve(p.sections.size()) || !p.out_sections.reserve(p.sections.size())) {
        failure->error = pack_error::OUT_OF_MEMORY;
        return 1;
    }
    size_t reported = 0;
    while (p.pos < p.text.size) {
        if (!read_section_line(&p)) {
            return 1;
        }
        if (progress.text_read_up_to != nullptr && p.pos - reported >= PROGRESS_STEP) {
            progress.text_read_up_to(progress.context, p.pos);
            reported = p.pos;
        }
    }
    if (!check_positions(&p)) {
        return 1;
    }
    reg_finish_head(&out->head, p.out_sections);
    if (out->head.failed || out->body.failed) {
        failure->error = pack_error::OUT_OF_MEMORY;
        failure->line = 0;
        return 1;
    }
    return 0;
}

std::vector<unsigned char> packed_reg_bytes(const packed_reg& packed)
{
    std::vector<unsigned char> bytes(packed.head.size + packed.body.size);
    if (packed.head.size != 0) {
        std::memcpy(bytes.data(), packed.head.storage.get(), packed.head.size);
    }
    if (packed.body.size != 0) {
        std::memcpy(bytes.data() + packed.head.size, packed.body.storage.get(), packed.body.size);
    }
    return bytes;
}
