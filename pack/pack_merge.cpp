#include "pack/pack_merge.h"

#include "ini/number_text.h"
#include "pack/pack_values.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t MAX_COUNT = 0xFFFF; // sections, keys, elements: 16-bit fields

// The first unit of `units` (sorted by start, ending in the section's end)
// that starts at or after `t`.
size_t first_unit_from(const growable<text_unit>& units, size_t t)
{
    const text_unit* found =
        std::lower_bound(units.begin(), units.end(), t,
                         [](const text_unit& u, size_t at) { return u.t_begin < at; });
    return static_cast<size_t>(found - units.begin());
}

// ------------------------------------------------------------ rule 2

// The units of one template section, listed when first needed.
struct section_units {
    uint32_t section = NO_ITEM;
    growable<template_key> keys;
    growable<text_unit> units; // ends with the section's end
    text_bytes text;           // the section's text
};

bool load_units(pack_state* p, uint32_t s, section_units* loaded)
{
    if (loaded->section == s) {
        return true;
    }
    loaded->section = NO_ITEM;
    if (!list_section_units(p->template_data, p->template_size, p->sections[s], p->text.crlf,
                            p->section_begin[s], &loaded->keys, &loaded->units, &loaded->text)) {
        return fail_memory(p);
    }
    loaded->section = s;
    return true;
}

// Cuts the aligned runs into pieces of units left alone: whole sections at
// once where a run holds one, unit by unit elsewhere. A unit that a run
// holds only in part is left out, so its lines are read as ordinary lines.
bool find_pieces(pack_state* p, section_units* loaded)
{
    size_t s = 0;
    for (const aligned_run& run : p->runs) {
        auto e_of = [&](size_t t) { return std::min(t - run.t_begin + run.e_begin, run.e_end); };
        size_t t = run.t_begin;
        while (t < run.t_end) {
            while (p->section_begin[s + 1] <= t) {
                ++s;
            }
            size_t s_begin = p->section_begin[s];
            size_t s_end = p->section_begin[s + 1];
            if (t == s_begin && s_end <= run.t_end) {
                if (!p->pieces.push_back(text_piece{static_cast<uint32_t>(s), 0, 0, true, t, s_end,
                                                    e_of(t), e_of(s_end)})) {
                    return fail_memory(p);
                }
                t = s_end;
                continue;
            }
            if (!load_units(p, static_cast<uint32_t>(s), loaded)) {
                return false;
            }
            const growable<text_unit>& units = loaded->units;
            size_t limit = std::min(run.t_end, s_end);
            size_t u = first_unit_from(units, t);
            size_t v = u;
            while (v + 1 < units.size() && units[v + 1].t_begin <= limit) {
                ++v;
            }
            if (v > u) {
                size_t t_first = units[u].t_begin;
                size_t t_last = units[v].t_begin;
                if (!p->pieces.push_back(text_piece{static_cast<uint32_t>(s),
                                                    static_cast<uint32_t>(u),
                                                    static_cast<uint32_t>(v), false, t_first,
                                                    t_last, e_of(t_first), e_of(t_last)})) {
                    return fail_memory(p);
                }
            }
            t = limit;
        }
    }
    return true;
}

// ------------------------------------------------------------ rule 3

bool add_score(pack_state* p, uint32_t block, uint32_t section, size_t units)
{
    if (!p->scores.empty() && p->scores.back().block == block &&
        p->scores.back().section == section) {
        p->scores.back().units += units;
        return true;
    }
    return p->scores.push_back(block_score{block, section, units}) || fail_memory(p);
}

bool start_block(pack_state* p, size_t pos, size_t piece, uint32_t line_section, byte_view name)
{
    if (!p->blocks.empty()) {
        p->blocks.back().e_end = pos;
    }
    if (p->blocks.size() == MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_SECTIONS, pos);
    }
    return p->blocks.push_back(
               text_block{pos, p->text.size, piece, piece, line_section, name, NO_ITEM}) ||
           fail_memory(p);
}

bool names_template_section(const pack_state* p, byte_view name)
{
    size_t first, last;
    find_named(p->sections.data(), p->section_names, name, &first, &last);
    return first != last;
}

// A section line read as an ordinary line: "[ Main ]" is refused where
// "Main" is a template section and " Main " is none.
bool check_section_name(pack_state* p, byte_view name, size_t pos)
{
    byte_view trimmed;
    if (p->has_template && has_outer_spaces(name, &trimmed) && names_template_section(p, trimmed) &&
        !names_template_section(p, name)) {
        return fail_at(p, pack_error::SPACES_IN_SECTION, pos);
    }
    if (name.length > MAX_BYTE_STRING) {
        return fail_at(p, pack_error::NAME_TOO_LONG, pos);
    }
    if (name.length != 0 && std::memchr(name.data, 0, name.length) != nullptr) {
        return fail_at(p, pack_error::ZERO_BYTE, pos);
    }
    return true;
}

// Cuts the edited text into blocks at its section lines (left alone or
// not) and counts the units each block leaves alone, per section.
bool find_blocks(pack_state* p)
{
    const equals_names no_names{nullptr, nullptr, 0};
    size_t pos = 0;
    size_t i = 0;
    const text_piece* pieces = p->pieces.data();
    while (pos < p->text.size) {
        if (i < p->pieces.size() && pieces[i].e_begin == pos) {
            const text_piece& piece = pieces[i];
            if (piece.whole || piece.first_unit == 0) {
                const template_section& section = p->sections[piece.section];
                if (!start_block(p, pos, i, piece.section, shown_name(section))) {
                    return false;
                }
            } else if (p->blocks.empty()) {
                return fail_at(p, pack_error::VALUE_BEFORE_SECTION, pos);
            }
            auto block = static_cast<uint32_t>(p->blocks.size() - 1);
            size_t units = piece.whole ? ~size_t{0} / 2 : piece.end_unit - piece.first_unit;
            if (!add_score(p, block, piece.section, units)) {
                return false;
            }
            p->blocks.back().end_piece = i + 1;
            pos = piece.e_end;
            ++i;
            continue;
        }
        plain_line line;
        if (!read_plain_line(p, pos, no_names, &line)) {
            return false;
        }
        if (line.kind == plain_kind::SECTION) {
            byte_view name{reinterpret_cast<const unsigned char*>(p->text.data) + line.name_begin,
                           line.name_end - line.name_begin};
            if (!check_section_name(p, name, pos) || !start_block(p, pos, i, NO_ITEM, name)) {
                return false;
            }
        } else if (line.kind == plain_kind::VALUE && p->blocks.empty()) {
            return fail_at(p, pack_error::VALUE_BEFORE_SECTION, pos);
        }
        pos = line.next;
    }
    return true;
}

size_t distance(size_t a, size_t b)
{
    return a > b ? a - b : b - a;
}

// Rule 3: each template section takes the block of its name that leaves
// most of it alone (nearest its old place, then first, on a tie), then the
// sections no block leaves anything of take the blocks of their name left,
// in order.
bool assign_sections(pack_state* p)
{
    growable<uint32_t> by_section;
    if (!by_section.reserve(p->scores.size())) {
        return fail_memory(p);
    }
    for (uint32_t i = 0; i < p->scores.size(); ++i) {
        by_section[by_section.count++] = i;
    }
    std::stable_sort(by_section.begin(), by_section.end(), [&](uint32_t a, uint32_t b) {
        return p->scores[a].section < p->scores[b].section;
    });
    for (size_t i = 0; i < by_section.size();) {
        uint32_t s = p->scores[by_section[i]].section;
        byte_view name = shown_name(p->sections[s]);
        uint32_t best = NO_ITEM;
        size_t best_units = 0;
        for (; i < by_section.size() && p->scores[by_section[i]].section == s; ++i) {
            const block_score& score = p->scores[by_section[i]];
            text_block& block = p->blocks[score.block];
            if (block.assigned != NO_ITEM || !same_bytes(block.name, name)) {
                continue;
            }
            bool better = best == NO_ITEM || score.units > best_units ||
                          (score.units == best_units &&
                           distance(block.e_begin, p->section_begin[s]) <
                               distance(p->blocks[best].e_begin, p->section_begin[s]));
            if (better) {
                best = score.block;
                best_units = score.units;
            }
        }
        if (best != NO_ITEM) {
            p->blocks[best].assigned = s;
            p->sections[s].matched = true;
        }
    }
    // The blocks left, by name, each name's in the text's order.
    growable<uint32_t> by_name;
    if (!by_name.reserve(p->blocks.size())) {
        return fail_memory(p);
    }
    for (uint32_t b = 0; b < p->blocks.size(); ++b) {
        if (p->blocks[b].assigned == NO_ITEM) {
            by_name[by_name.count++] = b;
        }
    }
    std::stable_sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
        return bytes_before(p->blocks[a].name, p->blocks[b].name);
    });
    growable<size_t> cursor; // per group start, the next block to take
    if (!cursor.reserve(by_name.size() + 1)) {
        return fail_memory(p);
    }
    for (size_t g = 0; g < by_name.size(); ++g) {
        cursor[g] = g;
    }
    for (uint32_t s = 0; s < p->sections.size(); ++s) {
        if (p->sections[s].matched) {
            continue;
        }
        byte_view name = shown_name(p->sections[s]);
        const uint32_t* low =
            std::lower_bound(by_name.begin(), by_name.end(), name, [&](uint32_t b, byte_view key) {
                return bytes_before(p->blocks[b].name, key);
            });
        auto group = static_cast<size_t>(low - by_name.begin());
        if (group == by_name.size()) {
            continue;
        }
        size_t& at = cursor[group];
        if (at < by_name.size() && same_bytes(p->blocks[by_name[at]].name, name)) {
            p->blocks[by_name[at]].assigned = s;
            p->sections[s].matched = true;
            ++at;
        }
    }
    return true;
}

// ------------------------------------------------------- change records

// Line numbers of positions met roughly in order, counted from the last.
struct line_counter {
    const char* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t line = 1;
};

size_t line_of(line_counter* counter, size_t pos)
{
    if (pos < counter->pos) {
        counter->pos = 0;
        counter->line = 1;
    }
    const char* at = counter->data + counter->pos;
    const char* end = counter->data + std::min(pos, counter->size);
    while (at < end) {
        const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
        if (found == nullptr) {
            break;
        }
        ++counter->line;
        at = static_cast<const char*>(found) + 1;
    }
    counter->pos = static_cast<size_t>(at - counter->data);
    return counter->line;
}

struct change_log {
    line_counter text_lines;
};

// ------------------------------------------------------- one block

enum class entry_kind : uint8_t { KEPT, REPLACED, ADDED };

struct block_entry {
    uint32_t slot; // a key of the section, or keys.size() + a new key's number
    uint32_t unit; // the unit kept or replaced, NO_ITEM for an added line
    entry_kind kind;
    size_t line; // where its line starts in the edited text
    size_t value_begin;
    size_t value_end;
};

// The deleted units of one hunk, by key name.
struct hunk_keys {
    size_t lo = 0, hi = 0; // the hunk's units: [lo, hi) of the section's list
    bool built = false;
    growable<uint32_t> keys;  // distinct keys, sorted by shown name, then position
    growable<uint32_t> next;  // beside keys: its next unit to pair
    growable<uint32_t> until; // beside keys: after its last unit in the hunk
};

struct block_state {
    pack_state* p;
    change_log* log;
    section_units* units;
    const text_block* block;
    uint32_t s; // the template section, or NO_ITEM
    size_t key_count;
    growable<uint8_t> unit_used;
    growable<uint8_t> key_shown;
    growable<uint32_t> equals_keys;
    name_index key_names;
    growable<block_entry> entries;
    growable<byte_view> new_keys;
    hunk_keys hunk;
    size_t last_key_line;
};

const template_key& key_of(const block_state* b, uint32_t k)
{
    return b->units->keys[k];
}

byte_view slot_name(const block_state* b, uint32_t slot)
{
    return slot < b->key_count ? shown_name(key_of(b, slot)) : b->new_keys[slot - b->key_count];
}

bool names_key(const block_state* b, byte_view name, uint32_t* first_key)
{
    size_t first, last;
    find_named(b->units->keys.data(), b->key_names, name, &first, &last);
    if (first_key != nullptr && first != last) {
        *first_key = b->key_names.order[first];
    }
    return first != last;
}

bool build_hunk(block_state* b)
{
    hunk_keys& h = b->hunk;
    h.built = true;
    h.keys.clear();
    h.next.clear();
    h.until.clear();
    const growable<text_unit>& units = b->units->units;
    for (size_t u = h.lo; u < h.hi; ++u) {
        if (units[u].key == SECTION_LINE || b->unit_used[u] != 0) {
            continue;
        }
        if (!h.keys.empty() && h.keys.back() == units[u].key && h.until.back() == u) {
            h.until.back() = static_cast<uint32_t>(u + 1);
            continue;
        }
        if (!h.keys.push_back(units[u].key) || !h.next.push_back(static_cast<uint32_t>(u)) ||
            !h.until.push_back(static_cast<uint32_t>(u + 1))) {
            return fail_memory(b->p);
        }
    }
    // Sorted by name: three arrays sorted through one order.
    growable<uint32_t> order;
    if (!order.reserve(h.keys.size())) {
        return fail_memory(b->p);
    }
    for (uint32_t i = 0; i < h.keys.size(); ++i) {
        order[order.count++] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        return bytes_before(shown_name(key_of(b, h.keys[x])), shown_name(key_of(b, h.keys[y])));
    });
    growable<uint32_t> keys, next, until;
    if (!keys.reserve(order.size()) || !next.reserve(order.size()) ||
        !until.reserve(order.size())) {
        return fail_memory(b->p);
    }
    for (uint32_t i : order) {
        keys[keys.count++] = h.keys[i];
        next[next.count++] = h.next[i];
        until[until.count++] = h.until[i];
    }
    h.keys = std::move(keys);
    h.next = std::move(next);
    h.until = std::move(until);
    return true;
}

// Rule 5: the next deleted element of the hunk whose key has this name, or
// NO_ITEM.
uint32_t pair_with_deleted(block_state* b, byte_view name)
{
    hunk_keys& h = b->hunk;
    const uint32_t* low =
        std::lower_bound(h.keys.begin(), h.keys.end(), name, [&](uint32_t k, byte_view key) {
            return bytes_before(shown_name(key_of(b, k)), key);
        });
    for (auto i = static_cast<size_t>(low - h.keys.begin());
         i < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[i])), name); ++i) {
        if (h.next[i] < h.until[i]) {
            return h.next[i]++;
        }
    }
    return NO_ITEM;
}

bool add_entry(block_state* b, block_entry entry)
{
    if (entry.slot < b->key_count) {
        b->key_shown[entry.slot] = 1;
    }
    if (entry.unit != NO_ITEM) {
        b->unit_used[entry.unit] = 1;
    }
    return b->entries.push_back(entry) || fail_memory(b->p);
}

// Whether a paired line's value is exactly its element's text: then the
// element keeps its bytes, as a line left alone does.
bool same_as_element(const block_state* b, const block_entry& entry)
{
    const text_unit& unit = b->units->units[entry.unit];
    char room[NUMBER_TEXT_ROOM];
    value_shown shown = element_text(type_code(key_of(b, unit.key).type_byte), unit.value, room);
    size_t length = entry.value_end - entry.value_begin;
    return length == shown.size && (length == 0 || std::memcmp(b->p->text.data + entry.value_begin,
                                                               shown.data, length) == 0);
}

// Whether the lines after `line` up to `end` are all skipped or value lines
// of `name`, so that the line's run of its name touches what follows.
bool run_reaches(block_state* b, const plain_line& line, size_t end, byte_view name, bool* reaches)
{
    const equals_names names{b->units->keys.data(), b->equals_keys.data(), b->equals_keys.size()};
    *reaches = true;
    for (size_t pos = line.next; pos < end;) {
        plain_line next;
        if (!read_plain_line(b->p, pos, names, &next)) {
            return false;
        }
        if (next.kind == plain_kind::VALUE &&
            !same_bytes(
                byte_view{reinterpret_cast<const unsigned char*>(b->p->text.data) + next.name_begin,
                          next.name_end - next.name_begin},
                name)) {
            *reaches = false;
            return true;
        }
        pos = next.next;
    }
    return true;
}

// Rules 5 and 6 for one value line read as an ordinary line. `below` is
// the key whose unit, left alone, follows the lines read now, or NO_ITEM;
// `end` is where those lines end.
bool place_line(block_state* b, const plain_line& line, uint32_t below, size_t end)
{
    pack_state* p = b->p;
    byte_view name{reinterpret_cast<const unsigned char*>(p->text.data) + line.name_begin,
                   line.name_end - line.name_begin};
    block_entry entry{NO_ITEM,    NO_ITEM,          entry_kind::ADDED,
                      line.begin, line.value_begin, line.value_end};
    if (b->s != NO_ITEM) {
        byte_view trimmed;
        if (has_outer_spaces(name, &trimmed) && names_key(b, trimmed, nullptr) &&
            !names_key(b, name, nullptr)) {
            return fail_at(p, pack_error::SPACES_AROUND_EQUALS, line.begin);
        }
        if (!b->hunk.built && !build_hunk(b)) {
            return false;
        }
        uint32_t unit = pair_with_deleted(b, name);
        if (unit != NO_ITEM) {
            entry.slot = b->units->units[unit].key;
            entry.unit = unit;
            entry.kind = same_as_element(b, entry) ? entry_kind::KEPT : entry_kind::REPLACED;
            return add_entry(b, entry);
        }
    }
    if (!b->entries.empty() && same_bytes(slot_name(b, b->entries.back().slot), name)) {
        entry.slot = b->entries.back().slot;
        return add_entry(b, entry);
    }
    if (below != NO_ITEM && same_bytes(shown_name(key_of(b, below)), name)) {
        bool reaches;
        if (!run_reaches(b, line, end, name, &reaches)) {
            return false;
        }
        if (reaches) {
            entry.slot = below;
            return add_entry(b, entry);
        }
    }
    uint32_t k;
    if (b->s != NO_ITEM && names_key(b, name, &k)) {
        // Rule 6: a template array of this name that showed no line.
        size_t first, last;
        find_named(b->units->keys.data(), b->key_names, name, &first, &last);
        for (size_t i = first; i < last; ++i) {
            uint32_t candidate = b->key_names.order[i];
            if (key_of(b, candidate).count == 0 && b->key_shown[candidate] == 0) {
                entry.slot = candidate;
                return add_entry(b, entry);
            }
        }
    }
    if (name.length > MAX_BYTE_STRING) {
        return fail_at(p, pack_error::NAME_TOO_LONG, line.begin);
    }
    if (name.length != 0 && std::memchr(name.data, 0, name.length) != nullptr) {
        return fail_at(p, pack_error::ZERO_BYTE, line.begin);
    }
    if (!b->new_keys.push_back(name)) {
        return fail_memory(p);
    }
    entry.slot = static_cast<uint32_t>(b->key_count + b->new_keys.size() - 1);
    return add_entry(b, entry);
}

// The lines of [from, to) read as ordinary lines, in the hunk whose
// template text is [t_lo, t_hi).
bool read_gap(block_state* b, size_t from, size_t to, size_t t_lo, size_t t_hi, uint32_t below)
{
    if (from >= to) {
        return true;
    }
    if (b->s != NO_ITEM) {
        const growable<text_unit>& units = b->units->units;
        b->hunk.lo = first_unit_from(units, t_lo);
        b->hunk.hi = std::min(first_unit_from(units, t_hi), units.size() - 1);
        b->hunk.built = false;
    }
    const equals_names names{b->units->keys.data(), b->equals_keys.data(), b->equals_keys.size()};
    for (size_t pos = from; pos < to;) {
        plain_line line;
        if (!read_plain_line(b->p, pos, names, &line)) {
            return false;
        }
        if (line.kind == plain_kind::VALUE && !place_line(b, line, below, to)) {
            return false;
        }
        pos = line.next;
    }
    return true;
}

bool prepare_block(block_state* b)
{
    b->entries.clear();
    b->new_keys.clear();
    b->equals_keys.clear();
    b->key_count = 0;
    if (b->s == NO_ITEM) {
        b->units->keys.clear();
        b->units->units.clear();
        b->units->section = NO_ITEM;
        b->key_names.order.clear();
        return true;
    }
    if (!load_units(b->p, b->s, b->units)) {
        return false;
    }
    const growable<template_key>& keys = b->units->keys;
    b->key_count = keys.size();
    size_t unit_count = b->units->units.size();
    if (!b->unit_used.reserve(unit_count) || !b->key_shown.reserve(keys.size()) ||
        !build_index(keys.data(), keys.size(), &b->key_names)) {
        return fail_memory(b->p);
    }
    std::memset(b->unit_used.data(), 0, unit_count);
    b->unit_used.count = unit_count;
    if (keys.size() != 0) {
        std::memset(b->key_shown.data(), 0, keys.size());
    }
    b->key_shown.count = keys.size();
    for (uint32_t k = 0; k < keys.size(); ++k) {
        if (keys[k].shown != 0 && std::memchr(keys[k].name, '=', keys[k].shown) != nullptr &&
            !b->equals_keys.push_back(k)) {
            return fail_memory(b->p);
        }
    }
    return true;
}

// The key whose unit starts piece `i`, when it is a kept piece of the block
// right where the lines being read end.
uint32_t key_below(const block_state* b, size_t i)
{
    if (b->s == NO_ITEM || i >= b->block->end_piece) {
        return NO_ITEM;
    }
    const text_piece& piece = b->p->pieces[i];
    if (piece.section != b->s || piece.whole || piece.first_unit == 0) {
        return NO_ITEM;
    }
    return b->units->units[piece.first_unit].key;
}

// Rules 2, 5 and 6: the block's lines, in order, as entries.
bool collect_entries(block_state* b)
{
    pack_state* p = b->p;
    const text_block& block = *b->block;
    const growable<text_piece>& pieces = p->pieces;
    size_t pos = block.e_begin;
    for (size_t i = block.first_piece; i < block.end_piece; ++i) {
        const text_piece& piece = pieces[i];
        size_t t_lo = i > 0 ? pieces[i - 1].t_end : 0;
        if (!read_gap(b, pos, piece.e_begin, t_lo, piece.t_begin, key_below(b, i))) {
            return false;
        }
        if (piece.section != b->s) {
            // Left alone, but of another section: read as ordinary lines.
            size_t t_hi = i + 1 < pieces.size() ? pieces[i + 1].t_begin : p->section_begin.back();
            if (!read_gap(b, piece.e_begin, piece.e_end, t_lo, t_hi, key_below(b, i + 1))) {
                return false;
            }
            pos = piece.e_end;
            continue;
        }
        size_t first = piece.whole ? 0 : piece.first_unit;
        size_t end = piece.whole ? b->units->units.size() - 1 : piece.end_unit;
        for (size_t u = first; u < end; ++u) {
            const text_unit& unit = b->units->units[u];
            if (unit.key == SECTION_LINE) {
                b->unit_used[u] = 1;
                continue;
            }
            size_t line = unit.t_begin - piece.t_begin + piece.e_begin;
            if (!add_entry(b, block_entry{unit.key, static_cast<uint32_t>(u), entry_kind::KEPT,
                                          line, 0, 0})) {
                return false;
            }
        }
        pos = piece.e_end;
    }
    size_t t_lo = block.end_piece > 0 ? pieces[block.end_piece - 1].t_end : 0;
    size_t t_hi =
        block.end_piece < pieces.size() ? pieces[block.end_piece].t_begin : p->section_begin.back();
    return read_gap(b, pos, block.e_end, t_lo, t_hi, NO_ITEM);
}

// ------------------------------------------------------- writing

bool begin_key_record(block_state* b, reg_section_writer* writer, uint16_t tag, uint8_t type_byte,
                      const unsigned char* name, uint16_t name_length, size_t line,
                      reg_key_writer* key)
{
    pack_state* p = b->p;
    if (p->out_keys.size() == MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_KEYS, line);
    }
    // Past this the record lies beyond the last seekable position whatever
    // the head's size: failing here bounds the memory a template of shared
    // bodies could make a short text fill.
    if (p->out->body.size > MAX_SEEK_POSITION) {
        return fail_at(p, pack_error::BEYOND_SEEKABLE, line);
    }
    b->last_key_line = line;
    *key = reg_begin_key(&p->out->body, writer, tag, type_byte, name, name_length);
    return !p->out->body.failed || fail_memory(p);
}

const unsigned char* record_end(const template_key& key)
{
    uint8_t code = type_code(key.type_byte);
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
        value_shown old = element_text(type_code(k.type_byte), u.value, room);
        change.old_text = old.data;
        change.old_size = old.size;
        const text_bytes& text = b->units->text;
        change.template_line =
            p->section_line[b->s] +
            count_newlines(text.bytes.data(), u.t_begin - p->section_begin[b->s]);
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
        const unsigned char* value = b->units->units[entry.unit].value;
        reg_append(&b->p->out->body, value, element_bytes(code, value));
        return true;
    }
    return append_value_text(b->p, code, entry.value_begin, entry.value_end, entry.line);
}

// Rule 9: a key all of whose elements are kept, in order, is its record.
bool is_whole_key(const block_state* b, const block_entry* first, size_t n)
{
    const template_key& key = key_of(b, first->slot);
    if (n != key.count) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (first[i].kind != entry_kind::KEPT || b->units->units[first[i].unit].element != i) {
            return false;
        }
    }
    return true;
}

bool copy_whole_key(block_state* b, reg_section_writer* writer, const template_key& key,
                    size_t line)
{
    pack_state* p = b->p;
    if (p->out_keys.size() == MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_KEYS, line);
    }
    if (p->out->body.size > MAX_SEEK_POSITION) {
        return fail_at(p, pack_error::BEYOND_SEEKABLE, line);
    }
    b->last_key_line = line;
    if (!p->out_keys.push_back(reg_entry{key.tag, p->out->body.size - writer->body})) {
        return fail_memory(p);
    }
    const unsigned char* begin = key.name - 3;
    reg_append(&p->out->body, begin, static_cast<size_t>(record_end(key) - begin));
    return true;
}

// Rule 7: one record for consecutive entries of one slot.
bool write_key_group(block_state* b, reg_section_writer* writer, const block_entry* first, size_t n)
{
    pack_state* p = b->p;
    if (n > MAX_COUNT) {
        return fail_at(p, pack_error::TOO_MANY_ELEMENTS, first[MAX_COUNT].line);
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
            return copy_whole_key(b, writer, key, first->line);
        }
        auto type_byte = static_cast<uint8_t>(key.type_byte | (n >= 2 ? ARRAY_FLAG : 0));
        if (!begin_key_record(b, writer, key.tag, type_byte, key.name, key.name_length, first->line,
                              &key_writer)) {
            return false;
        }
        uint8_t code = type_code(key.type_byte);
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
    reg_finish_key(&p->out->body, key_writer, n);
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
    for (uint32_t u = 0; u + 1 < units.size(); ++u) {
        if (units[u].key == SECTION_LINE || b->unit_used[u] != 0) {
            continue;
        }
        const template_key& key = key_of(b, units[u].key);
        // An array stays, empty if need be: only its elements are removed.
        bool key_stays = b->key_shown[units[u].key] != 0 || is_array(key.type_byte);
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
            if (b->key_shown[in_place] == 0 && is_array(key.type_byte) &&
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
                reg_append(body, run_begin, static_cast<size_t>(run_end - run_begin));
            }
            run_begin = begin;
        }
        run_end = finish;
        size += static_cast<size_t>(finish - begin);
    }
    if (run_end != run_begin) {
        reg_append(body, run_begin, static_cast<size_t>(run_end - run_begin));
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
    reg_section_writer writer = reg_begin_section(
        &p->out->body, name.data, static_cast<uint16_t>(name.length), expected_keys, &p->out_keys);
    bool alone = b->s != NO_ITEM && block.end_piece == block.first_piece + 1 &&
                 p->pieces[block.first_piece].whole &&
                 p->pieces[block.first_piece].section == b->s &&
                 p->pieces[block.first_piece].e_end == block.e_end;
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

constexpr size_t PROGRESS_STEP = size_t{1} << 20; // text between progress reports

} // namespace

bool merge_text(pack_state* p)
{
    section_units loaded;
    if (!build_index(p->sections.data(), p->sections.size(), &p->section_names)) {
        return fail_memory(p);
    }
    if (!find_pieces(p, &loaded) || !find_blocks(p) || !assign_sections(p)) {
        return false;
    }
    bool shared = false;
    for (const text_block& block : p->blocks) {
        shared = shared || block.assigned != NO_ITEM;
    }
    if (p->has_template && !p->sections.empty() && !shared) {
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
    reg_room(&p->out->body, std::min<size_t>(room, size_t{MAX_SEEK_POSITION} + 1));
    if (p->out->body.failed) {
        return fail_memory(p);
    }
    change_log log;
    log.text_lines = line_counter{p->text.data, p->text.size, 0, 1};
    block_state b{};
    b.p = p;
    b.log = &log;
    b.units = &loaded;
    size_t reported = 0;
    const pack_progress& progress = p->out->progress;
    for (const text_block& block : p->blocks) {
        b.block = &block;
        if (!write_block(&b)) {
            return false;
        }
        if (progress.text_read_up_to != nullptr && block.e_end - reported >= PROGRESS_STEP) {
            progress.text_read_up_to(progress.context, p->text_offset + block.e_end);
            reported = block.e_end;
        }
    }
    report_removed_sections(p);
    return true;
}
