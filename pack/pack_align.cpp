#include "pack/pack_align.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

size_t content_end(const line_text& text, size_t begin, size_t lf)
{
    return text.crlf && lf > begin && text.data[lf - 1] == '\r' ? lf - 1 : lf;
}

// The lines of [from, to): every one ends in LF except, perhaps, the last.
// Lines are short (a name, '=', a number), so the line ends are found
// sixteen bytes at a time where SSE2 is there, not with a call per line.
bool split_lines(const line_text& text, size_t from, size_t to, growable<line_span>* lines)
{
    lines->clear();
    size_t at = from; // the start of the line being read
    size_t pos = from;
    auto add = [&](size_t lf) {
        size_t begin = at;
        at = lf + 1;
        return lines->push_back(line_span{begin, content_end(text, begin, lf), lf + 1});
    };
#if defined(__SSE2__)
    const __m128i line_feeds = _mm_set1_epi8('\n');
    for (; to - pos >= 16; pos += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + pos));
        auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feeds)));
        for (; bits != 0; bits &= bits - 1) {
            if (!add(pos + static_cast<size_t>(std::countr_zero(bits)))) {
                return false;
            }
        }
    }
#endif
    while (pos < to) {
        const void* found = std::memchr(text.data + pos, '\n', to - pos);
        if (found == nullptr) {
            break;
        }
        size_t lf = static_cast<size_t>(static_cast<const char*>(found) - text.data);
        if (!add(lf)) {
            return false;
        }
        pos = lf + 1;
    }
    return at >= to || lines->push_back(line_span{at, to, to});
}

uint64_t hash_bytes(const char* bytes, size_t length)
{
    uint64_t hash = 0xcbf29ce484222325u ^ length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        hash = (hash ^ word) * 0x100000001b3u;
        hash ^= hash >> 29;
    }
    for (; at < length; ++at) {
        hash = (hash ^ static_cast<unsigned char>(bytes[at])) * 0x100000001b3u;
    }
    // A full avalanche, so that the table's low bits spread lines that
    // differ only in their last bytes (numbers of one key).
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53u;
    return hash ^ (hash >> 33);
}

// The classes of the template's lines, in a table of open addressing. The
// edited text's lines are only looked up: a line found on one side alone
// needs no class, and the table and the per-class counts stay small enough
// for the caches (a text of every line changed would otherwise double
// them, for lines that can match nothing).
struct class_table {
    growable<uint64_t>& slots; // class + 1 and the hash's high half, or 0 for a free slot
    growable<uint32_t>& first_t;
    const line_text& t;
    const growable<line_span>& t_lines;
    size_t mask = 0;
};

bool init_table(class_table* table, size_t lines)
{
    size_t capacity = 16;
    while (capacity < lines + lines / 2) {
        capacity *= 2;
    }
    table->first_t.clear();
    if (!table->slots.reserve(capacity) || !table->first_t.reserve(lines)) {
        return false;
    }
    std::memset(table->slots.data(), 0, capacity * sizeof(uint64_t));
    table->slots.count = capacity;
    table->mask = capacity - 1;
    return true;
}

bool same_as_class(const class_table& table, uint32_t c, const char* bytes, size_t length)
{
    const line_span& first = table.t_lines[table.first_t[c]];
    return first.end - first.begin == length &&
           (length == 0 || std::memcmp(table.t.data + first.begin, bytes, length) == 0);
}

// The class of a line's bytes, or NO_CLASS, and the slot where the probe
// ended (a free one when there is no class). A slot holds the hash's high
// half beside the class, so that a probe past another class's slot reads
// nothing else.
uint32_t find_class(const class_table& table, const char* bytes, size_t length, uint64_t hash,
                    size_t* slot_at)
{
    uint64_t tag = hash & ~uint64_t{0xFFFFFFFF};
    auto slot = static_cast<size_t>(hash & table.mask);
    while (table.slots[slot] != 0) {
        uint64_t held = table.slots[slot];
        if ((held & ~uint64_t{0xFFFFFFFF}) == tag) {
            auto c = static_cast<uint32_t>(held - 1);
            if (same_as_class(table, c, bytes, length)) {
                *slot_at = slot;
                return c;
            }
        }
        slot = (slot + 1) & table.mask;
    }
    *slot_at = slot;
    return NO_CLASS;
}

// The class of template line i, a new one if its bytes are new. The table
// has room for every line, so this never allocates.
uint32_t classify_t(class_table* table, size_t i, uint64_t hash)
{
    const line_span& line = table->t_lines[i];
    size_t slot;
    uint32_t c = find_class(*table, table->t.data + line.begin, line.end - line.begin, hash, &slot);
    if (c == NO_CLASS) {
        c = static_cast<uint32_t>(table->first_t.count);
        table->first_t[table->first_t.count++] = static_cast<uint32_t>(i);
        table->slots[slot] = (hash & ~uint64_t{0xFFFFFFFF}) | (uint64_t{c} + 1);
    }
    return c;
}

// Starts loading a slot that a later line will probe, so that the misses of
// lines in a row overlap instead of each waiting for the one before.
void prefetch_slot(const class_table& table, uint64_t hash)
{
#if defined(__GNUC__)
    __builtin_prefetch(table.slots.data() + (hash & table.mask));
#else
    (void)table;
    (void)hash;
#endif
}

bool same_line(const line_text& t, const line_span& a, const line_text& e, const line_span& b)
{
    size_t length = a.end - a.begin;
    return length == b.end - b.begin &&
           (length == 0 || std::memcmp(t.data + a.begin, e.data + b.begin, length) == 0);
}

// ------------------------------------------------------- Myers' search

struct diff_env {
    const uint32_t* a;
    const uint32_t* b;
    unsigned char* a_changed;
    unsigned char* b_changed;
    ptrdiff_t* forward;  // indexed by diagonal, offset so that -m-1 is 0
    ptrdiff_t* backward; // likewise
    ptrdiff_t max_cost;
    // Diagonals the search may still visit: a budget in proportion to the
    // lines, so that no text makes the search more than linear. Once spent,
    // what is left counts as changed: the merge then pairs the lines by
    // name, and a line whose text is its element's keeps its bytes still.
    size_t work_left;
};

struct split_point {
    ptrdiff_t i1;
    ptrdiff_t i2;
    bool min_lo;
    bool min_hi;
};

// Finds where the shortest edit script of a[off1, lim1) and b[off2, lim2)
// crosses the middle, or, past the cost bound, the furthest point reached.
void find_split(diff_env* env, ptrdiff_t off1, ptrdiff_t lim1, ptrdiff_t off2, ptrdiff_t lim2,
                split_point* split)
{
    ptrdiff_t* kvdf = env->forward;
    ptrdiff_t* kvdb = env->backward;
    const uint32_t* a = env->a;
    const uint32_t* b = env->b;
    const ptrdiff_t dmin = off1 - lim2;
    const ptrdiff_t dmax = lim1 - off2;
    const ptrdiff_t fmid = off1 - off2;
    const ptrdiff_t bmid = lim1 - lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    kvdf[fmid] = off1;
    kvdb[bmid] = lim1;
    const ptrdiff_t far = PTRDIFF_MAX;
    for (ptrdiff_t cost = 1;; ++cost) {
        if (fmin > dmin) {
            kvdf[--fmin - 1] = -1;
        } else {
            ++fmin;
        }
        if (fmax < dmax) {
            kvdf[++fmax + 1] = -1;
        } else {
            --fmax;
        }
        for (ptrdiff_t d = fmax; d >= fmin; d -= 2) {
            ptrdiff_t i1 = kvdf[d - 1] >= kvdf[d + 1] ? kvdf[d - 1] + 1 : kvdf[d + 1];
            ptrdiff_t i2 = i1 - d;
            while (i1 < lim1 && i2 < lim2 && a[i1] == b[i2]) {
                ++i1;
                ++i2;
            }
            kvdf[d] = i1;
            if (odd && bmin <= d && d <= bmax && kvdb[d] <= i1) {
                *split = split_point{i1, i2, true, true};
                return;
            }
        }
        if (bmin > dmin) {
            kvdb[--bmin - 1] = far;
        } else {
            ++bmin;
        }
        if (bmax < dmax) {
            kvdb[++bmax + 1] = far;
        } else {
            --bmax;
        }
        for (ptrdiff_t d = bmax; d >= bmin; d -= 2) {
            ptrdiff_t i1 = kvdb[d - 1] < kvdb[d + 1] ? kvdb[d - 1] : kvdb[d + 1] - 1;
            ptrdiff_t i2 = i1 - d;
            while (i1 > off1 && i2 > off2 && a[i1 - 1] == b[i2 - 1]) {
                --i1;
                --i2;
            }
            kvdb[d] = i1;
            if (!odd && fmin <= d && d <= fmax && i1 <= kvdf[d]) {
                *split = split_point{i1, i2, true, true};
                return;
            }
        }
        size_t work = static_cast<size_t>(fmax - fmin + bmax - bmin) / 2 + 2;
        env->work_left = env->work_left > work ? env->work_left - work : 0;
        if (cost < env->max_cost && env->work_left != 0) {
            continue;
        }
        // Past the bound: the furthest point either search reached.
        ptrdiff_t fbest = -1, fbest1 = -1;
        for (ptrdiff_t d = fmax; d >= fmin; d -= 2) {
            ptrdiff_t i1 = kvdf[d] < lim1 ? kvdf[d] : lim1;
            ptrdiff_t i2 = i1 - d;
            if (lim2 < i2) {
                i1 = lim2 + d;
                i2 = lim2;
            }
            if (fbest < i1 + i2) {
                fbest = i1 + i2;
                fbest1 = i1;
            }
        }
        ptrdiff_t bbest = far, bbest1 = far;
        for (ptrdiff_t d = bmax; d >= bmin; d -= 2) {
            ptrdiff_t i1 = kvdb[d] > off1 ? kvdb[d] : off1;
            ptrdiff_t i2 = i1 - d;
            if (i2 < off2) {
                i1 = off2 + d;
                i2 = off2;
            }
            if (i1 + i2 < bbest) {
                bbest = i1 + i2;
                bbest1 = i1;
            }
        }
        if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) {
            *split = split_point{fbest1, fbest - fbest1, true, false};
        } else {
            *split = split_point{bbest1, bbest - bbest1, false, true};
        }
        return;
    }
}

// Marks the lines of a[off1, lim1) and b[off2, lim2) that no shortest (or,
// past the bound, short) edit script keeps. The recursion halves the work
// each time, so its depth is logarithmic in the number of lines.
void compare_ranges(diff_env* env, ptrdiff_t off1, ptrdiff_t lim1, ptrdiff_t off2, ptrdiff_t lim2)
{
    while (off1 < lim1 && off2 < lim2 && env->a[off1] == env->b[off2]) {
        ++off1;
        ++off2;
    }
    while (off1 < lim1 && off2 < lim2 && env->a[lim1 - 1] == env->b[lim2 - 1]) {
        --lim1;
        --lim2;
    }
    if (off1 == lim1) {
        for (ptrdiff_t i = off2; i < lim2; ++i) {
            env->b_changed[i] = 1;
        }
        return;
    }
    if (off2 == lim2 || env->work_left == 0) {
        for (ptrdiff_t i = off1; i < lim1; ++i) {
            env->a_changed[i] = 1;
        }
        for (ptrdiff_t i = off2; i < lim2; ++i) {
            env->b_changed[i] = 1;
        }
        return;
    }
    split_point split;
    find_split(env, off1, lim1, off2, lim2, &split);
    compare_ranges(env, off1, split.i1, off2, split.i2);
    compare_ranges(env, split.i1, lim1, split.i2, lim2);
}

constexpr size_t SEARCH_WORK_PER_LINE = 64;
constexpr size_t SEARCH_WORK_MIN = size_t{1} << 16;

ptrdiff_t bound_cost(size_t diagonals)
{
    size_t root = 1;
    while (root * root < diagonals) {
        root *= 2;
    }
    // A power of two near the square root, as a bound need not be exact.
    return static_cast<ptrdiff_t>(root < ALIGN_MIN_COST ? ALIGN_MIN_COST : root);
}

// The middle lines: classified, those found on one side only set aside,
// the rest searched; `t_changed` and `e_changed` receive 1 for each line
// the alignment does not keep.
// In a large stretch, a line with a counterpart whose neighbours both have
// none is set aside too, as xdiff sets aside a match in a run of changes:
// it can anchor nothing the user left alone (a value edited to one that
// happens to occur elsewhere), and a text of such lines would otherwise
// make the search run to its bound everywhere. A line whose counterparts
// are very many (a common value) is set aside where its neighbours are set
// aside or common too. Flags: 0 kept for the search, 1 no counterpart, 3 a
// common line; on return 0 or 1.
constexpr size_t ISOLATED_MATCH_MIN_LINES = 1024;
constexpr uint32_t FREQUENT_LINES = 256;

void set_aside_isolated(growable<unsigned char>* changed)
{
    size_t n = changed->size();
    unsigned char* flags = changed->data();
    auto weak = [&](size_t i) { return flags[i] == 1 || flags[i] == 3; };
    // 2 marks a line set aside here, so that it does not count as a
    // neighbour without a counterpart for the next line.
    for (size_t i = 0; i < n; ++i) {
        bool before = i == 0 || weak(i - 1);
        bool after = i + 1 == n || weak(i + 1);
        if ((flags[i] == 0 || flags[i] == 3) && before && after) {
            flags[i] = 2;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        flags[i] = flags[i] == 1 || flags[i] == 2 ? 1 : 0;
    }
}

// In a window of a stretch far from any anchor (align_windows), a line is
// searched only where it can be part of what the window keeps: lines that
// mark_window marked (in a block of WINDOW_RUN_MIN lines found on both
// sides, or equal to the line at its place on the other side). The chance
// matches of a text that changed every line are so set aside before the
// search, not after it.
constexpr size_t WINDOW_RUN_MIN = 16;

void set_aside_unmarked(growable<unsigned char>* changed, const unsigned char* marks)
{
    unsigned char* flags = changed->data();
    for (size_t i = 0; i < changed->size(); ++i) {
        flags[i] = flags[i] == 1 || marks[i] == 0 ? 1 : 0;
    }
}

bool mark_lines(const line_text& t, const line_text& e, const growable<line_span>& t_lines,
                const growable<line_span>& e_lines, align_scratch* scratch,
                growable<unsigned char>* t_changed, growable<unsigned char>* e_changed,
                bool in_window)
{
    size_t n = t_lines.size();
    size_t m = e_lines.size();
    if (n > NO_CLASS - 1) {
        return false; // classes and line indices are 32-bit
    }
    class_table table{scratch->slots, scratch->first_t, t, t_lines, 0};
    growable<uint32_t>& t_class = scratch->t_class;
    growable<uint32_t>& e_class = scratch->e_class;
    growable<uint32_t>& in_t = scratch->in_t;
    growable<uint32_t>& in_e = scratch->in_e;
    in_t.clear();
    in_e.clear();
    if (!init_table(&table, n) || !t_class.reserve(n) || !e_class.reserve(m) || !in_t.reserve(n) ||
        !in_e.reserve(n) || !t_changed->reserve(n) || !e_changed->reserve(m)) {
        return false;
    }
    growable<uint64_t>& hashes = scratch->hashes;
    if (!hashes.reserve(std::max(n, m))) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        hashes[i] = hash_bytes(t.data + t_lines[i].begin, t_lines[i].end - t_lines[i].begin);
    }
    constexpr size_t AHEAD = 16;
    for (size_t i = 0; i < n; ++i) {
        if (i + AHEAD < n) {
            prefetch_slot(table, hashes[i + AHEAD]);
        }
        uint32_t c = classify_t(&table, i, hashes[i]);
        if (c == in_t.count) {
            in_t[in_t.count++] = 0;
            in_e[in_e.count++] = 0;
        }
        ++in_t[c];
        t_class[i] = c;
    }
    // An edited line is most often the template's line after the one the
    // line before it matched: its class is then that line's, found by one
    // compare of bytes that lie in order, with no lookup in the table. Where
    // that fails, the lines ahead are hashed and their slots loaded at once,
    // as for the template's lines: a changed line is seldom alone.
    size_t guess = 0;
    size_t hashed = 0; // lines [j, hashed) have their hashes in `hashes`
    for (size_t j = 0; j < m; ++j) {
        uint32_t c;
        if (guess < n && same_line(t, t_lines[guess], e, e_lines[j])) {
            c = t_class[guess++];
        } else {
            hashed = std::max(hashed, j);
            for (size_t end = std::min(m, j + AHEAD + 1); hashed < end; ++hashed) {
                hashes[hashed] = hash_bytes(e.data + e_lines[hashed].begin,
                                            e_lines[hashed].end - e_lines[hashed].begin);
                prefetch_slot(table, hashes[hashed]);
            }
            size_t slot;
            c = find_class(table, e.data + e_lines[j].begin, e_lines[j].end - e_lines[j].begin,
                           hashes[j], &slot);
            if (c != NO_CLASS) {
                guess = size_t{table.first_t[c]} + 1;
            }
        }
        if (c != NO_CLASS) {
            ++in_e[c];
        }
        e_class[j] = c;
    }
    t_changed->count = n;
    e_changed->count = m;
    // Lines without a counterpart are changed; the others are searched, in
    // arrays of their own, mapped back by index.
    growable<uint32_t>& a = scratch->a;
    growable<uint32_t>& b = scratch->b;
    growable<size_t>& a_index = scratch->a_index;
    growable<size_t>& b_index = scratch->b_index;
    a.clear();
    b.clear();
    a_index.clear();
    b_index.clear();
    if (!a.reserve(n) || !b.reserve(m) || !a_index.reserve(n) || !b_index.reserve(m)) {
        return false;
    }
    auto flag = [](uint32_t in_other) {
        return static_cast<unsigned char>(in_other == 0 ? 1 : in_other > FREQUENT_LINES ? 3 : 0);
    };
    for (size_t i = 0; i < n; ++i) {
        (*t_changed)[i] = flag(in_e[t_class[i]]);
    }
    for (size_t j = 0; j < m; ++j) {
        (*e_changed)[j] = e_class[j] == NO_CLASS ? 1 : flag(in_t[e_class[j]]);
    }
    if (in_window) {
        set_aside_unmarked(t_changed, scratch->window_marks.data());
        set_aside_unmarked(e_changed, scratch->window_marks.data() + n);
    } else if (n + m > ISOLATED_MATCH_MIN_LINES) {
        set_aside_isolated(t_changed);
        set_aside_isolated(e_changed);
    } else {
        for (size_t i = 0; i < n; ++i) {
            (*t_changed)[i] = (*t_changed)[i] == 1 ? 1 : 0;
        }
        for (size_t j = 0; j < m; ++j) {
            (*e_changed)[j] = (*e_changed)[j] == 1 ? 1 : 0;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if ((*t_changed)[i] == 0) {
            a[a.count] = t_class[i];
            a_index[a.count++] = i;
        }
    }
    for (size_t j = 0; j < m; ++j) {
        if ((*e_changed)[j] == 0) {
            b[b.count] = e_class[j];
            b_index[b.count++] = j;
        }
    }
    size_t diagonals = a.size() + b.size() + 3;
    growable<ptrdiff_t>& kv = scratch->kv;
    growable<unsigned char>& a_changed = scratch->a_changed;
    growable<unsigned char>& b_changed = scratch->b_changed;
    if (!kv.reserve(2 * diagonals) || !a_changed.reserve(a.size() + 1) ||
        !b_changed.reserve(b.size() + 1)) {
        return false;
    }
    std::memset(a_changed.data(), 0, a.size() + 1);
    std::memset(b_changed.data(), 0, b.size() + 1);
    auto offset = static_cast<ptrdiff_t>(b.size() + 1);
    diff_env env{a.data(),
                 b.data(),
                 a_changed.data(),
                 b_changed.data(),
                 kv.data() + offset,
                 kv.data() + diagonals + offset,
                 bound_cost(diagonals),
                 SEARCH_WORK_PER_LINE * (a.size() + b.size()) + SEARCH_WORK_MIN};
    compare_ranges(&env, 0, static_cast<ptrdiff_t>(a.size()), 0, static_cast<ptrdiff_t>(b.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        (*t_changed)[a_index[i]] = a_changed[i];
    }
    for (size_t j = 0; j < b.size(); ++j) {
        (*e_changed)[b_index[j]] = b_changed[j];
    }
    return true;
}

} // namespace

bool mark_changes(const line_text& t, const line_text& e, const growable<line_span>& t_lines,
                  const growable<line_span>& e_lines, align_scratch* scratch,
                  growable<unsigned char>* t_changed, growable<unsigned char>* e_changed)
{
    return mark_lines(t, e, t_lines, e_lines, scratch, t_changed, e_changed, false);
}

namespace {

bool add_run(growable<aligned_run>* runs, aligned_run run)
{
    if (run.t_begin == run.t_end) {
        return true;
    }
    if (!runs->empty() && runs->back().t_end == run.t_begin && runs->back().e_end == run.e_begin) {
        runs->back().t_end = run.t_end;
        runs->back().e_end = run.e_end;
        return true;
    }
    return runs->push_back(run);
}

// The runs of matched lines that the marks leave, in order.
bool collect_runs(const growable<unsigned char>& t_changed,
                  const growable<unsigned char>& e_changed, growable<matched_run>* runs)
{
    runs->clear();
    size_t i = 0, j = 0;
    size_t n = t_changed.size(), m = e_changed.size();
    while (i < n && j < m) {
        if (t_changed[i] != 0) {
            ++i;
        } else if (e_changed[j] != 0) {
            ++j;
        } else {
            if (!runs->empty() && runs->back().i + runs->back().length == i &&
                runs->back().j + runs->back().length == j) {
                ++runs->back().length;
            } else if (!runs->push_back(matched_run{i, j, 1, false})) {
                return false;
            }
            ++i;
            ++j;
        }
    }
    return true;
}

// Drops the matches that merely happen to be equal: a run of matched lines
// shorter than the edits on both sides of it (a value that two keys
// share, a blank line) is a deletion plus an insertion, so that the lines
// around it pair up by name in one hunk, as the user edited them. (A line
// so dropped whose text is its element's keeps its bytes all the same: the
// merge compares the text of a paired line with its element's.)
bool drop_weak_matches(growable<unsigned char>* t_changed, growable<unsigned char>* e_changed,
                       growable<matched_run>* runs)
{
    growable<matched_run>& matched = *runs;
    if (!collect_runs(*t_changed, *e_changed, runs)) {
        return false;
    }
    size_t n = t_changed->size(), m = e_changed->size();
    // Edits before and after each run, as the runs kept so far leave them.
    constexpr int PASSES = 4;
    for (int pass = 0; pass < PASSES; ++pass) {
        bool any = false;
        size_t prev_i = 0, prev_j = 0; // after the last run kept
        for (size_t r = 0; r < matched.size(); ++r) {
            matched_run& run = matched[r];
            if (run.dropped) {
                continue;
            }
            size_t next = r + 1;
            while (next < matched.size() && matched[next].dropped) {
                ++next;
            }
            size_t next_i = next < matched.size() ? matched[next].i : n;
            size_t next_j = next < matched.size() ? matched[next].j : m;
            size_t before = std::max(run.i - prev_i, run.j - prev_j);
            size_t after = std::max(next_i - (run.i + run.length), next_j - (run.j + run.length));
            if (run.length < before && run.length < after) {
                run.dropped = true;
                any = true;
                continue;
            }
            prev_i = run.i + run.length;
            prev_j = run.j + run.length;
        }
        if (!any) {
            break;
        }
    }
    for (const matched_run& run : matched) {
        if (run.dropped) {
            std::memset(t_changed->data() + run.i, 1, run.length);
            std::memset(e_changed->data() + run.j, 1, run.length);
        }
    }
    return true;
}

// The end of the longest run of whole lines that both texts begin with.
size_t common_head(const line_text& t, const line_text& e)
{
    size_t shorter = t.size < e.size ? t.size : e.size;
    size_t at = 0;
    constexpr size_t CHUNK = 4096;
    while (at < shorter) {
        size_t n = shorter - at < CHUNK ? shorter - at : CHUNK;
        if (std::memcmp(t.data + at, e.data + at, n) != 0) {
            while (t.data[at] == e.data[at]) {
                ++at;
            }
            break;
        }
        at += n;
    }
    // Back to the start of the line the first difference lies in.
    while (at > 0 && t.data[at - 1] != '\n') {
        --at;
    }
    return at;
}

// The length of the longest run of whole lines that t[head, t_end) and
// e[head, e_end) end with (both end at a line end).
size_t common_tail(const line_text& t, size_t t_end, const line_text& e, size_t e_end, size_t head)
{
    size_t length = 0;
    size_t most = (t_end < e_end ? t_end : e_end) - head;
    while (length < most && t.data[t_end - 1 - length] == e.data[e_end - 1 - length]) {
        ++length;
    }
    auto line_start = [&](const line_text& text, size_t pos) {
        return pos == head || text.data[pos - 1] == '\n';
    };
    while (length > 0 && !(line_start(t, t_end - length) && line_start(e, e_end - length))) {
        --length;
    }
    return length;
}

// Whether template lines [a, a + length) hold the same bytes as lines
// [b, b + length).
bool same_lines(const line_text& t, const growable<line_span>& lines, size_t a, size_t b,
                size_t length)
{
    for (size_t x = 0; x < length; ++x) {
        const line_span& one = lines[a + x];
        const line_span& other = lines[b + x];
        size_t size = one.end - one.begin;
        if (size != other.end - other.begin ||
            (size != 0 && std::memcmp(t.data + one.begin, t.data + other.begin, size) != 0)) {
            return false;
        }
    }
    return true;
}

// Where a kept run of lines could be matched with other template lines of
// the same text (a value two elements share), chooses the match that puts
// the edits around it side by side: an insertion just before the run and a
// deletion just after it (or a deletion just before and an insertion just
// after) become one changed place, the run sliding over the deleted lines.
// So of two equal lines the one the user changed is the one replaced, and
// the one left alone keeps its element, whichever match the search found.
bool slide_to_changes(const line_text& t, const growable<line_span>& t_lines,
                      growable<unsigned char>* t_changed, growable<unsigned char>* e_changed,
                      growable<matched_run>* runs)
{
    growable<matched_run>& matched = *runs;
    if (!collect_runs(*t_changed, *e_changed, runs)) {
        return false;
    }
    size_t n = t_changed->size(), m = e_changed->size();
    size_t prev_i = 0, prev_j = 0; // after the run before
    for (size_t r = 0; r < matched.size(); ++r) {
        matched_run& run = matched[r];
        size_t next_i = r + 1 < matched.size() ? matched[r + 1].i : n;
        size_t next_j = r + 1 < matched.size() ? matched[r + 1].j : m;
        size_t deleted_before = run.i - prev_i, inserted_before = run.j - prev_j;
        size_t deleted_after = next_i - (run.i + run.length);
        size_t inserted_after = next_j - (run.j + run.length);
        unsigned char* changed = t_changed->data();
        if (inserted_before != 0 && deleted_before == 0 && deleted_after != 0 &&
            inserted_after == 0 &&
            same_lines(t, t_lines, run.i, run.i + deleted_after, run.length)) {
            std::memset(changed + run.i, 1, deleted_after);
            std::memset(changed + run.i + deleted_after, 0, run.length);
            run.i += deleted_after;
        } else if (deleted_before != 0 && inserted_before == 0 && inserted_after != 0 &&
                   deleted_after == 0 &&
                   same_lines(t, t_lines, run.i - deleted_before, run.i, run.length)) {
            std::memset(changed + run.i - deleted_before, 0, run.length);
            std::memset(changed + run.i - deleted_before + run.length, 1, deleted_before);
            run.i -= deleted_before;
        }
        prev_i = run.i + run.length;
        prev_j = run.j + run.length;
    }
    return true;
}

} // namespace

namespace {

// The lines of t[t_from, t_to) and e[e_from, e_to) split into
// scratch->t_lines and e_lines and aligned by the search: the runs kept, in
// order, in scratch->matched.
bool mark_stretch(const line_text& t, size_t t_from, size_t t_to, const line_text& e, size_t e_from,
                  size_t e_to, align_scratch* scratch, bool in_window = false)
{
    growable<line_span>& t_lines = scratch->t_lines;
    growable<line_span>& e_lines = scratch->e_lines;
    growable<unsigned char>& t_changed = scratch->t_changed;
    growable<unsigned char>& e_changed = scratch->e_changed;
    return split_lines(t, t_from, t_to, &t_lines) && split_lines(e, e_from, e_to, &e_lines) &&
           mark_lines(t, e, t_lines, e_lines, scratch, &t_changed, &e_changed, in_window) &&
           drop_weak_matches(&t_changed, &e_changed, &scratch->matched) &&
           slide_to_changes(t, t_lines, &t_changed, &e_changed, &scratch->matched);
}

// The first `count` runs of scratch->matched added to `runs`.
bool add_matched(const align_scratch& scratch, size_t count, growable<aligned_run>* runs)
{
    for (size_t r = 0; r < count; ++r) {
        const matched_run& run = scratch.matched[r];
        const line_span& t_last = scratch.t_lines[run.i + run.length - 1];
        const line_span& e_last = scratch.e_lines[run.j + run.length - 1];
        if (!add_run(runs, aligned_run{scratch.t_lines[run.i].begin, t_last.next,
                                       scratch.e_lines[run.j].begin, e_last.next})) {
            return false;
        }
    }
    return true;
}

// The lines of t[t_from, t_to) and e[e_from, e_to) aligned by the search,
// their runs added to `runs`.
bool align_stretch(const line_text& t, size_t t_from, size_t t_to, const line_text& e,
                   size_t e_from, size_t e_to, align_scratch* scratch, growable<aligned_run>* runs)
{
    return mark_stretch(t, t_from, t_to, e, e_from, e_to, scratch) &&
           add_matched(*scratch, scratch->matched.size(), runs);
}

// The bytes of the longest run of whole lines, each ending in LF, that
// t[t_from, t_to) and e[e_from, e_to) begin with (both start a line).
size_t common_lines(const line_text& t, size_t t_from, size_t t_to, const line_text& e,
                    size_t e_from, size_t e_to)
{
    size_t shorter = std::min(t_to - t_from, e_to - e_from);
    const char* a = t.data + t_from;
    const char* b = e.data + e_from;
    size_t at = 0;
    constexpr size_t CHUNK = 256;
    while (at < shorter) {
        size_t n = std::min(shorter - at, CHUNK);
        if (std::memcmp(a + at, b + at, n) != 0) {
            while (a[at] == b[at]) {
                ++at;
            }
            break;
        }
        at += n;
    }
    while (at > 0 && a[at - 1] != '\n') {
        --at;
    }
    return at;
}

// Whether `bytes` hold at least `lines` line ends.
bool has_lines(const char* bytes, size_t length, size_t lines)
{
    const char* end = bytes + length;
    for (; lines != 0; --lines) {
        const void* lf = std::memchr(bytes, '\n', static_cast<size_t>(end - bytes));
        if (lf == nullptr) {
            return false;
        }
        bytes = static_cast<const char*>(lf) + 1;
    }
    return true;
}

// A stretch of more bytes than this, on both sides together, is aligned
// between anchors: runs of at least ANCHOR_LINES equal lines found near
// each difference, so that a long text with a few edits is searched only
// around them. Smaller stretches, and whatever follows a difference with no
// anchor within ANCHOR_WINDOW_MAX lines, are searched whole.
constexpr size_t ANCHORED_STRETCH_MIN = size_t{256} << 10;
constexpr size_t ANCHOR_LINES = 64;
constexpr size_t ANCHOR_WINDOW_MIN = 16;
constexpr size_t ANCHOR_WINDOW_MAX = 1024;
constexpr size_t ANCHOR_CANDIDATES = 8; // lines of one text tried for each of the other

struct anchor {
    size_t t_at;
    size_t e_at;
    size_t length; // bytes of the equal run
};

// The first line of t[t_from, t_to), within `window` lines, that starts a
// run of ANCHOR_LINES equal lines with one of the first `window` lines of
// e[e_from, e_to); the earliest such line of e for it.
bool find_anchor(const line_text& t, size_t t_from, size_t t_to, const line_text& e, size_t e_from,
                 size_t e_to, size_t window, align_scratch* scratch, anchor* found)
{
    growable<line_span>& e_lines = scratch->e_lines;
    e_lines.clear();
    for (size_t pos = e_from; pos < e_to && e_lines.size() < window;) {
        const void* lf = std::memchr(e.data + pos, '\n', e_to - pos);
        if (lf == nullptr) {
            break; // a last line without its line end anchors nothing
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(lf) - e.data);
        if (!e_lines.push_back(line_span{pos, end, end + 1})) {
            return false;
        }
        pos = end + 1;
    }
    size_t capacity = 16;
    while (capacity < 2 * e_lines.size()) {
        capacity *= 2;
    }
    growable<uint64_t>& slots = scratch->slots;
    growable<uint64_t>& hashes = scratch->hashes;
    if (!slots.reserve(capacity) || !hashes.reserve(e_lines.size())) {
        return false;
    }
    std::memset(slots.data(), 0, capacity * sizeof(uint64_t));
    size_t mask = capacity - 1;
    // A slot: the hash's high half and the line's index + 1; the first of
    // equal lines comes first in its probe sequence.
    for (size_t j = 0; j < e_lines.size(); ++j) {
        uint64_t hash = hash_bytes(e.data + e_lines[j].begin, e_lines[j].end - e_lines[j].begin);
        auto slot = static_cast<size_t>(hash & mask);
        while (slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = (hash & ~uint64_t{0xFFFFFFFF}) | (uint64_t{j} + 1);
    }
    size_t pos = t_from;
    for (size_t i = 0; i < window && pos < t_to; ++i) {
        const void* lf = std::memchr(t.data + pos, '\n', t_to - pos);
        if (lf == nullptr) {
            break;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(lf) - t.data);
        uint64_t hash = hash_bytes(t.data + pos, end - pos);
        uint64_t tag = hash & ~uint64_t{0xFFFFFFFF};
        size_t tried = 0;
        for (auto slot = static_cast<size_t>(hash & mask);
             slots[slot] != 0 && tried < ANCHOR_CANDIDATES; slot = (slot + 1) & mask) {
            if ((slots[slot] & ~uint64_t{0xFFFFFFFF}) != tag) {
                continue;
            }
            ++tried;
            const line_span& candidate = e_lines[static_cast<size_t>(slots[slot] & 0xFFFFFFFF) - 1];
            size_t run = common_lines(t, pos, t_to, e, candidate.begin, e_to);
            if (run != 0 && has_lines(t.data + pos, run, ANCHOR_LINES)) {
                *found = anchor{pos, candidate.begin, run};
                return true;
            }
        }
        pos = end + 1;
    }
    found->length = 0;
    return true;
}

// ------------------------------------------------- anchors far away

// Where no anchor lies near a difference, the next one is looked for in the
// whole rest of the stretch with a table of the template's lines in blocks
// of FAR_BLOCK_LINES, built once for the stretch: each block of the edited
// text's lines, at every line, is looked up by a rolling hash. As blocks of
// the template start every FAR_BLOCK_LINES lines, any run of ANCHOR_LINES
// equal lines holds one whole, so that every anchor is found, however far,
// in one walk over each text.
constexpr size_t FAR_BLOCK_LINES = ANCHOR_LINES / 2;
constexpr uint64_t ROLL_BASE = 0x9e3779b97f4a7c15u;
constexpr size_t FAR_SKIPPED_MAX = 64; // blocks before the walk passed over in a lookup
// Blocks found whose run falls short of an anchor: a text of repeated
// blocks could make one try at every line. A try compares some 64 lines, so
// that at most one every FAR_LINES_A_TRY lines keeps the walk linear.
constexpr size_t FAR_TRIES_MIN = 64;
constexpr size_t FAR_LINES_A_TRY = 4;

static_assert((FAR_BLOCK_LINES & (FAR_BLOCK_LINES - 1)) == 0, "a ring of block lines");

struct far_table {
    const line_text& t;
    size_t t_to;
    bool built = false;
    int shift = 0;        // of a block's slot: the top bits of its mixed hash
    int filter_shift = 0; // of its bit in the filter, likewise
};

// A block's slot, and its bit in a filter of the blocks present that stays
// in the cache: most blocks of a text that changed every line are in no
// slot, and are so told apart without a miss.
size_t block_slot(const far_table& table, uint64_t hash)
{
    return static_cast<size_t>((hash * 0x9e3779b97f4a7c15u) >> table.shift);
}

size_t filter_bit(const far_table& table, uint64_t hash)
{
    return static_cast<size_t>((hash * 0xc2b2ae3d27d4eb4fu) >> table.filter_shift);
}

// A line's hash for the blocks of lines, as every line of both texts is
// hashed once for the blocks and once for the windows: a few multiplies, its
// last bytes read in one overlapping load rather than one at a time, and of
// a long line only its length and its first and last 16 bytes. Lines of one
// hash are only candidates: the runs found are compared byte for byte, and
// the search compares lines by their classes.
constexpr size_t QUICK_HASH_ENDS = 16;

uint64_t quick_hash(const char* bytes, size_t length)
{
    constexpr uint64_t MIX = 0x9e3779b97f4a7c15u;
    uint64_t hash = (length + 1) * 0xc2b2ae3d27d4eb4fu;
    auto take = [&](uint64_t word) {
        hash = (hash ^ word) * MIX;
        hash ^= hash >> 32;
    };
    auto word_at = [&](size_t at) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        return word;
    };
    if (length > 2 * QUICK_HASH_ENDS) {
        take(word_at(0));
        take(word_at(8));
        take(word_at(length - 16));
        take(word_at(length - 8));
    } else if (length >= 8) {
        for (size_t at = 0; at + 8 < length; at += 8) {
            take(word_at(at));
        }
        take(word_at(length - 8));
    } else if (length >= 4) {
        uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + length - 4, 4);
        take(low | uint64_t{high} << 32);
    } else if (length != 0) {
        auto byte = [&](size_t at) { return uint64_t{static_cast<unsigned char>(bytes[at])}; };
        take(byte(0) | byte(length / 2) << 8 | byte(length - 1) << 16);
    }
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9u;
    return hash ^ (hash >> 32);
}

uint64_t line_hash(const line_text& text, size_t begin, size_t lf)
{
    return quick_hash(text.data + begin, content_end(text, begin, lf) - begin);
}

// The lines of text[from, to) one after another, their line ends found a
// batch at a time, sixteen bytes at a time where SSE2 is there (lines are
// short: a call per line would cost more than the line).
constexpr size_t LINE_BATCH = 64;

struct line_walk {
    const line_text& text;
    size_t to;
    size_t begin; // the next line's start
    size_t scan;  // where the search for line ends goes on
    size_t ends[LINE_BATCH];
    size_t count = 0;
    size_t at = 0;
};

line_walk walk_lines(const line_text& text, size_t from, size_t to)
{
    return line_walk{text, to, from, from, {}, 0, 0};
}

void find_line_ends(line_walk* w)
{
    w->count = 0;
    w->at = 0;
    size_t pos = w->scan;
#if defined(__SSE2__)
    const __m128i line_feeds = _mm_set1_epi8('\n');
    for (; w->to - pos >= 16; pos += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w->text.data + pos));
        auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feeds)));
        for (; bits != 0; bits &= bits - 1) {
            size_t lf = pos + static_cast<size_t>(std::countr_zero(bits));
            w->ends[w->count++] = lf;
            if (w->count == LINE_BATCH) {
                w->scan = lf + 1;
                return;
            }
        }
    }
#endif
    while (pos < w->to && w->count < LINE_BATCH) {
        const void* found = std::memchr(w->text.data + pos, '\n', w->to - pos);
        if (found == nullptr) {
            pos = w->to;
            break;
        }
        size_t lf = static_cast<size_t>(static_cast<const char*>(found) - w->text.data);
        w->ends[w->count++] = lf;
        pos = lf + 1;
    }
    w->scan = pos;
}

// The next line: its start and its line end (`to` for a last line without
// one). False after the last line.
bool next_line(line_walk* w, size_t* begin, size_t* lf)
{
    if (w->begin >= w->to) {
        return false;
    }
    if (w->at == w->count) {
        find_line_ends(w);
    }
    *begin = w->begin;
    *lf = w->at < w->count ? w->ends[w->at++] : w->to;
    w->begin = *lf == w->to ? w->to : *lf + 1;
    return true;
}

// Blocks of whole lines of t[from, t_to), each of FAR_BLOCK_LINES lines
// ending in LF, by the hash of their lines' hashes; the blocks of one hash
// chained in order.
bool build_far_table(far_table* table, size_t from, align_scratch* scratch)
{
    const line_text& t = table->t;
    growable<uint64_t>& hashes = scratch->block_hash;
    growable<size_t>& starts = scratch->block_at;
    hashes.clear();
    starts.clear();
    line_walk walk = walk_lines(t, from, table->t_to);
    size_t begin, lf, block_begin = from, lines = 0;
    uint64_t hash = 0;
    while (next_line(&walk, &begin, &lf) && lf != table->t_to) {
        // (a last line without its line end anchors nothing)
        if (lines == 0) {
            block_begin = begin;
        }
        hash = hash * ROLL_BASE + line_hash(t, begin, lf);
        if (++lines == FAR_BLOCK_LINES) {
            if (!hashes.push_back(hash) || !starts.push_back(block_begin)) {
                return false;
            }
            lines = 0;
            hash = 0;
        }
    }
    size_t blocks = hashes.size();
    if (blocks > NO_CLASS - 1) {
        return false;
    }
    int bits = 4;
    while ((size_t{1} << bits) < 2 * blocks) {
        ++bits;
    }
    size_t capacity = size_t{1} << bits;
    size_t filter_words = capacity / 4; // 16 bits a block
    growable<uint32_t>& slots = scratch->block_slots;
    growable<uint32_t>& next = scratch->block_next;
    growable<uint64_t>& filter = scratch->block_filter;
    if (!slots.reserve(capacity) || !next.reserve(blocks) || !filter.reserve(filter_words)) {
        return false;
    }
    std::memset(slots.data(), 0, capacity * sizeof(uint32_t));
    std::memset(filter.data(), 0, filter_words * sizeof(uint64_t));
    slots.count = capacity;
    next.count = blocks;
    filter.count = filter_words;
    table->shift = 64 - bits;
    table->filter_shift = 64 - (bits + 4);
    size_t mask = capacity - 1;
    // From the last block back, so that each chain runs in order.
    for (size_t x = blocks; x-- > 0;) {
        size_t bit = filter_bit(*table, hashes[x]);
        filter[bit / 64] |= uint64_t{1} << (bit % 64);
        size_t slot = block_slot(*table, hashes[x]);
        while (slots[slot] != 0 && hashes[slots[slot] - 1] != hashes[x]) {
            slot = (slot + 1) & mask;
        }
        next[x] = slots[slot] == 0 ? NO_CLASS : slots[slot] - 1;
        slots[slot] = static_cast<uint32_t>(x + 1);
    }
    table->built = true;
    return true;
}

// The start of the line before the one at `pos`, never before `floor`.
size_t line_before(const char* data, size_t floor, size_t pos)
{
    size_t at = pos - 1; // the line end of the line before
    while (at > floor && data[at - 1] != '\n') {
        --at;
    }
    return at;
}

// Extends an equal block at t_at, e_at back over equal lines, not before
// ti and ej, and forward: an anchor when the run holds ANCHOR_LINES lines.
bool anchor_at(const line_text& t, size_t ti, size_t t_at, size_t t_to, const line_text& e,
               size_t ej, size_t e_at, size_t e_to, anchor* found)
{
    size_t run = common_lines(t, t_at, t_to, e, e_at, e_to);
    if (run == 0 || !has_lines(t.data + t_at, run, FAR_BLOCK_LINES)) {
        return false;
    }
    while (t_at > ti && e_at > ej) {
        size_t t_prev = line_before(t.data, ti, t_at);
        size_t e_prev = line_before(e.data, ej, e_at);
        size_t length = t_at - t_prev;
        if (length != e_at - e_prev || std::memcmp(t.data + t_prev, e.data + e_prev, length) != 0) {
            break;
        }
        t_at = t_prev;
        e_at = e_prev;
        run += length;
    }
    if (!has_lines(t.data + t_at, run, ANCHOR_LINES)) {
        return false;
    }
    *found = anchor{t_at, e_at, run};
    return true;
}

// The first anchor of the edited text from e[ej, e_to) on with template
// lines of t[ti, t_to): a block of the edited text's lines found in the
// table, extended to a run of ANCHOR_LINES or more. found->length is 0
// when there is none.
bool find_far_anchor(far_table* table, size_t ti, const line_text& e, size_t ej, size_t e_to,
                     align_scratch* scratch, anchor* found)
{
    found->length = 0;
    if (!table->built && !build_far_table(table, ti, scratch)) {
        return false;
    }
    const line_text& t = table->t;
    const growable<uint64_t>& hashes = scratch->block_hash;
    const growable<size_t>& starts = scratch->block_at;
    const growable<uint32_t>& slots = scratch->block_slots;
    const growable<uint32_t>& next = scratch->block_next;
    const growable<uint64_t>& filter = scratch->block_filter;
    if (hashes.empty()) {
        return true;
    }
    uint64_t top = 1; // ROLL_BASE to the power FAR_BLOCK_LINES - 1
    for (size_t k = 1; k < FAR_BLOCK_LINES; ++k) {
        top *= ROLL_BASE;
    }
    uint64_t line_hashes[FAR_BLOCK_LINES];
    size_t line_starts[FAR_BLOCK_LINES];
    uint64_t rolled = 0;
    size_t lines = 0, tries = 0;
    line_walk walk = walk_lines(e, ej, e_to);
    size_t pos, lf;
    while (next_line(&walk, &pos, &lf) && lf != e_to) {
        size_t at = lines % FAR_BLOCK_LINES; // the ring's oldest line, once full
        uint64_t hash = line_hash(e, pos, lf);
        if (lines >= FAR_BLOCK_LINES) {
            rolled -= line_hashes[at] * top;
        }
        rolled = rolled * ROLL_BASE + hash;
        line_hashes[at] = hash;
        line_starts[at] = pos;
        ++lines;
        if (lines < FAR_BLOCK_LINES) {
            continue;
        }
        size_t bit = filter_bit(*table, rolled);
        if ((filter[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) {
            continue;
        }
        size_t block_start = line_starts[lines % FAR_BLOCK_LINES];
        size_t slot = block_slot(*table, rolled);
        while (slots[slot] != 0 && hashes[slots[slot] - 1] != rolled) {
            slot = (slot + 1) & (slots.size() - 1);
        }
        size_t skipped = 0, tried = 0;
        for (uint32_t x = slots[slot] == 0 ? NO_CLASS : slots[slot] - 1;
             x != NO_CLASS && skipped < FAR_SKIPPED_MAX && tried < ANCHOR_CANDIDATES &&
             tries < FAR_TRIES_MIN + lines / FAR_LINES_A_TRY;
             x = next[x]) {
            if (starts[x] < ti) {
                ++skipped;
                continue;
            }
            ++tried;
            ++tries;
            if (anchor_at(t, ti, starts[x], table->t_to, e, ej, block_start, e_to, found)) {
                return true;
            }
        }
    }
    return true;
}

// ------------------------------------------------- the search in windows

// Between anchors far apart (a text that changed every line), the lines are
// searched WINDOW_LINES at a time on each side, so that the search and its
// class table stay small and "has a counterpart" means one near. What a
// window decides up to its last run of matched lines well inside it is
// kept; the lines after it are searched again in the next window, with what
// follows them.
constexpr size_t WINDOW_LINES = 2048;
constexpr size_t IN_PLACE_SHARE = 8; // lines equal in place kept from one in this many

// Drops the window's runs of fewer than WINDOW_RUN_MIN lines that would
// shift the alignment: a changed line that happens to equal another
// element's line, a few lines away, would cut the edits around it into
// hunks of unequal sizes. A short run after as many changed lines on each
// side (a line left alone among lines edited in place) stays.
void drop_shifted_runs(growable<matched_run>* matched)
{
    size_t kept = 0;
    size_t prev_i = 0, prev_j = 0; // after the last run kept
    for (size_t r = 0; r < matched->size(); ++r) {
        matched_run run = (*matched)[r];
        if (run.length < WINDOW_RUN_MIN && run.i - prev_i != run.j - prev_j) {
            continue;
        }
        (*matched)[kept++] = run;
        prev_i = run.i + run.length;
        prev_j = run.j + run.length;
    }
    matched->count = kept;
}

// How many runs of the window's search to keep: up to the last that ends in
// the first three quarters of the window on both sides, else the first, or
// none (the window is then one replacement).
size_t runs_to_keep(const align_scratch& scratch)
{
    size_t n = scratch.t_lines.size(), m = scratch.e_lines.size();
    const growable<matched_run>& matched = scratch.matched;
    for (size_t r = matched.size(); r-- > 0;) {
        const matched_run& run = matched[r];
        if (4 * (run.i + run.length) <= 3 * n && 4 * (run.j + run.length) <= 3 * m) {
            return r + 1;
        }
    }
    return matched.empty() ? 0 : 1;
}

// The hashes of the first `lines` lines of text[from, to), after those in
// `hashes`; the end of those lines.
bool hash_lines(const line_text& text, size_t from, size_t to, size_t lines,
                growable<uint64_t>* hashes, size_t* end)
{
    line_walk walk = walk_lines(text, from, to);
    size_t begin, lf;
    for (; lines != 0 && next_line(&walk, &begin, &lf); --lines) {
        if (!hashes->push_back(line_hash(text, begin, lf))) {
            return false;
        }
    }
    *end = walk.begin;
    return true;
}

// Marks in scratch->window_marks (the template's lines, then the edited
// text's) the lines of the window t[ti, t_end), e[ej, e_end) that may be
// part of a run align_windows keeps: two lines equal at one place on both
// sides, or WINDOW_RUN_MIN lines in a row equal on both sides (by the
// hashes of the lines; the search decides). `*may` tells whether any is.
// Most windows of a text that changed every line hold none, and are then
// one replacement with no search at all.
bool mark_window(const line_text& t, size_t ti, size_t t_to, const line_text& e, size_t ej,
                 size_t e_to, align_scratch* scratch, size_t* t_end, size_t* e_end, bool* may)
{
    growable<uint64_t>& hashes = scratch->window_hashes;
    hashes.clear();
    if (!hash_lines(t, ti, t_to, WINDOW_LINES, &hashes, t_end)) {
        return false;
    }
    size_t n = hashes.size();
    if (!hash_lines(e, ej, e_to, WINDOW_LINES, &hashes, e_end)) {
        return false;
    }
    size_t m = hashes.size() - n;
    growable<unsigned char>& marks = scratch->window_marks;
    if (!marks.reserve(n + m)) {
        return false;
    }
    std::memset(marks.data(), 0, n + m);
    marks.count = n + m;
    const uint64_t* th = hashes.data();
    const uint64_t* eh = hashes.data() + n;
    unsigned char* t_marks = marks.data();
    unsigned char* e_marks = marks.data() + n;
    // Lines equal in place count where they are many: a few are chance
    // (the window's start need not be where the texts line up), and runs
    // of one between wider edits would be dropped as weak in any case.
    size_t in_place = 0;
    for (size_t k = 0; k < std::min(n, m); ++k) {
        in_place += th[k] == eh[k] ? 1 : 0;
    }
    *may = in_place != 0 && in_place * IN_PLACE_SHARE >= std::min(n, m);
    for (size_t k = 0; *may && k < std::min(n, m); ++k) {
        if (th[k] == eh[k]) {
            t_marks[k] = e_marks[k] = 1;
        }
    }
    if (n < WINDOW_RUN_MIN || m < WINDOW_RUN_MIN) {
        return true;
    }
    // The blocks' hashes, rolled from one line to the next; the low bit
    // of a slot marks a block found on both sides.
    uint64_t top = 1; // ROLL_BASE to the power WINDOW_RUN_MIN - 1
    for (size_t k = 1; k < WINDOW_RUN_MIN; ++k) {
        top *= ROLL_BASE;
    }
    auto first_block = [](const uint64_t* h) {
        uint64_t hash = 0;
        for (size_t k = 0; k < WINDOW_RUN_MIN; ++k) {
            hash = hash * ROLL_BASE + h[k];
        }
        return hash;
    };
    auto roll = [&](uint64_t hash, const uint64_t* h) { // from the block at h to the next
        return (hash - h[0] * top) * ROLL_BASE + h[WINDOW_RUN_MIN];
    };
    auto key = [](uint64_t hash) { return (hash & ~uint64_t{1}) | 2; }; // never 0
    size_t capacity = 16;
    while (capacity < 2 * n) {
        capacity *= 2;
    }
    growable<uint64_t>& slots = scratch->window_slots; // a block's hash, or 0 for a free slot
    if (!slots.reserve(capacity)) {
        return false;
    }
    std::memset(slots.data(), 0, capacity * sizeof(uint64_t));
    size_t mask = capacity - 1;
    auto slot_of = [&](uint64_t hash) {
        auto slot = static_cast<size_t>((hash ^ (hash >> 29)) & mask);
        while (slots[slot] != 0 && (slots[slot] & ~uint64_t{1}) != hash) {
            slot = (slot + 1) & mask;
        }
        return slot;
    };
    bool found = false;
    uint64_t hash = first_block(th);
    for (size_t i = 0;; hash = roll(hash, th + i++)) {
        size_t slot = slot_of(key(hash));
        if (slots[slot] == 0) {
            slots[slot] = key(hash);
        }
        if (i + WINDOW_RUN_MIN == n) {
            break;
        }
    }
    hash = first_block(eh);
    for (size_t j = 0;; hash = roll(hash, eh + j++)) {
        size_t slot = slot_of(key(hash));
        if (slots[slot] != 0) {
            slots[slot] |= 1;
            std::memset(e_marks + j, 1, WINDOW_RUN_MIN);
            found = true;
        }
        if (j + WINDOW_RUN_MIN == m) {
            break;
        }
    }
    if (!found) {
        return true;
    }
    *may = true;
    hash = first_block(th);
    for (size_t i = 0;; hash = roll(hash, th + i++)) {
        if ((slots[slot_of(key(hash))] & 1) != 0) {
            std::memset(t_marks + i, 1, WINDOW_RUN_MIN);
        }
        if (i + WINDOW_RUN_MIN == n) {
            break;
        }
    }
    return true;
}

bool align_windows(const line_text& t, size_t ti, size_t t_to, const line_text& e, size_t ej,
                   size_t e_to, align_scratch* scratch, growable<aligned_run>* runs)
{
    while (ti < t_to && ej < e_to) {
        size_t t_end, e_end;
        bool may = true;
        if (!mark_window(t, ti, t_to, e, ej, e_to, scratch, &t_end, &e_end, &may)) {
            return false;
        }
        bool last = t_end == t_to && e_end == e_to;
        if (!may) {
            ti = t_end;
            ej = e_end;
            continue;
        }
        if (!mark_stretch(t, ti, t_end, e, ej, e_end, scratch, true)) {
            return false;
        }
        drop_shifted_runs(&scratch->matched);
        size_t keep = last ? scratch->matched.size() : runs_to_keep(*scratch);
        if (!add_matched(*scratch, keep, runs)) {
            return false;
        }
        if (last) {
            break;
        }
        if (keep == 0) {
            ti = t_end;
            ej = e_end;
        } else {
            const matched_run& run = scratch->matched[keep - 1];
            ti = scratch->t_lines[run.i + run.length - 1].next;
            ej = scratch->e_lines[run.j + run.length - 1].next;
        }
    }
    return true;
}

// The middle of a large stretch: from each difference, the nearest anchor
// is looked for in growing windows; the lines before it are searched, its
// run is kept, and the walk goes on after it.
bool align_anchored(const line_text& t, size_t t_from, size_t t_to, const line_text& e,
                    size_t e_from, size_t e_to, align_scratch* scratch, growable<aligned_run>* runs)
{
    size_t ti = t_from, ej = e_from;
    far_table far{t, t_to};
    while (ti < t_to && ej < e_to) {
        size_t same = common_lines(t, ti, t_to, e, ej, e_to);
        if (same != 0) {
            if (!add_run(runs, aligned_run{ti, ti + same, ej, ej + same})) {
                return false;
            }
            ti += same;
            ej += same;
            continue;
        }
        anchor found{0, 0, 0};
        for (size_t window = ANCHOR_WINDOW_MIN; window <= ANCHOR_WINDOW_MAX && found.length == 0;
             window *= 8) {
            if (!find_anchor(t, ti, t_to, e, ej, e_to, window, scratch, &found)) {
                return false;
            }
        }
        // Near an anchor the lines before it are searched as they are; far
        // from any, in windows.
        bool near = found.length != 0;
        if (!near && !find_far_anchor(&far, ti, e, ej, e_to, scratch, &found)) {
            return false;
        }
        if (found.length == 0) {
            return align_windows(t, ti, t_to, e, ej, e_to, scratch, runs);
        }
        if (!(near ? align_stretch(t, ti, found.t_at, e, ej, found.e_at, scratch, runs)
                   : align_windows(t, ti, found.t_at, e, ej, found.e_at, scratch, runs)) ||
            !add_run(runs, aligned_run{found.t_at, found.t_at + found.length, found.e_at,
                                       found.e_at + found.length})) {
            return false;
        }
        ti = found.t_at + found.length;
        ej = found.e_at + found.length;
    }
    return align_stretch(t, ti, t_to, e, ej, e_to, scratch, runs);
}

} // namespace

bool align_lines(line_text t, line_text e, align_scratch* scratch, growable<aligned_run>* runs)
{
    runs->clear();
    size_t head = common_head(t, e);
    if (!add_run(runs, aligned_run{0, head, 0, head})) {
        return false;
    }
    // The edited text's last line, when it lacks its line end or has LF
    // for CR LF, differs in bytes from any line of the template's text:
    // the search compares it by content, and the tail is not trimmed.
    bool ends_plainly = e.size == 0 || (e.data[e.size - 1] == '\n' &&
                                        (!e.crlf || (e.size >= 2 && e.data[e.size - 2] == '\r')));
    size_t t_end = t.size;
    size_t e_end = e.size;
    size_t tail = ends_plainly ? common_tail(t, t_end, e, e_end, head) : 0;
    size_t t_mid = t_end - tail;
    size_t e_mid = e_end - tail;
    bool anchored = (t_mid - head) + (e_mid - head) > ANCHORED_STRETCH_MIN;
    if (!(anchored ? align_anchored(t, head, t_mid, e, head, e_mid, scratch, runs)
                   : align_stretch(t, head, t_mid, e, head, e_mid, scratch, runs))) {
        return false;
    }
    return add_run(runs, aligned_run{t_end - tail, t_end, e_end - tail, e_end});
}
