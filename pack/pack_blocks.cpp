#include "pack/pack_blocks.h"

#include "pack/pack_unchanged.h"
#include "pack/pack_values.h"

#include <algorithm>
#include <cstring>

// ------------------------------------------------------------ rule 2

bool load_units(pack_state* p, uint32_t s, section_units* loaded)
{
    if (loaded->section == s) {
        return true;
    }
    loaded->section = NO_ITEM;
    if (!list_units_of(p, s, &loaded->keys, &loaded->units)) {
        return fail_memory(p);
    }
    loaded->section = s;
    report_template_progress(p, p->sections[s].offset);
    return true;
}

namespace {

// Where template position `t` of a run lies in the edited text.
size_t e_of(const aligned_run& run, size_t t)
{
    return std::min(t - run.t_begin + run.e_begin, run.e_end);
}

// Puts run `n` at index `at` of the runs.
bool insert_run(pack_state* p, size_t at, aligned_run n)
{
    growable<aligned_run>& runs = p->runs;
    if (!runs.push_back(n)) {
        return fail_memory(p);
    }
    std::memmove(runs.data() + at + 1, runs.data() + at, (runs.size() - 1 - at) * sizeof n);
    runs[at] = n;
    return true;
}

} // namespace

namespace {

// How many units before or after a unit that a run holds only in part are
// tried as the one its lines are.
constexpr size_t UNITS_TRIED = 16;

// Whether `e_begin` starts the lines of unit `v` (of the loaded section,
// whose text `text` starts at `s_begin`) in the edited text.
bool shows_unit(const pack_state* p, const text_bytes& text, size_t s_begin,
                const growable<text_unit>& units, size_t v, size_t e_begin)
{
    size_t length = units[v + 1].t_begin - units[v].t_begin;
    return e_begin <= p->text.size && p->text.size - e_begin >= length &&
           std::memcmp(p->text.data + e_begin, text.bytes.data() + (units[v].t_begin - s_begin),
                       length) == 0;
}

// Places the new run `n` between runs a and b, trimming their lines that
// it covers on either side: false (nothing changed) where it would cross
// them.
bool fits_between(aligned_run* a, aligned_run n, aligned_run* b)
{
    aligned_run x = *a, y = *b;
    size_t cut = 0;
    if (x.t_end > n.t_begin) {
        cut = x.t_end - std::max(n.t_begin, x.t_begin);
    }
    if (x.e_end > n.e_begin) {
        cut = std::max(cut, x.e_end - std::max(n.e_begin, x.e_begin));
    }
    x.t_end -= cut;
    x.e_end -= cut;
    if (n.t_end > y.t_end || n.e_end > y.e_end) {
        return false;
    }
    cut = 0;
    if (y.t_begin < n.t_end) {
        cut = n.t_end - y.t_begin;
    }
    if (y.e_begin < n.e_end) {
        cut = std::max(cut, n.e_end - y.e_begin);
    }
    y.t_begin += cut;
    y.e_begin += cut;
    if (x.t_end > n.t_begin || x.e_end > n.e_begin || n.t_end > y.t_begin || n.e_end > y.e_begin) {
        return false;
    }
    *a = x;
    *b = y;
    return true;
}

// Rule 2: where run r ends, or run r + 1 starts, inside a unit of several
// lines of section s, the alignment matched only some of them; where the
// edited text there shows some nearby unit whole (that unit, or one of the
// same lines beside it), that unit is matched instead, so that a line left
// alone is not read as an ordinary line. Only then is the section's text
// written, to compare.
bool match_whole_units(pack_state* p, uint32_t s, const section_units* loaded, size_t r,
                       size_t t_from)
{
    const growable<text_unit>& units = loaded->units;
    aligned_run& a = p->runs[r];
    aligned_run& b = p->runs[r + 1];
    size_t s_begin = p->section_begin[s];
    size_t end_unit = first_unit_from(units, a.t_end);     // at or after a's end
    size_t begin_unit = first_unit_from(units, b.t_begin); // at or after b's start
    bool a_cut = end_unit < units.size() && units[end_unit].t_begin != a.t_end && end_unit > 0 &&
                 units[end_unit - 1].t_begin >= std::max(a.t_begin, t_from);
    bool b_cut = b.t_begin < p->section_begin[s + 1] && begin_unit < units.size() &&
                 units[begin_unit].t_begin != b.t_begin && units[begin_unit].t_begin <= b.t_end;
    if (!a_cut && !b_cut) {
        return true;
    }
    text_bytes text;
    growable<template_key> keys;
    growable<text_unit> listed;
    if (!list_section_units(p->template_data, p->template_size, p->sections[s], p->text.crlf,
                            s_begin, &keys, &listed, &text)) {
        return fail_memory(p);
    }
    size_t last = units.size() - 1; // the section's end
    if (a_cut) {
        // The lines of a's last unit from its start: a unit from there on.
        size_t u = end_unit - 1;
        aligned_run cut = a;
        cut.t_end = units[u].t_begin;
        cut.e_end = units[u].t_begin - a.t_begin + a.e_begin;
        for (size_t v = u; v < last && v < u + UNITS_TRIED && units[v].t_begin <= b.t_begin; ++v) {
            aligned_run n{units[v].t_begin, units[v + 1].t_begin, cut.e_end,
                          cut.e_end + (units[v + 1].t_begin - units[v].t_begin)};
            aligned_run x = cut, y = b;
            if (shows_unit(p, text, s_begin, units, v, n.e_begin) && fits_between(&x, n, &y)) {
                a = x;
                b = y;
                return insert_run(p, r + 1, n);
            }
        }
    }
    if (b_cut) {
        // The lines of b's first unit up to its end: a unit up to there.
        size_t w = begin_unit - 1;
        aligned_run cut = b;
        cut.t_begin = units[begin_unit].t_begin;
        cut.e_begin = cut.t_begin - b.t_begin + b.e_begin;
        size_t floor = std::max(a.t_begin, t_from);
        for (size_t v = w + 1; v-- > 0 && v + UNITS_TRIED > w && units[v].t_begin >= floor;) {
            size_t length = units[v + 1].t_begin - units[v].t_begin;
            if (length > cut.e_begin) {
                continue;
            }
            aligned_run n{units[v].t_begin, units[v + 1].t_begin, cut.e_begin - length,
                          cut.e_begin};
            aligned_run x = a, y = cut;
            if (shows_unit(p, text, s_begin, units, v, n.e_begin) && fits_between(&x, n, &y)) {
                a = x;
                b = y;
                return insert_run(p, r + 1, n);
            }
        }
    }
    return true;
}

// Whether unit v (an element) of the loaded section shows as several lines:
// its key's name or its string holds a line end.
bool has_several_lines(const section_units* loaded, size_t v)
{
    const text_unit& unit = loaded->units[v];
    if (unit.key == SECTION_LINE) {
        return false;
    }
    const template_key& key = loaded->keys[unit.key];
    if (key.shown != 0 && std::memchr(key.name, '\n', key.shown) != nullptr) {
        return true;
    }
    if (reg_type_code(key.type_byte) != TYPE_STRING) {
        return false;
    }
    size_t length = reg_load_u16(unit.value);
    const void* zero = std::memchr(unit.value + 2, 0, length);
    size_t shown =
        zero != nullptr
            ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (unit.value + 2))
            : length;
    return shown != 0 && std::memchr(unit.value + 2, '\n', shown) != nullptr;
}

// Where `text` starts a line of the edited text at or after `from` (which
// starts one) and before `before`, lying before `to`; else `before`.
size_t find_at_line_start(const pack_state* p, size_t from, size_t before, size_t to,
                          const char* text, size_t length)
{
    const char* data = p->text.data;
    for (size_t at = from; at < before && to - at >= length;) {
        if (std::memcmp(data + at, text, length) == 0) {
            return at;
        }
        const void* lf = std::memchr(data + at, '\n', to - at);
        if (lf == nullptr) {
            break;
        }
        at = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    }
    return before;
}

// How many runs after a gap that hold no whole unit are passed over.
constexpr size_t RUNS_PASSED = 4;

// Whether `run` lies in the section ending at `s_end` and holds no whole
// unit of its list `units`.
bool holds_no_unit(const growable<text_unit>& units, const aligned_run& run, size_t s_end)
{
    if (run.t_end > s_end) {
        return false;
    }
    size_t w = first_unit_from(units, run.t_begin);
    return w + 1 >= units.size() || units[w + 1].t_begin > run.t_end;
}

// Rule 2: a unit of several lines in the gap after run r that the edited
// text there shows whole (the search set its lines aside as a chance
// match, or matched none of them) is matched, as a run of its own, so that
// its lines are not read as ordinary lines (a line of a name or string
// holding a line end is none). The section's text is written only where
// the gap holds such a unit, and a few of them are tried.
bool match_units_in_gap(pack_state* p, uint32_t s, const section_units* loaded, size_t r)
{
    const growable<text_unit>& units = loaded->units;
    aligned_run a = p->runs[r];
    // The runs after r that hold no whole unit of the section (the search
    // matched a line of a unit with a line of another, a blank line of a
    // name, say) are no match of anything: the gap runs on over them.
    size_t k = r + 1;
    while (k < p->runs.size() && k <= r + RUNS_PASSED &&
           holds_no_unit(units, p->runs[k], p->section_begin[s + 1])) {
        ++k;
    }
    bool last = k == p->runs.size();
    size_t t_to =
        last ? p->section_begin[s + 1] : std::min(p->runs[k].t_begin, p->section_begin[s + 1]);
    size_t e_to = last ? p->text.size : p->runs[k].e_begin;
    // The unit's lines may run on into the next run where that one matched
    // them with lines of another unit (another section's, say): it gives
    // them up.
    size_t e_search = last ? e_to : p->runs[k].e_end;
    size_t u = first_unit_from(units, a.t_end);
    // A run that ends inside a unit matched only some of its lines: the
    // gap starts at that unit.
    if (u > 0 && u < units.size() && units[u].t_begin != a.t_end &&
        units[u - 1].t_begin >= a.t_begin) {
        --u;
        a.e_end -= a.t_end - units[u].t_begin;
        a.t_end = units[u].t_begin;
    }
    if (a.t_end >= t_to || a.e_end >= e_to) {
        return true;
    }
    size_t end = std::min(first_unit_from(units, t_to), u + UNITS_TRIED);
    text_bytes text;
    growable<template_key> keys;
    growable<text_unit> listed;
    size_t s_begin = p->section_begin[s];
    // Of the units tried, the one the edited text shows first is matched
    // (the first of them on a tie): the runs after it may still match the
    // others, where matching one further on would read the lines before it
    // as ordinary lines.
    // A unit starts before the next run's first line.
    size_t found = units.size();
    size_t found_at = e_to;
    for (size_t v = u; v < end && v + 1 < units.size(); ++v) {
        if (!has_several_lines(loaded, v)) {
            continue;
        }
        if (text.bytes.empty() &&
            !list_section_units(p->template_data, p->template_size, p->sections[s], p->text.crlf,
                                s_begin, &keys, &listed, &text)) {
            return fail_memory(p);
        }
        size_t length = units[v + 1].t_begin - units[v].t_begin;
        size_t at = find_at_line_start(p, a.e_end, found_at, e_search,
                                       text.bytes.data() + (units[v].t_begin - s_begin), length);
        if (at == found_at) {
            continue; // not there, or not first
        }
        found = v;
        found_at = at;
    }
    if (found == units.size()) {
        return true;
    }
    aligned_run n{units[found].t_begin, units[found + 1].t_begin, found_at,
                  found_at + (units[found + 1].t_begin - units[found].t_begin)};
    if (!last && n.e_end > e_to) {
        aligned_run& next = p->runs[k];
        size_t cut = n.e_end - e_to;
        next.t_begin += cut;
        next.e_begin += cut;
    }
    // Of the runs passed over, those not wholly after the unit on both
    // sides give way to it.
    size_t kept = r + 1;
    while (kept < k && (p->runs[kept].t_begin < n.t_end || p->runs[kept].e_begin < n.e_end)) {
        ++kept;
    }
    growable<aligned_run>& runs = p->runs;
    std::memmove(runs.data() + r + 1, runs.data() + kept, (runs.size() - kept) * sizeof n);
    runs.count -= kept - (r + 1);
    runs[r] = a;
    return insert_run(p, r + 1, n);
}

} // namespace

// Cuts the aligned runs into pieces of units left alone: whole sections at
// once where a run holds one, unit by unit elsewhere. A unit that a run
// holds only in part is left out, so its lines are read as ordinary lines.
bool find_pieces(pack_state* p, section_units* loaded)
{
    size_t s = 0;
    for (size_t r = 0; r < p->runs.size(); ++r) {
        size_t t = p->runs[r].t_begin;
        while (t < p->runs[r].t_end) {
            while (p->section_begin[s + 1] <= t) {
                ++s;
            }
            size_t s_begin = p->section_begin[s];
            size_t s_end = p->section_begin[s + 1];
            if (t == s_begin && s_end <= p->runs[r].t_end) {
                const aligned_run& run = p->runs[r];
                if (!p->pieces.push_back(text_piece{static_cast<uint32_t>(s), 0, 0, true, t, s_end,
                                                    e_of(run, t), e_of(run, s_end)})) {
                    return fail_memory(p);
                }
                t = s_end;
                continue;
            }
            if (!load_units(p, static_cast<uint32_t>(s), loaded)) {
                return false;
            }
            if (p->runs[r].t_end <= s_end && r + 1 < p->runs.size() &&
                !match_whole_units(p, static_cast<uint32_t>(s), loaded, r, t)) {
                return false;
            }
            if (p->runs[r].t_end <= s_end &&
                !match_units_in_gap(p, static_cast<uint32_t>(s), loaded, r)) {
                return false;
            }
            const aligned_run& run = p->runs[r];
            const growable<text_unit>& units = loaded->units;
            size_t limit = std::min(run.t_end, s_end);
            size_t u = first_unit_from(units, t);
            // The last unit starting at or before `limit`, found by a search
            // rather than a walk over a run that may hold a whole section.
            size_t after = first_unit_from(units, limit + 1);
            size_t v = after > u + 1 ? after - 1 : u;
            if (v > u) {
                size_t t_first = units[u].t_begin;
                size_t t_last = units[v].t_begin;
                if (!p->pieces.push_back(
                        text_piece{static_cast<uint32_t>(s), static_cast<uint32_t>(u),
                                   static_cast<uint32_t>(v), false, t_first, t_last,
                                   e_of(run, t_first), e_of(run, t_last)})) {
                    return fail_memory(p);
                }
            }
            t = std::max(limit, t);
        }
    }
    return true;
}

namespace {

// ------------------------------------------------------------ rule 3

// The score of a section left alone whole in a block: it wins over any
// other, unless units of another section lie in the same block.
constexpr size_t WHOLE = ~size_t{0} / 2;

size_t lines_between(const pack_state* p, size_t begin, size_t end)
{
    size_t lines = 0;
    const char* at = p->text.data + begin;
    const char* stop = p->text.data + end;
    while (at < stop) {
        const void* lf = std::memchr(at, '\n', static_cast<size_t>(stop - at));
        ++lines;
        at = lf != nullptr ? static_cast<const char*>(lf) + 1 : stop;
    }
    return lines;
}

// Where a block that starts with a section left alone whole (an empty one,
// say, whose line the search matched) also leaves units of another section
// alone, the whole one counts its lines, not more: which of the two the
// block is goes by what each leaves alone (a section of one name deleted
// before another of that name keeps no block that the other's body fills).
void weigh_whole_piece(pack_state* p, uint32_t block, uint32_t section)
{
    if (p->scores.empty()) {
        return;
    }
    block_score& last = p->scores.back();
    if (last.block != block || last.section == section || last.units != WHOLE) {
        return;
    }
    const text_block& b = p->blocks[block];
    const text_piece& whole = p->pieces[b.first_piece];
    last.units = 2 * lines_between(p, whole.e_begin, whole.e_end) - 1;
}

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
    report_progress(p, pos);
    if (!p->blocks.empty()) {
        p->blocks.back().e_end = pos;
    }
    if (p->blocks.size() == REG_MAX_COUNT) {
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
    if (p->has_template && has_outer_spaces(name, &trimmed)) {
        // The index is built the first time a section line with spaces asks.
        if (p->section_names.order.size() != p->sections.size() &&
            !build_index(p->sections.data(), p->sections.size(), &p->section_names)) {
            return fail_memory(p);
        }
        if (names_template_section(p, trimmed) && !names_template_section(p, name)) {
            return fail_at(p, pack_error::SPACES_IN_SECTION, pos);
        }
    }
    if (name.length > MAX_BYTE_STRING) {
        return fail_at(p, pack_error::NAME_TOO_LONG, pos);
    }
    if (name.length != 0 && std::memchr(name.data, 0, name.length) != nullptr) {
        return fail_at(p, pack_error::ZERO_BYTE, pos);
    }
    return true;
}

} // namespace

namespace {

// The first wrong line met is kept for later (merge_text names it once the
// lines before it are packed), and the cut goes on past it, so that which
// block is which section does not hang on where the text went wrong.
bool defer_line(pack_state* p, size_t pos, pack_failure* deferred, size_t* stopped_at)
{
    if (p->failure->error == pack_error::OUT_OF_MEMORY) {
        return false;
    }
    if (deferred->error == pack_error::NONE) {
        *deferred = *p->failure;
        *stopped_at = pos;
    }
    p->failure->error = pack_error::NONE;
    p->failure->line = 0;
    return true;
}

size_t next_line(const pack_state* p, size_t pos)
{
    const void* lf = std::memchr(p->text.data + pos, '\n', p->text.size - pos);
    return lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p->text.data) + 1
                         : p->text.size;
}

} // namespace

// Cuts the edited text into blocks at its section lines (left alone or
// not) and counts the units each block leaves alone, per section.
bool find_blocks(pack_state* p, pack_failure* deferred, size_t* stopped_at)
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
                // A wrong first section line is the fault to name, not the
                // kept lines of its section after it.
                return deferred->error != pack_error::NONE ||
                       fail_at(p, pack_error::VALUE_BEFORE_SECTION, pos);
            }
            auto block = static_cast<uint32_t>(p->blocks.size() - 1);
            // Elements count twice, a section line once: of two sections of
            // one name, the one whose body the block leaves alone is it,
            // rather than the one whose line alone the search matched.
            size_t units = piece.whole ? WHOLE
                                       : 2 * size_t{piece.end_unit - piece.first_unit} -
                                             (piece.first_unit == 0 ? 1 : 0);
            weigh_whole_piece(p, block, piece.section);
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
            // Such a line may be a template element's (pack_lines.cpp
            // judges it): as a value line it starts no block.
            if (p->has_template && p->failure->error == pack_error::MIXED_LINE_ENDS &&
                !p->blocks.empty() && read_cr_line(p, pos, &line)) {
                p->failure->error = pack_error::NONE;
                p->failure->line = 0;
                pos = line.next;
                continue;
            }
            if (!defer_line(p, pos, deferred, stopped_at)) {
                return false;
            }
            pos = next_line(p, pos);
            continue;
        }
        if (line.kind == plain_kind::SECTION) {
            byte_view name{reinterpret_cast<const unsigned char*>(p->text.data) + line.name_begin,
                           line.name_end - line.name_begin};
            if (!check_section_name(p, name, pos)) {
                if (!defer_line(p, pos, deferred, stopped_at)) {
                    return false;
                }
            } else if (!start_block(p, pos, i, NO_ITEM, name)) {
                return false;
            }
        } else if (line.kind == plain_kind::VALUE && p->blocks.empty()) {
            return deferred->error != pack_error::NONE ||
                   fail_at(p, pack_error::VALUE_BEFORE_SECTION, pos);
        }
        pos = line.next;
    }
    return true;
}

namespace {

size_t distance(size_t a, size_t b)
{
    return a > b ? a - b : b - a;
}

// Whether each block and each section lies in exactly one pair of
// `scores`: marks per block and per section, saturating at 2.
bool mark_lone_pairs(const pack_state* p, growable<unsigned char>* lone)
{
    size_t blocks = p->blocks.size();
    if (!lone->reserve(blocks + p->sections.size())) {
        return false;
    }
    lone->count = blocks + p->sections.size();
    std::fill(lone->begin(), lone->end(), 0);
    unsigned char* in_block = lone->data();
    unsigned char* in_section = lone->data() + blocks;
    for (const block_score& score : p->scores) {
        in_block[score.block] = static_cast<unsigned char>(std::min(in_block[score.block] + 1, 2));
        in_section[score.section] =
            static_cast<unsigned char>(std::min(in_section[score.section] + 1, 2));
    }
    return true;
}

void take_pair(pack_state* p, const block_score& score)
{
    text_block& block = p->blocks[score.block];
    template_section& section = p->sections[score.section];
    if (block.assigned == NO_ITEM && !section.matched &&
        same_bytes(block.name, shown_name(section))) {
        block.assigned = score.section;
        section.matched = true;
    }
}

} // namespace

// Rule 3: each template section takes the block of its name that leaves
// most of it alone (nearest its old place, then first, on a tie), then the
// sections no block leaves anything of take the blocks of their name left,
// in order.
bool assign_sections(pack_state* p)
{
    // Every (block, section) pair by what the block leaves alone of the
    // section, most first (nearest the section's old place, then first, on
    // a tie): each pair taken while both are free. A pair whose block and
    // section lie in no other pair is taken whatever its place in that
    // order, and takes nothing another pair could: only the rest, where a
    // block or a section is in several, are put in order (in most texts,
    // few or none).
    growable<unsigned char> lone;
    growable<uint32_t> by_units;
    if (!mark_lone_pairs(p, &lone) || !by_units.reserve(p->scores.size())) {
        return fail_memory(p);
    }
    const unsigned char* in_section = lone.data() + p->blocks.size();
    for (uint32_t i = 0; i < p->scores.size(); ++i) {
        const block_score& score = p->scores[i];
        if (lone[score.block] == 1 && in_section[score.section] == 1) {
            take_pair(p, score);
        } else {
            by_units[by_units.count++] = i;
        }
    }
    auto away = [&](const block_score& score) {
        return distance(p->blocks[score.block].e_begin, p->section_begin[score.section]);
    };
    std::stable_sort(by_units.begin(), by_units.end(), [&](uint32_t a, uint32_t b) {
        const block_score& x = p->scores[a];
        const block_score& y = p->scores[b];
        if (x.units != y.units) {
            return x.units > y.units;
        }
        return away(x) < away(y);
    });
    for (uint32_t i : by_units) {
        take_pair(p, p->scores[i]);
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
