#include "pack/pack_unchanged.h"

#include "convert/driver.h"
#include "ini/out_buffer.h"
#include "pack/pack_search.h"

#include <algorithm>
#include <cstring>

namespace {

struct section_writer_scratch {
    text_bytes text;
    growable<template_key> keys;
    align_scratch align;
    growable<aligned_run> runs;
    growable<char> compare_room; // for match_section_at
};

// The text of section s in `scratch`.
bool write_one(pack_state* p, size_t s, section_writer_scratch* scratch)
{
    scratch->text.bytes.clear();
    return write_section_text(p->template_data, p->template_size, p->sections[s], p->text.crlf,
                              &scratch->text, &scratch->keys);
}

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
        if (after == NO_MATCH || after > e_end) {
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
                                  before, &held->keys, &p->lengths)) {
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

// How many lines of section s's text the edited text's [from, to) leaves
// alone, aligned with it alone.
bool lines_left_alone(pack_state* p, size_t s, size_t from, size_t to,
                      section_writer_scratch* scratch, size_t* lines)
{
    if (!write_one(p, s, scratch)) {
        return false;
    }
    line_text t{scratch->text.bytes.data(), scratch->text.bytes.size(), p->text.crlf};
    line_text e{p->text.data + from, to - from, p->text.crlf};
    if (!align_lines(t, e, &scratch->align, &scratch->runs)) {
        return false;
    }
    *lines = 0;
    for (const aligned_run& run : scratch->runs) {
        *lines += count_newlines(t.data + run.t_begin, run.t_end - run.t_begin);
    }
    return true;
}

// Marks in `inside` each of the candidate lines [first, last) of the
// edited text's '[' lines that, with section s's text aligned with the
// text from the first of them to `to`, is matched with a line of the
// section's body rather than its section line: a line of a name or string
// holding a newline, or a key whose name starts with '[', that merely looks
// like a section line. Such a line starts no block.
bool mark_lines_inside(pack_state* p, size_t s, const growable<line_span>& e_anchors, size_t first,
                       size_t last, size_t to, section_writer_scratch* scratch,
                       growable<unsigned char>* inside)
{
    if (!write_one(p, s, scratch)) {
        return false;
    }
    size_t from = e_anchors[first].begin;
    line_text t{scratch->text.bytes.data(), scratch->text.bytes.size(), p->text.crlf};
    line_text e{p->text.data + from, to - from, p->text.crlf};
    if (!align_lines(t, e, &scratch->align, &scratch->runs)) {
        return false;
    }
    inside->clear();
    size_t r = 0;
    const growable<aligned_run>& runs = scratch->runs;
    for (size_t c = first; c < last; ++c) {
        size_t at = e_anchors[c].begin - from;
        while (r < runs.size() && runs[r].e_end <= at) {
            ++r;
        }
        bool in_body = r < runs.size() && runs[r].e_begin <= at &&
                       runs[r].t_begin + (at - runs[r].e_begin) != 0;
        if (!inside->push_back(in_body ? 1 : 0)) {
            return false;
        }
    }
    return true;
}

// Blocks of one name looked at on each side of the one the search of the
// section lines chose: a bound on the work a text of many copies can make.
constexpr size_t MAX_BLOCKS_TRIED = 8;

// Where the block starting at edited section line j ends, as template
// section s reads it: at the next line of [j + 1, last) that s's text,
// aligned from j's line to `to`, does not match with a line of its body.
bool block_end_for(pack_state* p, size_t s, const growable<line_span>& e_anchors, size_t j,
                   size_t last, size_t to, section_writer_scratch* scratch,
                   growable<unsigned char>* inside, size_t* end)
{
    if (!mark_lines_inside(p, s, e_anchors, j, last, to, scratch, inside)) {
        return false;
    }
    size_t next = j + 1;
    while (next < last && (*inside)[next - j] != 0) {
        ++next;
    }
    *end = next < last ? e_anchors[next].begin : to;
    return true;
}

// The other way round: the search kept edited section line j as template
// section line i, but where the template holds several sections of that
// name between the section lines kept before and after (a namesake
// deleted), the block is the one of them whose text it leaves most lines
// alone (on a tie, the one nearest the block's place among the section
// lines, then the first). `*i` becomes that section's line.
bool choose_namesake(pack_state* p, size_t head, size_t low, size_t* i, size_t j, size_t high,
                     size_t to, const char* t_text, const growable<line_span>& t_anchors,
                     const growable<line_span>& e_anchors, growable<unsigned char>* t_changed,
                     section_writer_scratch* scratch, growable<unsigned char>* inside)
{
    auto same_line = [&](size_t a, size_t b) {
        size_t length = t_anchors[a].end - t_anchors[a].begin;
        return length == t_anchors[b].end - t_anchors[b].begin &&
               std::memcmp(t_text + t_anchors[a].begin, t_text + t_anchors[b].begin, length) == 0;
    };
    auto distance = [](size_t a, size_t b) { return a > b ? a - b : b - a; };
    // Up to the next kept template section line of another name: kept
    // lines of this name close after it are the next blocks' sections,
    // which may move up as this one does, so each candidate leaves room
    // for them.
    size_t limit = std::min(t_anchors.size(), *i + MAX_BLOCKS_TRIED + 1);
    size_t t_high = *i + 1;
    size_t reserved = 0; // kept lines of this name before t_high
    while (t_high < limit && ((*t_changed)[t_high] != 0 || same_line(t_high, *i))) {
        reserved += (*t_changed)[t_high] == 0 ? 1u : 0u;
        ++t_high;
    }
    while (t_high < t_anchors.size() && (*t_changed)[t_high] != 0) {
        ++t_high;
    }
    size_t first = std::max(low, *i > MAX_BLOCKS_TRIED ? *i - MAX_BLOCKS_TRIED : 0);
    size_t last = std::min(t_high, limit);
    size_t candidates = 0;
    for (size_t c = first; c < last; ++c) {
        candidates += same_line(c, *i) ? 1u : 0u;
    }
    if (candidates < 2) {
        return true;
    }
    auto namesakes_after = [&](size_t c) {
        size_t count = 0;
        for (size_t k = c + 1; k < last; ++k) {
            count += same_line(k, *i) ? 1u : 0u;
        }
        return count;
    };
    size_t best = NO_ITEM;
    size_t best_lines = 0;
    for (size_t c = first; c < last; ++c) {
        if (!same_line(c, *i) || namesakes_after(c) < reserved) {
            continue;
        }
        size_t end = 0;
        size_t lines = 0;
        if (!block_end_for(p, head + c, e_anchors, j, high, to, scratch, inside, &end) ||
            !lines_left_alone(p, head + c, e_anchors[j].begin, end, scratch, &lines)) {
            return false;
        }
        if (best == NO_ITEM || lines > best_lines ||
            (lines == best_lines && distance(c, j) < distance(best, j))) {
            best = c;
            best_lines = lines;
        }
    }
    // This block's section, then the next namesakes for the kept lines of
    // its name after it, in order.
    for (size_t k = *i; k < last; ++k) {
        if (same_line(k, *i)) {
            (*t_changed)[k] = 1;
        }
    }
    (*t_changed)[best] = 0;
    for (size_t k = best + 1; reserved != 0 && k < last; ++k) {
        if (same_line(k, *i)) {
            (*t_changed)[k] = 0;
            --reserved;
        }
    }
    *i = best;
    return true;
}

// Rule 3 of the merge (pack_merge.h): the search of the section lines keeps
// one of the edited text's section lines of a template section's name, but
// which of several lines of that name (a pasted copy beside the section) is
// the section is decided by their blocks. Of the blocks of that name between
// the section lines kept before and after, the one that leaves most lines
// of the section's text alone, each aligned with it alone, takes its
// section line (on a tie, the one nearest the section's place among the
// section lines, then the first).
bool choose_blocks(pack_state* p, size_t head, size_t e_to, const char* t_text,
                   const growable<line_span>& t_anchors, const growable<line_span>& e_anchors,
                   growable<unsigned char>* t_changed, growable<unsigned char>* e_changed)
{
    section_writer_scratch scratch;
    growable<unsigned char> inside; // of the lines [first, last) looked at
    auto block_end = [&](size_t j) {
        return j + 1 < e_anchors.size() ? e_anchors[j + 1].begin : e_to;
    };
    auto same_line = [&](size_t a, size_t b) {
        size_t length = e_anchors[a].end - e_anchors[a].begin;
        return length == e_anchors[b].end - e_anchors[b].begin &&
               std::memcmp(p->text.data + e_anchors[a].begin, p->text.data + e_anchors[b].begin,
                           length) == 0;
    };
    auto distance = [](size_t a, size_t b) { return a > b ? a - b : b - a; };
    size_t low = 0;   // the first edited section line after the last kept one
    size_t t_low = 0; // likewise of the template's
    size_t i = 0, j = 0;
    while (i < t_anchors.size() && j < e_anchors.size()) {
        if ((*t_changed)[i] != 0) {
            ++i;
            continue;
        }
        if ((*e_changed)[j] != 0) {
            ++j;
            continue;
        }
        size_t high = j + 1; // up to the next kept edited section line
        while (high < e_anchors.size() && (*e_changed)[high] != 0) {
            ++high;
        }
        size_t stretch_end = high < e_anchors.size() ? e_anchors[high].begin : e_to;
        if (!choose_namesake(p, head, t_low, &i, j, high, stretch_end, t_text, t_anchors, e_anchors,
                             t_changed, &scratch, &inside)) {
            return false;
        }
        t_low = i + 1;
        size_t first = std::max(low, j > MAX_BLOCKS_TRIED ? j - MAX_BLOCKS_TRIED : 0);
        size_t last = std::min(high, j + MAX_BLOCKS_TRIED + 1);
        size_t candidates = 0;
        for (size_t c = first; c < last; ++c) {
            candidates += same_line(c, j) ? 1u : 0u;
        }
        size_t best = j;
        if (candidates > 1) {
            if (!mark_lines_inside(p, head + i, e_anchors, first, last, stretch_end, &scratch,
                                   &inside)) {
                return false;
            }
            // A block runs to the next line that can start one.
            auto candidate_end = [&](size_t c) {
                size_t next = c + 1;
                while (next < last && inside[next - first] != 0) {
                    ++next;
                }
                return next < last ? e_anchors[next].begin : block_end(last - 1);
            };
            size_t best_lines = 0;
            best = NO_ITEM;
            for (size_t c = first; c < last; ++c) {
                size_t lines = 0;
                if (!same_line(c, j) || inside[c - first] != 0) {
                    continue;
                }
                if (!lines_left_alone(p, head + i, e_anchors[c].begin, candidate_end(c), &scratch,
                                      &lines)) {
                    return false;
                }
                if (best == NO_ITEM || lines > best_lines ||
                    (lines == best_lines && distance(c, i) < distance(best, i))) {
                    best = c;
                    best_lines = lines;
                }
            }
            if (best == NO_ITEM) {
                best = j; // every line of the name lies in the section: the search's choice
            }
            (*e_changed)[j] = 1;
            (*e_changed)[best] = 0;
        }
        low = best + 1;
        j = high;
        ++i;
    }
    return true;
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
    for (size_t s = head; s < tail; ++s) {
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
        if (!t_anchors.push_back(line_span{begin, end, end})) {
            return false;
        }
    }
    // Every section's name was read: the stretches read the template again.
    report_template_progress(p, p->template_size);
    // The edited text's lines that start with '[': found by searching for
    // '[' itself, which few other lines hold, not line by line.
    const char* text = p->text.data;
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
        if (!e_anchors.push_back(line_span{pos, content, next})) {
            return false;
        }
        at = next;
    }
    // The section lines are found: the stretches read the text again, one
    // after another.
    report_progress(p, e_to);
    begin_input_pass(p);
    growable<unsigned char> t_changed, e_changed;
    line_text t{held.text.bytes.data(), held.text.bytes.size(), p->text.crlf};
    line_text e{text, p->text.size, p->text.crlf};
    if (!mark_changes(t, e, t_anchors, e_anchors, &held.align, &t_changed, &e_changed) ||
        !choose_blocks(p, head, e_to, held.text.bytes.data(), t_anchors, e_anchors, &t_changed,
                       &e_changed)) {
        return false;
    }
    size_t s_at = head;
    size_t e_at = e_from;
    size_t i = 0, j = 0;
    while (i < t_anchors.size() && j < e_anchors.size()) {
        if (t_changed[i] != 0) {
            ++i;
        } else if (e_changed[j] != 0) {
            ++j;
        } else {
            if (!align_segment(p, s_at, head + i, e_at, e_anchors[j].begin, t_pos, line, &held)) {
                return false;
            }
            s_at = head + i;
            e_at = e_anchors[j].begin;
            ++i;
            ++j;
        }
    }
    return align_segment(p, s_at, tail, e_at, e_to, t_pos, line, &held);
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
                   growable<text_unit>* units, text_bytes* text)
{
    const template_section& section = p->sections[s];
    lengths_at at = p->section_lengths[s];
    if (text != nullptr || at.byte == NO_LENGTHS) {
        return list_section_units(p->template_data, p->template_size, section, p->text.crlf,
                                  p->section_begin[s], keys, units, text);
    }
    return list_units_from_lengths(p->template_data, p->template_size, section, p->section_begin[s],
                                   p->lengths, at, keys, units);
}
