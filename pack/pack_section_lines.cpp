#include "pack/pack_section_lines.h"

#include "pack/pack_search.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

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
                     const growable<unsigned char>& exact, const uint64_t* t_hashes,
                     section_writer_scratch* scratch, growable<unsigned char>* inside)
{
    auto same_line = [&](size_t a, size_t b) {
        size_t length = t_anchors[a].end - t_anchors[a].begin;
        return t_hashes[a] == t_hashes[b] && length == t_anchors[b].end - t_anchors[b].begin &&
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
    while (t_high < limit && exact[t_high] == 0 &&
           ((*t_changed)[t_high] != 0 || same_line(t_high, *i))) {
        reserved += (*t_changed)[t_high] == 0 ? 1u : 0u;
        ++t_high;
    }
    while (t_high < t_anchors.size() && (*t_changed)[t_high] != 0) {
        ++t_high;
    }
    size_t first = std::max(low, *i > MAX_BLOCKS_TRIED ? *i - MAX_BLOCKS_TRIED : 0);
    size_t near_end = std::min(t_high, limit);
    // Past kept lines of other names too, up to a whole section's text: the
    // search of the names may have kept a deleted namesake of each of them
    // as well, and a block taken as a section further on moves them on.
    size_t last = near_end;
    while (last < limit && exact[last] == 0) {
        ++last;
    }
    // Whether the kept lines between line *i and a section line c beyond
    // near_end can each move, in order, to a deleted namesake after c and
    // before the next kept line; and, with `apply`, moves them.
    auto move_kept_past = [&](size_t c, bool apply) {
        size_t stay = c + 1;
        while (stay < t_anchors.size() && (*t_changed)[stay] != 0) {
            ++stay;
        }
        size_t at = c;
        for (size_t k = *i + 1; k < c; ++k) {
            if ((*t_changed)[k] != 0) {
                continue;
            }
            size_t q = at + 1;
            while (q < stay && ((*t_changed)[q] == 0 || !same_line(q, k))) {
                ++q;
            }
            if (q >= stay) {
                return false;
            }
            if (apply) {
                (*t_changed)[k] = 1;
                (*t_changed)[q] = 0;
            }
            at = q;
        }
        return true;
    };
    // Which lines of [first, last) read as line *i, compared once: the
    // choice below asks of each many times.
    std::array<unsigned char, 2 * MAX_BLOCKS_TRIED + 1> namesake{};
    size_t candidates = 0;
    for (size_t c = first; c < last; ++c) {
        bool far_ok = c < near_end || ((*t_changed)[c] != 0 && move_kept_past(c, false));
        namesake[c - first] = far_ok && same_line(c, *i) ? 1 : 0;
        candidates += namesake[c - first];
    }
    auto is_namesake = [&](size_t c) {
        return c >= first ? namesake[c - first] != 0 : same_line(c, *i);
    };
    if (candidates < 2) {
        return true;
    }
    auto namesakes_after = [&](size_t c) {
        size_t count = 0;
        for (size_t k = c + 1; k < near_end; ++k) {
            count += is_namesake(k) ? 1u : 0u;
        }
        return count;
    };
    size_t best = NO_ITEM;
    size_t best_lines = 0;
    for (size_t c = first; c < last; ++c) {
        if (!is_namesake(c) || (c < near_end && namesakes_after(c) < reserved)) {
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
    if (best >= near_end) {
        (*t_changed)[*i] = 1;
        (*t_changed)[best] = 0;
        move_kept_past(best, true);
        *i = best;
        return true;
    }
    // This block's section, then the next namesakes for the kept lines of
    // its name after it, in order.
    for (size_t k = *i; k < near_end; ++k) {
        if (is_namesake(k)) {
            (*t_changed)[k] = 1;
        }
    }
    (*t_changed)[best] = 0;
    for (size_t k = best + 1; reserved != 0 && k < near_end; ++k) {
        if (is_namesake(k)) {
            (*t_changed)[k] = 0;
            --reserved;
        }
    }
    *i = best;
    return true;
}

// Where the template holds some name twice, the section lines of a
// template section's name that occurs more than once on either side
// (sections of one name, a pasted copy) are "shared":
// `*any` tells whether there is one at all, and only then `*shared` marks
// them, t's then e's. The names are counted by their hashes (`hashes`, t's then
// e's, taken as the lines were found) in a table of open addressing over a
// power of two, one pass over each side.
bool find_shared_names(size_t n, size_t m, const growable<uint64_t>& hashes,
                       growable<unsigned char>* shared, bool* any)
{
    struct name_slot {
        uint32_t tag; // the hash's high half, never 0; 0: empty
        uint16_t in_t;
        uint16_t in_e; // both saturate at 2
    };
    size_t capacity = 16;
    while (capacity < 2 * n) {
        capacity *= 2;
    }
    growable<name_slot> table;
    if (!table.reserve(capacity) || !shared->reserve(n + m)) {
        return false;
    }
    std::memset(static_cast<void*>(table.data()), 0, capacity * sizeof(name_slot));
    table.count = capacity;
    auto tag_of = [](uint64_t h) { return std::max(static_cast<uint32_t>(h >> 32), uint32_t{1}); };
    // Equal hashes count as one name: a collision only makes a line shared.
    auto find = [&](uint64_t h) {
        size_t at = static_cast<size_t>(h) & (capacity - 1);
        uint32_t tag = tag_of(h);
        while (table[at].tag != 0 && table[at].tag != tag) {
            at = (at + 1) & (capacity - 1);
        }
        return at;
    };
    // Counts saturate at 2; `*any` is told as soon as one gets there.
    *any = false;
    auto add = [&](uint16_t* count) {
        *count = static_cast<uint16_t>(std::min(*count + 1, 2));
        *any = *any || *count == 2;
    };
    // The slots of the lines ahead are loaded while this one is counted.
    constexpr size_t AHEAD = 16;
    name_slot* slots = table.data();
    for (size_t k = 0; k < n + m; ++k) {
#if defined(__GNUC__)
        if (k + AHEAD < n + m) {
            __builtin_prefetch(slots + (static_cast<size_t>(hashes[k + AHEAD]) & (capacity - 1)));
        }
#endif
        if (k == n && !*any) {
            // The template holds no name twice: a pasted copy of a section
            // is left to the choice of blocks, and the names alone searched.
            return true;
        }
        size_t at = find(hashes[k]);
        if (k < n) {
            table[at].tag = tag_of(hashes[k]);
            add(&table[at].in_t);
        } else if (table[at].tag != 0) {
            add(&table[at].in_e);
        }
    }
    if (!*any) {
        return true; // every name of its own: nothing is marked
    }
    shared->count = n + m;
    for (size_t k = 0; k < n + m; ++k) {
        const name_slot& slot = table[find(hashes[k])];
        (*shared)[k] = slot.tag != 0 && (slot.in_t > 1 || slot.in_e > 1) ? 1 : 0;
    }
    return true;
}

// A block's text, known by its hash and length.
struct block_key {
    uint64_t hash = 0;
    uint64_t length = 0;
    bool operator==(const block_key&) const = default;
    bool operator<(const block_key& other) const
    {
        return hash != other.hash ? hash < other.hash : length < other.length;
    }
};

// The length of a section's text up to its first line after the section
// line that starts with '[': where the edited text's block of it ends.
size_t first_block_length(const text_bytes& text)
{
    const char* data = text.bytes.data();
    size_t size = text.bytes.size();
    for (size_t at = 0; at < size;) {
        const void* lf = std::memchr(data + at, '\n', size - at);
        if (lf == nullptr) {
            break;
        }
        at = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
        if (at < size && data[at] == '[') {
            return at;
        }
    }
    return size;
}

// Whether a section's block of text, its first `body` bytes, is its
// section line alone. Such a text tells no more than the name: any namesake
// emptied by the edit shows it too.
bool shows_only_its_name(const template_section& section, const text_bytes& text, size_t body)
{
    size_t name_lines =
        section.shown != 0
            ? count_newlines(reinterpret_cast<const char*>(section.name), section.shown)
            : 0;
    return count_newlines(text.bytes.data(), body) == name_lines + 1;
}

// For each of the shared lines `lines` (t's indices below n, then e's),
// how many shared lines of its name (by hash) on its own side come before
// it and after it.
bool count_namesakes_around(size_t n, const growable<uint32_t>& lines,
                            const growable<uint64_t>& name_hashes, growable<uint32_t>* before,
                            growable<uint32_t>* after)
{
    growable<uint32_t> order;
    if (!order.reserve(lines.size())) {
        return false;
    }
    for (uint32_t k : lines) {
        order[order.count++] = k;
    }
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        return name_hashes[x] < name_hashes[y] || (name_hashes[x] == name_hashes[y] && x < y);
    });
    auto same_group = [&](uint32_t x, uint32_t y) {
        return name_hashes[x] == name_hashes[y] && (x < n) == (y < n);
    };
    before->count = name_hashes.size();
    after->count = name_hashes.size();
    for (size_t r = 0; r < order.size(); ++r) {
        uint32_t k = order[r];
        (*before)[k] = r > 0 && same_group(order[r - 1], k) ? (*before)[order[r - 1]] + 1 : 0;
    }
    for (size_t r = order.size(); r > 0; --r) {
        uint32_t k = order[r - 1];
        bool same = r < order.size() && same_group(order[r], k);
        (*after)[k] = same ? (*after)[order[r]] + 1 : 0;
    }
    return true;
}

// Appends to `tokens` a line of the search of whole sections: a section
// line's own bytes, or, `with_body`, those followed by the hash and length
// of its block's text (a line end keeps the two kinds apart).
bool add_token(growable<char>* tokens, growable<line_span>* spans, const char* line, size_t length,
               const block_key& key)
{
    constexpr size_t TAIL = 1 + 2 * sizeof(uint64_t);
    size_t begin = tokens->size();
    size_t size = length + TAIL;
    if (tokens->capacity - begin < size &&
        !tokens->reserve(std::max(2 * tokens->capacity, begin + size))) {
        return false;
    }
    char* at = tokens->data() + begin;
    if (length != 0) {
        std::memcpy(at, line, length);
    }
    at[length] = '\n';
    std::memcpy(at + length + 1, &key.hash, sizeof key.hash);
    std::memcpy(at + length + 1 + sizeof key.hash, &key.length, sizeof key.length);
    tokens->count = begin + size;
    return spans->push_back(line_span{begin, begin + size, begin + size});
}

// Aligns the section lines in the gaps between the whole sections kept,
// by their names alone, where a gap holds a shared one: [t_from, t_to) of
// the template's with [e_from, e_to) of the edited text's.
bool align_gap_by_name(const line_text& t, const line_text& e, const growable<line_span>& t_anchors,
                       const growable<line_span>& e_anchors, size_t t_from, size_t t_to,
                       size_t e_from, size_t e_to, align_scratch* align,
                       growable<unsigned char>* t_changed, growable<unsigned char>* e_changed)
{
    growable<line_span> t_sub, e_sub;
    growable<unsigned char> t_marks, e_marks;
    if (!t_sub.reserve(t_to - t_from) || !e_sub.reserve(e_to - e_from)) {
        return false;
    }
    for (size_t i = t_from; i < t_to; ++i) {
        t_sub[t_sub.count++] = t_anchors[i];
    }
    for (size_t j = e_from; j < e_to; ++j) {
        e_sub[e_sub.count++] = e_anchors[j];
    }
    if (!mark_changes(t, e, t_sub, e_sub, align, &t_marks, &e_marks)) {
        return false;
    }
    std::memcpy(t_changed->data() + t_from, t_marks.data(), t_to - t_from);
    std::memcpy(e_changed->data() + e_from, e_marks.data(), e_to - e_from);
    return true;
}

// The search of the section lines over the anchors of both sides, with
// what is known of each: `whole[k]` where its block's text, `keys[k]`,
// tells it (t's anchors, then e's).
struct section_search {
    const line_text& t;
    const line_text& e;
    const growable<line_span>& t_anchors;
    const growable<line_span>& e_anchors;
    const growable<unsigned char>& whole;
    const growable<block_key>& keys;
    align_scratch* align;
    growable<unsigned char>* t_changed;
    growable<unsigned char>* e_changed;
    growable<unsigned char>* exact;
};

// The lines i of [t_from, t_to) and j of [e_from, e_to) kept after `*i`
// and `*j`, one pair at a time: false once either side has none.
bool next_kept(const section_search& s, size_t t_to, size_t e_to, size_t* i, size_t* j)
{
    while (*i < t_to && (*s.t_changed)[*i] != 0) {
        ++*i;
    }
    while (*j < e_to && (*s.e_changed)[*j] != 0) {
        ++*j;
    }
    return *i < t_to && *j < e_to;
}

// A gap between two section lines of names of their own kept: the lines
// known by their blocks' texts first, searched alone, and those kept so
// taken as whole sections; the gaps between them by their names.
bool align_shared_gap(const section_search& s, size_t t_from, size_t t_to, size_t e_from,
                      size_t e_to)
{
    size_t n = s.t_anchors.size();
    growable<char> t_tokens, e_tokens;
    growable<line_span> t_spans, e_spans;
    growable<size_t> t_index, e_index;
    auto add = [&](size_t k, bool in_t) {
        const line_span& line = in_t ? s.t_anchors[k] : s.e_anchors[k];
        const char* data = in_t ? s.t.data : s.e.data;
        return add_token(in_t ? &t_tokens : &e_tokens, in_t ? &t_spans : &e_spans,
                         data + line.begin, line.end - line.begin, s.keys[in_t ? k : n + k]) &&
               (in_t ? t_index.push_back(k) : e_index.push_back(k));
    };
    for (size_t i = t_from; i < t_to; ++i) {
        if (s.whole[i] != 0 && !add(i, true)) {
            return false;
        }
    }
    for (size_t j = e_from; j < e_to; ++j) {
        if (s.whole[n + j] != 0 && !add(j, false)) {
            return false;
        }
    }
    if (!t_index.empty() && !e_index.empty()) {
        growable<unsigned char> t_kept, e_kept;
        line_text t_whole{t_tokens.data(), t_tokens.size(), false};
        line_text e_whole{e_tokens.data(), e_tokens.size(), false};
        if (!mark_changes(t_whole, e_whole, t_spans, e_spans, s.align, &t_kept, &e_kept)) {
            return false;
        }
        for (size_t k = 0; k < t_index.size(); ++k) {
            (*s.t_changed)[t_index[k]] = t_kept[k];
            (*s.exact)[t_index[k]] = t_kept[k] == 0 ? 1 : 0;
        }
        for (size_t k = 0; k < e_index.size(); ++k) {
            (*s.e_changed)[e_index[k]] = e_kept[k];
        }
    }
    size_t i = t_from, j = e_from;
    size_t t_gap = t_from, e_gap = e_from;
    while (true) {
        bool more = next_kept(s, t_to, e_to, &i, &j);
        size_t t_end = more ? i : t_to;
        size_t e_end = more ? j : e_to;
        if (t_end > t_gap && e_end > e_gap &&
            !align_gap_by_name(s.t, s.e, s.t_anchors, s.e_anchors, t_gap, t_end, e_gap, e_end,
                               s.align, s.t_changed, s.e_changed)) {
            return false;
        }
        if (!more) {
            return true;
        }
        t_gap = ++i;
        e_gap = ++j;
    }
}

} // namespace

bool same_as_template_line(const growable<line_span>& t_anchors, const char* t_text,
                           const growable<uint64_t>& name_hashes, size_t j, const char* line,
                           size_t length)
{
    if (j >= t_anchors.size() || name_hashes[j] != name_hashes.back()) {
        return false;
    }
    const line_span& t_line = t_anchors[j];
    return t_line.end - t_line.begin == length &&
           (length == 0 || std::memcmp(t_text + t_line.begin, line, length) == 0);
}

namespace {

// The search's marks where it would keep every line: of two sequences
// alike, none is changed.
bool keep_every_line(size_t n, size_t m, growable<unsigned char>* t_changed,
                     growable<unsigned char>* e_changed)
{
    if (!t_changed->reserve(n) || !e_changed->reserve(m)) {
        return false;
    }
    t_changed->count = n;
    e_changed->count = m;
    std::fill(t_changed->begin(), t_changed->end(), 0);
    std::fill(e_changed->begin(), e_changed->end(), 0);
    return true;
}

} // namespace

bool mark_section_lines(pack_state* p, size_t head, size_t e_to, const line_text& t,
                        const line_text& e, const growable<line_span>& t_anchors,
                        const growable<line_span>& e_anchors, const growable<uint64_t>& name_hashes,
                        bool lines_alike, align_scratch* align, growable<unsigned char>* t_changed,
                        growable<unsigned char>* e_changed, growable<unsigned char>* exact,
                        bool* one_for_one)
{
    *one_for_one = false;
    size_t n = t_anchors.size();
    size_t m = e_anchors.size();
    growable<unsigned char> shared;
    bool any = false;
    if (!exact->reserve(n) || !find_shared_names(n, m, name_hashes, &shared, &any)) {
        return false;
    }
    exact->count = n;
    std::fill(exact->begin(), exact->end(), 0);
    if (!any) {
        if (lines_alike && n == m) {
            *one_for_one = true;
            return keep_every_line(n, m, t_changed, e_changed);
        }
        return mark_changes(t, e, t_anchors, e_anchors, align, t_changed, e_changed);
    }
    // Each shared line's block: its text's hash and length, and the lines
    // in the order of those (then t's before e's).
    growable<block_key> keys;
    growable<uint32_t> by_key;
    growable<unsigned char> whole;
    if (!keys.reserve(n + m) || !by_key.reserve(n + m) || !whole.reserve(n + m)) {
        return false;
    }
    keys.count = n + m;
    whole.count = n + m;
    std::fill(whole.begin(), whole.end(), 0);
    growable<unsigned char> bare;      // of t's lines: a section line alone
    growable<uint32_t> earlier, later; // how many lines of the name on its side lie so
    if (!bare.reserve(n) || !earlier.reserve(n + m) || !later.reserve(n + m)) {
        return false;
    }
    bare.count = n;
    std::fill(bare.begin(), bare.end(), 0);
    section_writer_scratch scratch;
    for (size_t k = 0; k < n + m; ++k) {
        if (shared[k] == 0) {
            continue;
        }
        if (k < n) {
            if (!write_one(p, head + k, &scratch)) {
                return false;
            }
            size_t body = first_block_length(scratch.text);
            bare[k] = shows_only_its_name(p->sections[head + k], scratch.text, body) ? 1 : 0;
            keys[k] = block_key{hash_bytes(scratch.text.bytes.data(), body), body};
        } else {
            size_t j = k - n;
            size_t end = j + 1 < m ? e_anchors[j + 1].begin : e_to;
            size_t body = end - e_anchors[j].begin;
            keys[k] = block_key{hash_bytes(e.data + e_anchors[j].begin, body), body};
        }
        by_key[by_key.count++] = static_cast<uint32_t>(k);
    }
    if (!count_namesakes_around(n, by_key, name_hashes, &earlier, &later)) {
        return false;
    }
    std::sort(by_key.begin(), by_key.end(), [&](uint32_t x, uint32_t y) {
        return keys[x] < keys[y] || (keys[x] == keys[y] && x < y);
    });
    // A text that several sections of the template hold says nothing of
    // which of them a block is, nor one that several blocks hold which
    // block the section is (the nearest, by the choice of blocks): those
    // lines are known by their names.
    for (size_t r = 0; r < by_key.size();) {
        size_t end = r + 1;
        while (end < by_key.size() && keys[by_key[end]] == keys[by_key[r]]) {
            ++end;
        }
        size_t in_t = 0;
        while (r + in_t < end && by_key[r + in_t] < n) {
            ++in_t;
        }
        // A section line alone is that block only where the blocks of its
        // name before it and after it are no more than its namesakes on
        // that side: taken for one further on or back in the template, it
        // would leave a block of the name no section to be.
        bool room = in_t != 1 || end - r != 2 || bare[by_key[r]] == 0 ||
                    (later[by_key[r + 1]] <= later[by_key[r]] &&
                     earlier[by_key[r + 1]] <= earlier[by_key[r]]);
        if (in_t == 1 && end - r <= 2 && room) {
            for (size_t k = r; k < end; ++k) {
                whole[by_key[k]] = 1;
            }
        }
        r = end;
    }
    bool own_names = false; // on both sides
    bool own_in_t = false;
    for (size_t k = 0; k < n + m; ++k) {
        own_in_t = own_in_t || (k < n && shared[k] == 0);
        own_names = own_names || (k >= n && own_in_t && shared[k] == 0);
    }
    // The names alone, of which only the lines of names of their own stay.
    if (own_names) {
        if (!mark_changes(t, e, t_anchors, e_anchors, align, t_changed, e_changed)) {
            return false;
        }
    } else if (!t_changed->reserve(n) || !e_changed->reserve(m)) {
        return false;
    }
    t_changed->count = n;
    e_changed->count = m;
    for (size_t k = 0; k < n + m; ++k) {
        unsigned char& changed = k < n ? (*t_changed)[k] : (*e_changed)[k - n];
        changed = !own_names || shared[k] != 0 ? 1 : changed;
    }
    section_search search{t,    e,     t_anchors, e_anchors, whole,
                          keys, align, t_changed, e_changed, exact};
    size_t i = 0, j = 0;
    size_t t_gap = 0, e_gap = 0;
    while (true) {
        bool more = next_kept(search, n, m, &i, &j);
        if (!align_shared_gap(search, t_gap, more ? i : n, e_gap, more ? j : m)) {
            return false;
        }
        if (!more) {
            return true;
        }
        t_gap = ++i;
        e_gap = ++j;
    }
}

bool choose_blocks(pack_state* p, size_t head, size_t e_to, const char* t_text,
                   const growable<line_span>& t_anchors, const growable<line_span>& e_anchors,
                   growable<unsigned char>* t_changed, growable<unsigned char>* e_changed,
                   const growable<unsigned char>& exact, const growable<uint64_t>& name_hashes)
{
    section_writer_scratch scratch;
    growable<unsigned char> inside; // of the lines [first, last) looked at
    auto block_end = [&](size_t j) {
        return j + 1 < e_anchors.size() ? e_anchors[j + 1].begin : e_to;
    };
    // Lines whose hashes differ differ: most are told apart without a
    // read of the text.
    const uint64_t* e_hashes = name_hashes.data() + t_anchors.size();
    auto same_line = [&](size_t a, size_t b) {
        size_t length = e_anchors[a].end - e_anchors[a].begin;
        return e_hashes[a] == e_hashes[b] && length == e_anchors[b].end - e_anchors[b].begin &&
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
        if (exact[i] != 0) {
            // The section's whole text: no other block of its name is it.
            t_low = i + 1;
            low = j + 1;
            j = high;
            ++i;
            continue;
        }
        size_t stretch_end = high < e_anchors.size() ? e_anchors[high].begin : e_to;
        if (!choose_namesake(p, head, t_low, &i, j, high, stretch_end, t_text, t_anchors, e_anchors,
                             t_changed, exact, name_hashes.data(), &scratch, &inside)) {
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
