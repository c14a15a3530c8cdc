#include "pack/pack_merge.h"

#include "ini/number_text.h"
#include "pack/pack_lines.h"
#include "pack/pack_values.h"

#include <algorithm>
#include <cstring>

namespace {

// ------------------------------------------------------- writing

// Whether a key record starting at `line` fits the file: one more key, and
// a body below the last seekable position (past it the record lies beyond
// that position whatever the head's size: failing here bounds the memory a
// template of shared bodies could make a short text fill). Notes the line
// as the section's last key line.
bool room_for_key(block_state* b, size_t line)
{
    pack_state* p = b->p;
    if (p->out_keys.size() == REG_MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_KEYS, line);
    }
    if (p->out->body.size > MAX_SEEK_POSITION) {
        return fail_at(p, pack_error::BEYOND_SEEKABLE, line);
    }
    b->last_key_line = line;
    return true;
}

bool begin_key_record(block_state* b, reg_section_writer* writer, uint16_t tag, uint8_t type_byte,
                      const unsigned char* name, uint16_t name_length, size_t line,
                      reg_key_writer* key)
{
    pack_state* p = b->p;
    if (!room_for_key(b, line)) {
        return false;
    }
    *key = reg_begin_key(&p->out->body, writer, tag, type_byte, name, name_length);
    return !p->out->body.failed || fail_memory(p);
}

const unsigned char* record_end(const template_key& key)
{
    uint8_t code = reg_type_code(key.type_byte);
    if (code != TYPE_STRING) {
        return key.values + size_t{key.count} * NUMERIC_ELEMENT_SIZE;
    }
    const unsigned char* at = key.values;
    for (size_t e = 0; e < key.count; ++e) {
        at += element_bytes(code, at);
    }
    return at;
}

void report(block_state* b, const pack_change& change)
{
    const pack_observer& observer = b->p->observer;
    if (observer.on_change != nullptr) {
        observer.on_change(observer.context, change);
    }
}

byte_view section_shown(const block_state* b)
{
    return b->s != NO_ITEM ? shown_name(b->p->sections[b->s]) : b->block->name;
}

// How many lines of the template's text unit `u` of the loaded section
// takes: one, and one more for each newline its name or value shows.
size_t unit_lines(block_state* b, uint32_t u)
{
    auto newlines = [](const unsigned char* bytes, size_t length) {
        return count_newlines(reinterpret_cast<const char*>(bytes), length);
    };
    const text_unit& unit = b->units->units[u];
    if (unit.key == SECTION_LINE) {
        const template_section& section = b->p->sections[b->s];
        return 1 + newlines(section.name, section.shown);
    }
    const template_key& key = key_of(b, unit.key);
    change_log& log = *b->log;
    if (log.lines_key != unit.key) {
        log.lines_key = unit.key;
        log.name_lines = newlines(key.name, key.shown);
    }
    size_t lines = 1 + log.name_lines;
    if (reg_type_code(key.type_byte) == TYPE_STRING) {
        uint16_t length = reg_load_u16(unit.value);
        lines += newlines(unit.value + 2, visible_length(unit.value + 2, length));
    }
    return lines;
}

// The line of unit `u` of the loaded section in the template's text,
// counted on from the unit the last change named: changes come mostly in
// order, so a dry run never holds the section's text to count its lines.
size_t template_line_of(block_state* b, uint32_t u)
{
    change_log& log = *b->log;
    if (log.lines_section != b->s || u < log.lines_unit) {
        log.lines_section = b->s;
        log.lines_key = NO_ITEM;
        log.lines_unit = 0;
        log.lines_line = b->p->section_line[b->s];
    }
    for (; log.lines_unit < u; ++log.lines_unit) {
        log.lines_line += unit_lines(b, log.lines_unit);
    }
    return log.lines_line;
}

// A change record for one entry (or, with `entry` nullptr, one removed
// unit).
void report_element(block_state* b, const block_entry* entry, uint32_t unit, byte_view key)
{
    if (b->p->observer.on_change == nullptr) {
        return;
    }
    pack_state* p = b->p;
    byte_view section = section_shown(b);
    pack_change change{0,       0, section.data, section.length, key.data, key.length, nullptr, 0,
                       nullptr, 0};
    char room[NUMBER_TEXT_ROOM];
    if (unit != NO_ITEM) {
        const text_unit& u = b->units->units[unit];
        const template_key& k = key_of(b, u.key);
        value_shown old = element_text(reg_type_code(k.type_byte), u.value, room);
        change.old_text = old.data;
        change.old_size = old.size;
        change.template_line = template_line_of(b, unit);
    }
    if (entry != nullptr) {
        change.line = line_of(&b->log->text_lines, entry->line);
        change.new_text = reinterpret_cast<const unsigned char*>(p->text.data) + entry->value_begin;
        change.new_size = entry->value_end - entry->value_begin;
        if (unit == NO_ITEM || entry->kind != entry_kind::REPLACED) {
            change.template_line = 0;
        }
    }
    report(b, change);
}

bool append_entry_value(block_state* b, const block_entry& entry, uint8_t code)
{
    if (entry.kind == entry_kind::KEPT) {
        // A run of kept elements lies in one piece of the record.
        const text_unit* units = b->units->units.data() + entry.unit;
        const unsigned char* last = units[entry.units - 1].value;
        reg_append_kept(&b->p->out->body, units[0].value,
                        static_cast<size_t>(last - units[0].value) + element_bytes(code, last));
        return true;
    }
    return append_value_text(b->p, code, entry.value_begin, entry.value_end, entry.line);
}

// The elements the entries stand for.
size_t group_elements(const block_entry* first, size_t n)
{
    size_t elements = 0;
    for (size_t i = 0; i < n; ++i) {
        elements += first[i].units;
    }
    return elements;
}

// Where the line of the group's element `e` starts: a kept run's lines lie
// as they do in the template's text.
size_t element_line(const block_state* b, const block_entry* first, size_t e)
{
    for (;; ++first) {
        if (e < first->units) {
            const text_unit* units = b->units->units.data() + first->unit;
            return e == 0 ? first->line : first->line + (units[e].t_begin - units[0].t_begin);
        }
        e -= first->units;
    }
}

// Rule 9: a key all of whose elements are kept, in order, is its record.
bool is_whole_key(const block_state* b, const block_entry* first, size_t n)
{
    const template_key& key = key_of(b, first->slot);
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (first[i].kind != entry_kind::KEPT || b->units->units[first[i].unit].element != next) {
            return false;
        }
        next += first[i].units;
    }
    return next == key.count;
}

// The end of the record of a key whose elements the entries keep, all of
// them and in order: after its last element, whose place the units give,
// so that a string key's elements are not walked again to find it.
const unsigned char* kept_record_end(const block_state* b, const template_key& key,
                                     const block_entry* first, size_t n)
{
    if (key.count == 0) {
        return record_end(key);
    }
    const block_entry& last = first[n - 1];
    const unsigned char* value = b->units->units[last.unit + last.units - 1].value;
    return value + element_bytes(reg_type_code(key.type_byte), value);
}

bool copy_whole_key(block_state* b, reg_section_writer* writer, const template_key& key,
                    const block_entry* first, size_t n)
{
    pack_state* p = b->p;
    if (!room_for_key(b, first->line)) {
        return false;
    }
    if (!p->out_keys.push_back(reg_entry{key.tag, p->out->body.size - writer->body})) {
        return fail_memory(p);
    }
    const unsigned char* begin = key.name - 3;
    reg_append_kept(&p->out->body, begin,
                    static_cast<size_t>(kept_record_end(b, key, first, n) - begin));
    return true;
}

// Rule 7: one record for consecutive entries of one slot.
bool write_key_group(block_state* b, reg_section_writer* writer, const block_entry* first, size_t n)
{
    pack_state* p = b->p;
    size_t elements = group_elements(first, n);
    if (elements > REG_MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_ELEMENTS, element_line(b, first, REG_MAX_COUNT));
    }
    uint32_t slot = first->slot;
    reg_key_writer key_writer;
    if (slot < b->key_count) {
        const template_key& key = key_of(b, slot);
        byte_view name = shown_name(key);
        for (size_t i = 0; i < n; ++i) {
            if (first[i].kind == entry_kind::REPLACED) {
                ++p->counts.values_changed;
                report_element(b, &first[i], first[i].unit, name);
            } else if (first[i].kind == entry_kind::ADDED) {
                ++p->counts.elements_added;
                report_element(b, &first[i], NO_ITEM, name);
            }
        }
        if (is_whole_key(b, first, n)) {
            return copy_whole_key(b, writer, key, first, n);
        }
        auto type_byte = static_cast<uint8_t>(key.type_byte | (elements >= 2 ? ARRAY_FLAG : 0));
        if (!begin_key_record(b, writer, key.tag, type_byte, key.name, key.name_length, first->line,
                              &key_writer)) {
            return false;
        }
        uint8_t code = reg_type_code(key.type_byte);
        for (size_t i = 0; i < n; ++i) {
            if (!append_entry_value(b, first[i], code)) {
                return false;
            }
        }
    } else {
        byte_view name = b->new_keys[slot - b->key_count];
        type_vote vote;
        for (size_t i = 0; i < n; ++i) {
            vote_type(&vote, p->text.data + first[i].value_begin,
                      first[i].value_end - first[i].value_begin);
            report_element(b, &first[i], NO_ITEM, name);
        }
        ++p->counts.keys_added;
        uint8_t code = voted_type(vote);
        auto type_byte = static_cast<uint8_t>(code | (n >= 2 ? ARRAY_FLAG : 0));
        if (!begin_key_record(b, writer, 0, type_byte, name.data,
                              static_cast<uint16_t>(name.length), first->line, &key_writer)) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!append_value_text(p, code, first[i].value_begin, first[i].value_end,
                                   first[i].line)) {
                return false;
            }
        }
    }
    reg_finish_key(&p->out->body, key_writer, elements);
    return !p->out->body.failed || fail_memory(p);
}

bool write_empty_array(block_state* b, reg_section_writer* writer, uint32_t k)
{
    const template_key& key = key_of(b, k);
    reg_key_writer key_writer;
    b->key_shown[k] = 1;
    if (!begin_key_record(b, writer, key.tag, key.type_byte, key.name, key.name_length,
                          b->block->e_begin, &key_writer)) {
        return false;
    }
    reg_finish_key(&b->p->out->body, key_writer, 0);
    return true;
}

// Rule 4: the template's elements neither kept nor replaced.
void write_removals(block_state* b)
{
    pack_state* p = b->p;
    const growable<text_unit>& units = b->units->units;
    uint32_t counted_key = NO_ITEM;
    const uint8_t* used = b->unit_used.data();
    size_t listed = units.empty() ? 0 : units.size() - 1; // the section's end is no unit
    for (uint32_t u = 0; u < listed; ++u) {
        // The units left alone are most: skip them a block at a time.
        const void* unused = std::memchr(used + u, 0, listed - u);
        if (unused == nullptr) {
            break;
        }
        u = static_cast<uint32_t>(static_cast<const uint8_t*>(unused) - used);
        if (units[u].key == SECTION_LINE) {
            continue;
        }
        const template_key& key = key_of(b, units[u].key);
        // An array stays, empty if need be: only its elements are removed.
        bool key_stays = b->key_shown[units[u].key] != 0 || reg_is_array(key.type_byte);
        if (key_stays) {
            ++p->counts.elements_removed;
        } else if (counted_key != units[u].key) {
            ++p->counts.keys_removed;
            counted_key = units[u].key;
        }
        report_element(b, nullptr, u, shown_name(key));
    }
}

// Rule 7: the records of the block's entries, with the empty arrays.
bool write_entries(block_state* b, reg_section_writer* writer)
{
    const growable<block_entry>& entries = b->entries;
    uint32_t in_place = 0; // empty template arrays before this key are written
    auto empty_arrays_before = [&](uint32_t k, bool any_count) {
        for (; in_place < k; ++in_place) {
            const template_key& key = key_of(b, in_place);
            if (b->key_shown[in_place] == 0 && reg_is_array(key.type_byte) &&
                (any_count || key.count == 0) && !write_empty_array(b, writer, in_place)) {
                return false;
            }
        }
        return true;
    };
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        while (j < entries.size() && entries[j].slot == entries[i].slot) {
            ++j;
        }
        if (entries[i].slot < b->key_count && !empty_arrays_before(entries[i].slot, false)) {
            return false;
        }
        if (!write_key_group(b, writer, entries.data() + i, j - i)) {
            return false;
        }
        i = j;
    }
    if (!empty_arrays_before(static_cast<uint32_t>(b->key_count), false)) {
        return false;
    }
    write_removals(b);
    // Arrays whose lines were all deleted go to the end.
    in_place = 0;
    return empty_arrays_before(static_cast<uint32_t>(b->key_count), true);
}

// Loads the first byte of every key record of the section at once, and
// asks for the bytes after it (RECORD_SECOND_LINE). Where
// the records lie anywhere in the template, the cache misses then overlap,
// instead of each waiting for the copy of the key before it.
void touch_records(const unsigned char* data, const template_section& section)
{
    unsigned char bytes = 0;
    const unsigned char* entry = section.key_directory;
    for (size_t k = 0; k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        uint32_t record = section.offset + reg_load_u32(entry + 2);
        bytes |= data[record];
        prefetch_at(data, size_t{record} + RECORD_SECOND_LINE);
    }
    volatile unsigned char sink = bytes; // the loads must happen
    (void)sink;
}

// Rule 9: a section left alone in full, alone in its block: its key records
// copied as they are, adjacent ones in one piece. False (with nothing
// written) when a record would lie past the last seekable position: the
// general path then names the line.
bool copy_whole_section(pack_state* p, const template_section& section, reg_section_writer* writer)
{
    reg_bytes* body = &p->out->body;
    size_t before = body->size;
    const unsigned char* run_begin = nullptr;
    const unsigned char* run_end = nullptr;
    size_t size = body->size;
    const unsigned char* entry = section.key_directory;
    const unsigned char* end = p->template_data + p->template_size;
    if (!section.canonical_records) {
        touch_records(p->template_data, section);
    }
    for (size_t k = 0; k < section.key_count; ++k, entry += DIRECTORY_ENTRY_SIZE) {
        template_key key = template_key_at(p->template_data, end, section.offset, entry);
        if (size > MAX_SEEK_POSITION ||
            !p->out_keys.push_back(reg_entry{key.tag, size - writer->body})) {
            p->out_keys.clear();
            body->size = before;
            return false;
        }
        const unsigned char* begin = key.name - 3;
        const unsigned char* finish = record_end(key);
        if (begin != run_end) {
            if (run_end != run_begin) {
                reg_append_kept(body, run_begin, static_cast<size_t>(run_end - run_begin));
            }
            run_begin = begin;
        }
        run_end = finish;
        size += static_cast<size_t>(finish - begin);
    }
    if (run_end != run_begin) {
        reg_append_kept(body, run_begin, static_cast<size_t>(run_end - run_begin));
    }
    return true;
}

bool finish_block(pack_state* p, const text_block& block, const reg_section_writer& writer,
                  uint16_t tag, size_t last_key_line)
{
    reg_finish_section(&p->out->body, writer);
    if (p->out->body.failed || !p->out_sections.push_back(reg_entry{tag, writer.body}) ||
        !p->written.push_back(section_written{block.e_begin, last_key_line})) {
        return fail_memory(p);
    }
    return true;
}

// Rule 9: a section in the writer's layout, left alone in full and alone
// in its block, is its body byte for byte (as a template in that layout is
// the file), unless a record might lie past the last seekable position
// (the record by record copy judges that).
bool is_its_body(const pack_state* p, const template_section& section)
{
    return section.canonical_records &&
           section.canonical_size <=
               MAX_SEEK_POSITION - std::min<size_t>(p->out->body.size, MAX_SEEK_POSITION);
}

// Copies such a section in one piece, no key looked at: where the template's
// bodies lie in order and the sections before it were copied so too, from
// the bytes right before its own, the copies are one piece of the template.
bool copy_body(pack_state* p, const text_block& block, const template_section& section)
{
    reg_bytes* body = &p->out->body;
    size_t start = body->size;
    reg_append_kept(body, p->template_data + section.offset, section.canonical_size,
                    p->template_in_order);
    if (body->failed || !p->out_sections.push_back(reg_entry{section.tag, start}) ||
        !p->written.push_back(section_written{block.e_begin, block.e_begin})) {
        return fail_memory(p);
    }
    return true;
}

bool write_block(block_state* b)
{
    pack_state* p = b->p;
    const text_block& block = *b->block;
    b->s = block.assigned;
    if (p->out->body.size > MAX_SEEK_POSITION) {
        return fail_at(p, pack_error::BEYOND_SEEKABLE, block.e_begin);
    }
    byte_view name = block.name;
    size_t expected_keys = 0;
    uint16_t tag = 0;
    if (b->s != NO_ITEM) {
        const template_section& section = p->sections[b->s];
        name = byte_view{section.name, section.name_length};
        expected_keys = section.key_count;
        tag = section.tag;
    } else {
        ++p->counts.sections_added;
        if (p->observer.on_change != nullptr) {
            pack_change change{line_of(&b->log->text_lines, block.e_begin),
                               0,
                               name.data,
                               name.length,
                               nullptr,
                               0,
                               nullptr,
                               0,
                               name.data,
                               name.length};
            report(b, change);
        }
    }
    bool alone = b->s != NO_ITEM && block.end_piece == block.first_piece + 1 &&
                 p->pieces[block.first_piece].whole &&
                 p->pieces[block.first_piece].section == b->s &&
                 p->pieces[block.first_piece].e_end == block.e_end;
    if (alone && is_its_body(p, p->sections[b->s])) {
        return copy_body(p, block, p->sections[b->s]);
    }
    reg_section_writer writer = reg_begin_section(
        &p->out->body, name.data, static_cast<uint16_t>(name.length), expected_keys, &p->out_keys);
    if (alone && copy_whole_section(p, p->sections[b->s], &writer)) {
        return finish_block(p, block, writer, tag, block.e_begin);
    }
    b->last_key_line = block.e_begin;
    if (!prepare_block(b) || !collect_entries(b) || !write_entries(b, &writer)) {
        return false;
    }
    return finish_block(p, block, writer, tag, b->last_key_line);
}

void report_removed_sections(pack_state* p)
{
    for (uint32_t s = 0; s < p->sections.size(); ++s) {
        if (p->sections[s].matched) {
            continue;
        }
        ++p->counts.sections_removed;
        if (p->observer.on_change != nullptr) {
            byte_view name = shown_name(p->sections[s]);
            pack_change change{0, p->section_line[s], name.data,   name.length, nullptr,
                               0, name.data,          name.length, nullptr,     0};
            p->observer.on_change(p->observer.context, change);
        }
    }
}

// A wrong line found while cutting the text into blocks is named only once
// the lines before it are packed: a value there that its key cannot take
// is the first wrong line. The block holding it ends where it starts, and
// the blocks after it are not written. The number of blocks to write.
size_t end_at_wrong_line(pack_state* p, size_t stopped_at)
{
    size_t b = p->blocks.size();
    while (b > 0 && p->blocks[b - 1].e_begin > stopped_at) {
        --b;
    }
    if (b == 0) {
        return 0;
    }
    text_block& block = p->blocks[b - 1];
    block.e_end = stopped_at;
    while (block.end_piece > block.first_piece &&
           p->pieces[block.end_piece - 1].e_begin >= stopped_at) {
        --block.end_piece;
    }
    return b;
}

} // namespace

bool merge_text(pack_state* p)
{
    section_units loaded;
    begin_input_pass(p); // the pieces found
    if (!find_pieces(p, &loaded)) {
        return false;
    }
    size_t stopped_at = 0;
    pack_failure deferred = *p->failure;
    begin_input_pass(p); // the blocks found
    if (!find_blocks(p, &deferred, &stopped_at) || !assign_sections(p)) {
        return false;
    }
    size_t to_write = p->blocks.size();
    if (deferred.error != pack_error::NONE) {
        to_write = end_at_wrong_line(p, stopped_at);
    }
    bool shared = false;
    for (const text_block& block : p->blocks) {
        shared = shared || block.assigned != NO_ITEM;
    }
    if (p->has_template && !p->sections.empty() && !shared && deferred.error == pack_error::NONE) {
        p->failure->error = pack_error::NO_SHARED_SECTION;
        p->failure->line = 0;
        return false;
    }
    if (!p->out_sections.reserve(p->blocks.size()) || !p->written.reserve(p->blocks.size())) {
        return fail_memory(p);
    }
    // Room for what the file will hold: each section taken at its canonical
    // size (a body that directory entries share counts once for each), and
    // the text for what is new. Room never written is never touched, while
    // growing the body past it would copy it whole.
    size_t room = p->text.size / 4;
    for (const text_block& block : p->blocks) {
        if (block.assigned != NO_ITEM) {
            room += p->sections[block.assigned].canonical_size;
        }
    }
    // No record begins past the last seekable position: what lies beyond is
    // refused, not reserved.
    constexpr size_t SLACK = size_t{1} << 20;
    reg_room(&p->out->body, std::min<size_t>(room, size_t{MAX_SEEK_POSITION} + SLACK));
    if (p->out->body.failed) {
        return fail_memory(p);
    }
    begin_input_pass(p); // the blocks written
    change_log log;
    log.text_lines = line_counter{p->text.data, p->text.size, 0, 1};
    block_state b{};
    b.p = p;
    b.log = &log;
    b.units = &loaded;
    for (size_t i = 0; i < to_write; ++i) {
        const text_block& block = p->blocks[i];
        b.block = &block;
        if (!write_block(&b)) {
            return false;
        }
        report_progress(p, block.e_end);
        if (block.assigned != NO_ITEM) {
            report_template_progress(p, p->sections[block.assigned].offset);
        }
    }
    if (deferred.error != pack_error::NONE) {
        *p->failure = deferred;
        return false;
    }
    report_removed_sections(p);
    return true;
}
