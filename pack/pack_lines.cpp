#include "pack/pack_lines.h"
#include "pack/pack_pairing.h"

#include "ini/number_text.h"
#include "pack/pack_values.h"

#include <algorithm>
#include <cstring>

size_t line_of(line_counter* counter, size_t pos)
{
    if (pos < counter->pos) {
        counter->pos = 0;
        counter->line = 1;
    }
    size_t end = std::min(pos, counter->size);
    counter->line += count_newlines(counter->data + counter->pos, end - counter->pos);
    counter->pos = end;
    return counter->line;
}

const template_key& key_of(const block_state* b, uint32_t k)
{
    return b->units->keys[k];
}

// Formats unit u's element into its slot of the cache: apart from the
// lookup, which the pairing makes several times for every line and so
// wants inline.
[[gnu::noinline]] void cache_unit_text(block_state* b, uint32_t u, size_t slot)
{
    unit_text_cache& cache = b->shown;
    const text_unit& unit = b->units->units[u];
    cache.shown[slot] =
        element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, cache.text[slot]);
    cache.unit[slot] = u;
}

namespace {

// Sorts the hunk's keys by shown name, those of one name in their order:
// by each key's name group in the block's name index, then by place in the
// hunk, with no name compared.
bool sort_hunk_keys(block_state* b)
{
    hunk_keys& h = b->hunk;
    size_t count = h.keys.size();
    if (!h.sorted.reserve(count) || !h.spare.reserve(count)) {
        return fail_memory(b->p);
    }
    for (size_t i = 0; i < count; ++i) {
        h.sorted[i] = uint64_t{b->key_group[h.keys[i]]} << 32 | i;
    }
    h.sorted.count = count;
    std::sort(h.sorted.begin(), h.sorted.end());
    for (growable<uint32_t>* list : {&h.keys, &h.next, &h.until}) {
        for (size_t i = 0; i < count; ++i) {
            h.spare[i] = (*list)[static_cast<uint32_t>(h.sorted[i])];
        }
        h.spare.count = count;
        list->swap(h.spare);
    }
    return true;
}

bool build_hunk(block_state* b)
{
    hunk_keys& h = b->hunk;
    h.built = true;
    h.reached = 0;
    h.lines = 0;
    h.kept_unit = NO_ITEM;
    h.kept_key = NO_ITEM;
    h.last_kept = NO_ITEM;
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
    h.last_name = byte_view{nullptr, ~size_t{0}};
    return sort_hunk_keys(b);
}

// Inline, so that the entry is stored as its fields are made.
[[gnu::always_inline]] inline bool add_entry(block_state* b, const block_entry& entry)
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
bool same_as_element(block_state* b, const block_entry& entry)
{
    return same_as_unit(b, entry.unit, b->p->text.data + entry.value_begin,
                        entry.value_end - entry.value_begin);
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

// Whether unit u is the first unit of its name in the hunk that no line
// took: no element of its key, nor of another key of its name, before it
// is left (looked for in the first few keys of the name only; past those,
// it is taken as not).
bool first_of_its_name_left(const block_state* b, uint32_t u)
{
    const hunk_keys& h = b->hunk;
    uint32_t group = b->key_group[b->units->units[u].key];
    const uint32_t* low =
        std::lower_bound(h.keys.begin(), h.keys.end(), group,
                         [&](uint32_t key, uint32_t g) { return b->key_group[key] < g; });
    auto first = static_cast<size_t>(low - h.keys.begin());
    for (size_t i = first; i < h.keys.size() && b->key_group[h.keys[i]] == group; ++i) {
        if (i - first == KEYS_PASSED) {
            return false;
        }
        if (first_left(b, i) < std::min(h.until[i], u)) {
            return false;
        }
    }
    return true;
}

// Rules 5 and 6 for one value line read as an ordinary line. `below` is
// the key whose unit, left alone, follows the lines read now, or NO_ITEM;
// `end` is where those lines end.
bool place_line(block_state* b, const plain_line& line, const lines_ahead& ahead, uint32_t below,
                size_t end)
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
        ++b->hunk.lines;
        uint32_t unit = pair_with_deleted(b, name, p->text.data + line.value_begin,
                                          line.value_end - line.value_begin, ahead);
        if (line.exact_only &&
            (unit == NO_ITEM || !same_as_unit(b, unit, p->text.data + line.value_begin,
                                              line.value_end - line.value_begin))) {
            return fail_at(p, pack_error::MIXED_LINE_ENDS, line.begin);
        }
        if (unit != NO_ITEM) {
            entry.slot = b->units->units[unit].key;
            entry.unit = unit;
            entry.kind = same_as_element(b, entry) ? entry_kind::KEPT : entry_kind::REPLACED;
            if (entry.kind == entry_kind::KEPT && b->hunk.reached != 0 && b->hunk.reached <= unit &&
                first_of_its_name_left(b, unit)) {
                // Kept after lines of the hunk paired with elements before
                // its own, and its name's next: a line in its place, not one
                // moved, nor a chance match of a later element of its name.
                b->hunk.kept_unit = unit;
                b->hunk.kept_key = entry.slot;
            }
            if (entry.kind == entry_kind::KEPT) {
                b->hunk.last_kept = unit;
            }
            b->hunk.reached = std::max(b->hunk.reached, unit + 1);
            return add_entry(b, entry);
        }
    }
    if (!b->entries.empty() && equal_text(slot_name(b, b->entries.back().slot), name)) {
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

// Reads the line at `pos` as the lines ahead are read: false, with the
// failure left as it was, for a line that fails.
bool read_ahead(block_state* b, size_t pos, const equals_names& names, plain_line* line)
{
    pack_failure before = *b->p->failure;
    if (read_plain_line(b->p, pos, names, line)) {
        return true;
    }
    bool mixed = b->p->failure->error == pack_error::MIXED_LINE_ENDS;
    *b->p->failure = before;
    return mixed && b->s != NO_ITEM && read_cr_line(b->p, pos, line);
}

// Whether the block after this one starts at `pos` (a block cut short at a
// wrong line ends before the next one starts).
bool next_block_at(const block_state* b, size_t pos)
{
    const growable<text_block>& blocks = b->p->blocks;
    auto next = static_cast<size_t>(b->block - blocks.data()) + 1;
    return next < blocks.size() && blocks[next].e_begin == pos;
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
    // The value lines are read a few ahead of the one placed (rule 5); a
    // line that cannot be read stops the reading ahead, and is read again,
    // to fail, once the lines before it are placed.
    plain_line window[2 * (LINES_AHEAD + 1)];
    size_t first = 0, count = 0;
    size_t pos = from;
    // A block cut short at a wrong line (merge_text names it once the lines
    // before it are packed) has lines after its last one all the same.
    plain_line after;
    bool cut = to == b->block->e_end && to < b->p->text.size && !next_block_at(b, to) &&
               !read_ahead(b, to, names, &after);
    bool stopped = false;
    for (;;) {
        while (count <= LINES_AHEAD && !stopped && pos < to) {
            if (first + count == std::size(window)) {
                std::memmove(window, window + first, count * sizeof window[0]);
                first = 0;
            }
            plain_line& line = window[first + count];
            if (!read_ahead(b, pos, names, &line)) {
                stopped = true;
                break;
            }
            count += line.kind == plain_kind::VALUE ? 1 : 0;
            pos = line.next;
        }
        if (count == 0) {
            plain_line line;
            return pos >= to || read_plain_line(b->p, pos, names, &line);
        }
        const plain_line& line = window[first];
        if (!place_line(b, line,
                        lines_ahead{window + first + 1, count - 1, pos >= to && !stopped && !cut,
                                    stopped || (pos >= to && cut), pos, to},
                        below, to)) {
            return false;
        }
        ++first;
        --count;
    }
}

} // namespace

bool shown_further(block_state* b, const lines_ahead& ahead, byte_view name, value_shown shown)
{
    const char* text = b->p->text.data;
    auto shows = [&](const plain_line& line) {
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        return line.kind == plain_kind::VALUE && line.value_end - line.value_begin == shown.size &&
               equal_text(line_name, name) &&
               equal_bytes(text + line.value_begin, shown.data, shown.size);
    };
    for (size_t i = 0; i < ahead.count; ++i) {
        if (shows(ahead.lines[i])) {
            return true;
        }
    }
    if (ahead.all || ahead.stopped) {
        return false;
    }
    const equals_names names{b->units->keys.data(), b->equals_keys.data(), b->equals_keys.size()};
    size_t pos = ahead.resume;
    for (uint32_t read = 0; read < LINES_FURTHER && pos < ahead.end;) {
        plain_line line;
        if (!read_ahead(b, pos, names, &line)) {
            return false;
        }
        if (shows(line)) {
            return true;
        }
        read += line.kind == plain_kind::VALUE ? 1 : 0;
        pos = line.next;
    }
    return false;
}

bool prepare_block(block_state* b)
{
    b->entries.clear();
    b->new_keys.clear();
    b->equals_keys.clear();
    b->key_count = 0;
    std::fill(std::begin(b->shown.unit), std::end(b->shown.unit), NO_ITEM);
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
        !build_index(keys.data(), keys.size(), &b->key_names) ||
        !b->key_group.reserve(keys.size())) {
        return fail_memory(b->p);
    }
    const uint32_t* order = b->key_names.order.data();
    uint32_t group = 0;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        if (i != 0 && !equal_text(shown_name(keys[order[i]]), shown_name(keys[order[i - 1]]))) {
            group = i;
        }
        b->key_group[order[i]] = group;
    }
    b->key_group.count = keys.size();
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

namespace {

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

// Where the block is not the section whose line, left alone, starts it
// (another of its name leaves more of itself alone in the block), the end
// of that line: it is the block's section line all the same, and a name of
// several lines is no ordinary line.
size_t after_section_line(const block_state* b)
{
    const pack_state* p = b->p;
    const text_block& block = *b->block;
    if (block.line_section == NO_ITEM || block.line_section == b->s) {
        return block.e_begin;
    }
    const template_section& section = p->sections[block.line_section];
    size_t length = size_t{3} + section.shown + (p->text.crlf ? 1 : 0); // "[name]" and its end
    if (block.e_end - block.e_begin < length || p->text.data[block.e_begin] != '[' ||
        p->text.data[block.e_begin + length - 1] != '\n') {
        return block.e_begin;
    }
    return block.e_begin + length;
}

} // namespace

// Rules 2, 5 and 6: the block's lines, in order, as entries.
bool collect_entries(block_state* b)
{
    pack_state* p = b->p;
    const text_block& block = *b->block;
    const growable<text_piece>& pieces = p->pieces;
    size_t pos = after_section_line(b);
    // The hunks are the stretches of this section's text between its pieces.
    size_t t_lo = b->s != NO_ITEM ? p->section_begin[b->s] : 0;
    size_t t_end = b->s != NO_ITEM ? p->section_begin[b->s + 1] : 0;
    for (size_t i = block.first_piece; i < block.end_piece; ++i) {
        const text_piece& piece = pieces[i];
        if (piece.section != b->s) {
            continue; // left alone, but of another section: read as ordinary lines
        }
        if (!read_gap(b, pos, piece.e_begin, t_lo, piece.t_begin, key_below(b, i))) {
            return false;
        }
        t_lo = piece.t_end;
        size_t first = piece.whole ? 0 : piece.first_unit;
        size_t end = piece.whole ? b->units->units.size() - 1 : piece.end_unit;
        // The piece's units, all kept: one entry for each key's run of
        // them, in one reserved stretch (a key's elements are consecutive
        // units).
        growable<block_entry>& entries = b->entries;
        if (!entries.reserve(entries.size() + (end - first))) {
            return fail_memory(p);
        }
        if (end > first) {
            std::memset(b->unit_used.data() + first, 1, end - first);
        }
        const text_unit* units = b->units->units.data();
        for (size_t u = first; u < end;) {
            const text_unit& unit = units[u];
            if (unit.key == SECTION_LINE) {
                ++u;
                continue;
            }
            b->key_shown[unit.key] = 1;
            size_t run = std::min(end - u, size_t{key_of(b, unit.key).count} - unit.element);
            size_t line = unit.t_begin - piece.t_begin + piece.e_begin;
            entries[entries.count++] =
                block_entry{unit.key, static_cast<uint32_t>(u),  entry_kind::KEPT, line, 0,
                            0,        static_cast<uint32_t>(run)};
            u += run;
        }
        pos = piece.e_end;
    }
    return read_gap(b, pos, block.e_end, t_lo, t_end, NO_ITEM);
}
