#include "pack/pack_unchanged.h"

#include "convert/driver.h"
#include "ini/out_buffer.h"
#include "pack/pack_search.h"
#include "pack/pack_section_lines.h"

#include <algorithm>
#include <array>
#include <cstring>

bool write_one(pack_state* p, size_t s, section_writer_scratch* scratch)
{
    scratch->text.bytes.clear();
    return write_section_text(p->template_data, p->template_size, p->sections[s], p->text.crlf,
                              &scratch->text, &scratch->keys);
}

namespace {

bool same_at(const pack_state* p, size_t pos, const text_bytes& text)
{
    size_t length = text.bytes.size();
    return length <= p->text.size - pos &&
           std::memcmp(p->text.data + pos, text.bytes.data(), length) == 0;
}

bool is_line_start(const pack_state* p, size_t pos, size_t floor)
{
    return pos == floor || p->text.data[pos - 1] == '\n';
}

// Whether the edited text ends in a line end of its kind: only then can a
// section's text, which ends in one, be its tail.
bool ends_plainly(const ini_text& text)
{
    if (text.size == 0) {
        return true;
    }
    if (text.data[text.size - 1] != '\n') {
        return false;
    }
    return !text.crlf || (text.size >= 2 && text.data[text.size - 2] == '\r');
}

bool add_run(pack_state* p, aligned_run run)
{
    if (run.t_begin == run.t_end) {
        return true;
    }
    growable<aligned_run>& runs = p->runs;
    if (!runs.empty() && runs.back().t_end == run.t_begin && runs.back().e_end == run.e_begin) {
        runs.back().t_end = run.t_end;
        runs.back().e_end = run.e_end;
        return true;
    }
    return runs.push_back(run);
}

// The edited text compared, as an out_sink, with the converter's text
// handed to it: from `at` on, each byte the same, and in CR LF text each
// newline written as CR LF, as the converter's text mode writes it.
struct text_compare {
    const ini_text* text;
    size_t at;
};

constexpr int TEXT_DIFFERS = 1; // the sink's "error": the texts differ

int compare_with_text(void* context, const char* bytes, size_t length)
{
    auto* compare = static_cast<text_compare*>(context);
    const ini_text& text = *compare->text;
    if (!text.crlf) {
        if (length > text.size - compare->at ||
            std::memcmp(text.data + compare->at, bytes, length) != 0) {
            return TEXT_DIFFERS;
        }
        compare->at += length;
        return 0;
    }
    const char* end = bytes + length;
    while (bytes != end) {
        const void* newline = std::memchr(bytes, '\n', static_cast<size_t>(end - bytes));
        size_t run = newline ? static_cast<size_t>(static_cast<const char*>(newline) - bytes)
                             : static_cast<size_t>(end - bytes);
        size_t with_end = run + (newline ? 2 : 0);
        const char* at = text.data + compare->at;
        if (with_end > text.size - compare->at || std::memcmp(at, bytes, run) != 0 ||
            (newline && (at[run] != '\r' || at[run + 1] != '\n'))) {
            return TEXT_DIFFERS;
        }
        compare->at += with_end;
        bytes += run + (newline ? 1 : 0);
    }
    return 0;
}

// The converter's buffer for the compare: it holds the longest line, and
// stays in the cache.
constexpr size_t COMPARE_ROOM = size_t{256} << 10;
static_assert(COMPARE_ROOM >= MAX_LINE_LENGTH);

// The end of section s's text, when the edited text holds exactly that at
// `pos`; NO_MATCH otherwise, or when `room` cannot be had. The converter
// itself writes the section's text, a buffer at a time, into a sink that
// compares it in place: the fast path of unchanged text costs the
// conversion and a compare, and a difference stops it within a buffer.
size_t match_section_at(const pack_state* p, size_t s, size_t pos, growable<char>* room)
{
    if (pos >= p->text.size || p->text.data[pos] != '[') {
        return NO_MATCH;
    }
    if (room->capacity < COMPARE_ROOM && !room->reserve(COMPARE_ROOM)) {
        return NO_MATCH;
    }
    text_compare compare{&p->text, pos};
    out_buffer out =
        out_buffer_over(room->data(), room->capacity, out_sink{compare_with_text, &compare});
    bool same = convert_section(p->template_data, p->template_size, p->sections[s].offset, &out) &&
                out_flush(&out);
    return same ? compare.at : NO_MATCH;
}

// Whether the edited text's block goes on at `pos` (before `end`) with a
// line that is neither a section line nor skipped: then a section whose
// text ends there is not the block, only its start (an empty section of a
// name another section shares, say), and the search of the section lines
// decides which section the block is.
bool block_goes_on(const pack_state* p, size_t pos, size_t end)
{
    const char* text = p->text.data;
    while (pos < end && text[pos] != '[') {
        const void* lf = std::memchr(text + pos, '\n', end - pos);
        size_t line_end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) : end;
        size_t content = line_end;
        if (p->text.crlf && content > pos && text[content - 1] == '\r') {
            --content;
        }
        bool skipped = content == pos || ((text[pos] == ';' || text[pos] == '#') &&
                                          std::memchr(text + pos, '=', content - pos) == nullptr);
        if (!skipped) {
            return true;
        }
        pos = lf ? line_end + 1 : end;
    }
    return false;
}

// Takes the sections from `*first` on that the edited text holds exactly
// from `*e_pos` on, up to `last` and within the text before `e_end`, as one
// run. At the head (`at_head`) the text passed is never read again, and the
// progress is told so; the template's sections compared are told in any
// case (where they lie in order, they are read again only to be copied).
bool take_unchanged(pack_state* p, size_t* first, size_t last, size_t* e_pos, size_t e_end,
                    size_t* t_pos, size_t* line, bool at_head, growable<char>* room)
{
    size_t begin_t = *t_pos;
    size_t begin_e = *e_pos;
    bool lines = p->observer.on_change != nullptr;
    for (; *first < last; ++*first) {
        size_t after = match_section_at(p, *first, *e_pos, room);
        if (after == NO_MATCH || after > e_end || block_goes_on(p, after, e_end)) {
            break;
        }
        p->section_begin[*first] = *t_pos;
        if (lines) {
            p->section_line[*first] = *line;
            *line += count_newlines(p->text.data + *e_pos, after - *e_pos);
        }
        *t_pos += after - *e_pos;
        *e_pos = after;
        if (at_head) {
            report_progress(p, after);
        }
        report_template_progress(p, p->sections[*first].offset);
    }
    return add_run(p, aligned_run{begin_t, *t_pos, begin_e, *e_pos});
}

// How many bytes section text `length` bytes long, just written at the
// end of `held`, and the edited text at `e_from` begin with alike, within
// the stretch: `length` when the section is exactly the text there. Where
// it differs, the alignment takes the count and does not compare again.
size_t held_same_bytes(const pack_state* p, const text_bytes& held, size_t length, size_t e_from,
                       size_t e_to)
{
    const char* b = held.bytes.data() + (held.bytes.size() - length);
    return same_prefix(p->text.data + e_from, b, std::min(length, e_to - e_from), 4096);
}

// Notes the keys of a section whose lengths were just noted (both writers
// load them), where it holds many elements a key: then they take far less
// room than its lengths, and listing its units spares the pages of records
// spread far apart. A section of a few elements a key is listed by loading
// them again, as its records lie close together.
bool note_keys(pack_state* p, const growable<template_key>& keys, lengths_at* at)
{
    constexpr size_t ELEMENTS_A_KEY = 64;
    size_t elements = 0;
    for (const template_key& key : keys) {
        elements += key.count;
    }
    if (elements < ELEMENTS_A_KEY * keys.size()) {
        return true;
    }
    at->first_key = p->noted_keys.size();
    for (const template_key& key : keys) {
        if (!p->noted_keys.push_back(key)) {
            return false;
        }
    }
    return true;
}

// Sections [first, last) written into `held`, each one's start and line
// noted from `*t_pos` and `*line` on; the edited text's [e_from, e_to)
// aligned with them, as runs of the whole texts. Sections unchanged at the
// stretch's start are taken as they are, but never past its end (the text
// after it is the tail's, or the next stretch's): each is written and
// compared, so that a changed one is written once, not compared first.
bool align_segment(pack_state* p, size_t first, size_t last, size_t e_from, size_t e_to,
                   size_t* t_pos, size_t* line, section_writer_scratch* held)
{
    held->text.bytes.clear();
    bool lines = p->observer.on_change != nullptr;
    bool taking = true;    // every section so far unchanged
    size_t same_bytes = 0; // of the first section that differs and the text there
    aligned_run taken{*t_pos, *t_pos, e_from, e_from};
    for (size_t s = first; s < last; ++s) {
        size_t before = held->text.bytes.size();
        p->section_begin[s] = *t_pos + before;
        // The lengths of LF text are noted once it differs; CR LF text's
        // only as it is written.
        lengths_at at{p->lengths.bytes.size(), p->lengths.long_ones.size()};
        if (!write_section_text(p->template_data, p->template_size, p->sections[s], p->text.crlf,
                                &held->text, &held->keys, p->text.crlf ? &p->lengths : nullptr)) {
            return false;
        }
        size_t length = held->text.bytes.size() - before;
        if (lines) {
            p->section_line[s] = *line;
            *line += count_newlines(held->text.bytes.data() + before, length);
        }
        size_t same = taking ? held_same_bytes(p, held->text, length, e_from, e_to) : 0;
        if (taking && same == length) {
            // Left alone whole: a piece whose units are never listed.
            *t_pos += length;
            e_from += length;
            taken.t_end = *t_pos;
            taken.e_end = e_from;
            held->text.bytes.clear();
            p->lengths.bytes.count = at.byte;
            p->lengths.long_ones.count = at.long_one;
            report_template_progress(p, p->sections[s].offset);
            continue;
        }
        if (taking) {
            same_bytes = same; // the held text starts with this section
        }
        taking = false;
        if (!p->text.crlf &&
            !note_written_lengths(p->template_data, p->template_size, p->sections[s], held->text,
                                  before, &held->keys, &p->lengths, &at.strings_whole)) {
            return false;
        }
        if (!note_keys(p, held->keys, &at)) {
            return false;
        }
        p->section_lengths[s] = at;
    }
    if (!add_run(p, taken)) {
        return false;
    }
    growable<aligned_run>& runs = held->runs;
    line_text t{held->text.bytes.data(), held->text.bytes.size(), p->text.crlf};
    line_text e{p->text.data + e_from, e_to - e_from, p->text.crlf};
    if (!align_lines(t, e, &held->align, &runs, same_bytes)) {
        return false;
    }
    for (const aligned_run& run : runs) {
        if (!add_run(p, aligned_run{run.t_begin + *t_pos, run.t_end + *t_pos, run.e_begin + e_from,
                                    run.e_end + e_from})) {
            return false;
        }
    }
    // The stretch is aligned: its lines are read again only where edited.
    report_progress(p, e_to);
    if (last != 0) {
        report_template_progress(p, p->sections[last - 1].offset);
    }
    *t_pos += held->text.bytes.size();
    return true;
}

// The first section of (s, last) with the shown name of section s, or
// `last`. Such a namesake, between the section s a block is and the next
// section kept, is deleted: its lines are no part of s's block, which is
// aligned with s's text alone, so that its units are not matched in part
// with lines of a namesake alike.
size_t first_namesake_after(const pack_state* p, size_t s, size_t last)
{
    byte_view name = shown_name(p->sections[s]);
    for (size_t k = s + 1; k < last; ++k) {
        if (same_bytes(shown_name(p->sections[k]), name)) {
            return k;
        }
    }
    return last;
}

// The middle, sections [head, tail) against [e_from, e_to): the section
// lines, and the edited text's lines that start with '[', are aligned
// first; the sections between each pair of them kept are then written and
// aligned one stretch at a time, so that neither the template's text nor
// the search's tables are ever held for more than a stretch.
bool align_middle(pack_state* p, size_t head, size_t tail, size_t e_from, size_t e_to,
                  size_t* t_pos, size_t* line)
{
    section_writer_scratch held;
    growable<line_span> t_anchors, e_anchors;
    growable<uint64_t> name_hashes; // of t's lines, then e's, hashed while in the cache
    // The names lie one per section body, across the template: the ones a
    // few sections ahead are asked for while this one is copied.
    constexpr size_t NAMES_AHEAD = 8;
    for (size_t s = head; s < tail; ++s) {
        if (s + NAMES_AHEAD < tail) {
            __builtin_prefetch(p->sections[s + NAMES_AHEAD].name);
        }
        const template_section& section = p->sections[s];
        size_t begin = held.text.bytes.size();
        // The section line's first line: "[" and the name up to a newline.
        const void* newline =
            section.shown != 0 ? std::memchr(section.name, '\n', section.shown) : nullptr;
        size_t shown =
            newline ? static_cast<size_t>(static_cast<const unsigned char*>(newline) - section.name)
                    : section.shown;
        growable<char>& bytes = held.text.bytes;
        if (bytes.capacity - begin < shown + 2 &&
            !bytes.reserve(std::max(2 * bytes.capacity, begin + shown + 2))) {
            return false;
        }
        char* at = bytes.data() + begin;
        at[0] = '[';
        if (shown != 0) {
            std::memcpy(at + 1, section.name, shown);
        }
        size_t end = begin + 1 + shown;
        if (newline == nullptr) {
            at[1 + shown] = ']';
            ++end;
        }
        held.text.bytes.count = end;
        if (!t_anchors.push_back(line_span{begin, end, end}) ||
            !name_hashes.push_back(name_hash(at, end - begin))) {
            return false;
        }
    }
    // Every section's name was read: the stretches read the template again.
    // A template no larger than the text stays, so that they do not fault
    // its pages in again: what is held with the text then stays within
    // twice the text. A larger one is let go now.
    if (p->template_size > p->text.size) {
        report_template_progress(p, p->template_size);
    }
    // The edited text's lines that start with '[': found by searching for
    // '[' itself, which few other lines hold, not line by line.
    const char* text = p->text.data;
    bool lines_alike = true; // each the template's of its place, so far
    for (size_t at = e_from; at < e_to;) {
        const void* bracket = std::memchr(text + at, '[', e_to - at);
        if (bracket == nullptr) {
            break;
        }
        size_t pos = static_cast<size_t>(static_cast<const char*>(bracket) - text);
        if (pos != e_from && text[pos - 1] != '\n') {
            at = pos + 1;
            continue;
        }
        const void* lf = std::memchr(text + pos, '\n', e_to - pos);
        size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) : e_to;
        size_t next = lf ? end + 1 : e_to;
        size_t content = p->text.crlf && lf && end > pos && text[end - 1] == '\r' ? end - 1 : end;
        if (!e_anchors.push_back(line_span{pos, content, next}) ||
            !name_hashes.push_back(name_hash(text + pos, content - pos))) {
            return false;
        }
        lines_alike =
            lines_alike && same_as_template_line(t_anchors, held.text.bytes.data(), name_hashes,
                                                 e_anchors.size() - 1, text + pos, content - pos);
        at = next;
    }
    // The section lines are found: the stretches read the text again, one
    // after another, and let it go behind them. It is not let go before:
    // the pages read for the section lines are then read again as they are,
    // not faulted in again, and no more of it is held than the scan held.
    begin_input_pass(p);
    growable<unsigned char> t_changed, e_changed, exact;
    // Every line kept, the names all of their own: no line has a namesake
    // for the choice of blocks to weigh.
    bool one_for_one = false;
    line_text t{held.text.bytes.data(), held.text.bytes.size(), p->text.crlf};
    line_text e{text, p->text.size, p->text.crlf};
    if (!mark_section_lines(p, head, e_to, t, e, t_anchors, e_anchors, name_hashes, lines_alike,
                            &held.align, &t_changed, &e_changed, &exact, &one_for_one) ||
        (!one_for_one && !choose_blocks(p, head, e_to, held.text.bytes.data(), t_anchors, e_anchors,
                                        &t_changed, &e_changed, exact, name_hashes))) {
        return false;
    }
    size_t s_at = head;
    size_t e_at = e_from;
    bool s_at_kept = false; // section s_at's line is kept: the stretch is its block
    auto segment = [&](size_t last, size_t e_end) {
        size_t cut = s_at_kept ? first_namesake_after(p, s_at, last) : last;
        return align_segment(p, s_at, cut, e_at, e_end, t_pos, line, &held) &&
               (cut == last || align_segment(p, cut, last, e_end, e_end, t_pos, line, &held));
    };
    size_t i = 0, j = 0;
    while (i < t_anchors.size() && j < e_anchors.size()) {
        if (t_changed[i] != 0) {
            ++i;
        } else if (e_changed[j] != 0) {
            ++j;
        } else {
            if (!segment(head + i, e_anchors[j].begin)) {
                return false;
            }
            s_at = head + i;
            s_at_kept = true;
            e_at = e_anchors[j].begin;
            ++i;
            ++j;
        }
    }
    return segment(tail, e_to);
}

} // namespace

bool align_with_template(pack_state* p)
{
    size_t n = p->sections.size();
    bool lines = p->observer.on_change != nullptr;
    if (!p->section_begin.reserve(n + 1) || (lines && !p->section_line.reserve(n + 1))) {
        return fail_memory(p);
    }
    p->section_begin.count = n + 1;
    p->section_line.count = lines ? n + 1 : 0;
    if (!p->section_lengths.reserve(n)) {
        return fail_memory(p);
    }
    p->section_lengths.count = n;
    for (size_t s = 0; s < n; ++s) {
        p->section_lengths[s] = lengths_at{NO_LENGTHS, 0};
    }
    if (n == 0) {
        // No template text: nothing to align, every line is new.
        p->section_begin[0] = 0;
        if (lines) {
            p->section_line[0] = 1;
        }
        p->runs.clear();
        return true;
    }
    section_writer_scratch scratch;
    growable<size_t> tail_lengths;
    growable<size_t> tail_lines;
    // The head: whole sections whose text is the edited text's.
    size_t t_pos = 0;
    size_t e_pos = 0;
    size_t line = 1;
    size_t head = 0;
    p->runs.clear();
    if (!take_unchanged(p, &head, n, &e_pos, p->text.size, &t_pos, &line, true,
                        &scratch.compare_room)) {
        return fail_memory(p);
    }
    // The tail, likewise from the end, up to the head.
    size_t e_end = p->text.size;
    size_t tail = n;
    if (ends_plainly(p->text)) {
        for (; tail > head; --tail) {
            if (!write_one(p, tail - 1, &scratch)) {
                return fail_memory(p);
            }
            size_t length = scratch.text.bytes.size();
            if (length > e_end - e_pos || !same_at(p, e_end - length, scratch.text) ||
                !is_line_start(p, e_end - length, e_pos)) {
                break;
            }
            e_end -= length;
            if (!tail_lengths.push_back(length) ||
                (lines &&
                 !tail_lines.push_back(count_newlines(scratch.text.bytes.data(), length)))) {
                return fail_memory(p);
            }
        }
    }
    // The middle, aligned line by line, one stretch at a time.
    if (!align_middle(p, head, tail, e_pos, e_end, &t_pos, &line)) {
        return fail_memory(p);
    }
    size_t middle_end = t_pos;
    size_t tail_pos = middle_end;
    for (size_t s = tail; s < n; ++s) {
        size_t i = n - 1 - s; // tail_lengths runs from the last section back
        p->section_begin[s] = tail_pos;
        tail_pos += tail_lengths[i];
        if (lines) {
            p->section_line[s] = line;
            line += tail_lines[i];
        }
    }
    p->section_begin[n] = tail_pos;
    if (lines) {
        p->section_line[n] = line;
    }
    if (!add_run(p, aligned_run{middle_end, tail_pos, e_end, p->text.size})) {
        return fail_memory(p);
    }
    return true;
}

bool list_units_of(const pack_state* p, uint32_t s, growable<template_key>* keys,
                   growable<text_unit>* units)
{
    const template_section& section = p->sections[s];
    lengths_at at = p->section_lengths[s];
    if (at.byte == NO_LENGTHS) {
        return list_section_units(p->template_data, p->template_size, section, p->text.crlf,
                                  p->section_begin[s], keys, units, nullptr);
    }
    if (at.first_key == NO_KEYS) {
        return list_units_from_lengths(p->template_data, p->template_size, section,
                                       p->section_begin[s], p->lengths, at, keys, units);
    }
    if (!keys->reserve(section.key_count)) {
        return false;
    }
    keys->count = section.key_count;
    for (size_t k = 0; k < section.key_count; ++k) {
        (*keys)[k] = p->noted_keys[at.first_key + k];
    }
    return list_units_of_keys(p->section_begin[s], p->lengths, at, *keys, units);
}
