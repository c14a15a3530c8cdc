#include "pack/pack_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    for (; to - pos >= 64; pos += 64) {
        for (uint64_t bits = line_feeds_in_64(text.data + pos); bits != 0; bits &= bits - 1) {
            if (!add(pos + static_cast<size_t>(std::countr_zero(bits)))) {
                return false;
            }
        }
    }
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
    uint64_t hash = mix_line_bytes(line_hash_seed(length), bytes, length);
    // A full avalanche, so that the table's low bits spread lines that
    // differ only in their last bytes (numbers of one key).
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53u;
    return hash ^ (hash >> 33);
}

namespace {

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
void set_aside_unmarked(growable<unsigned char>* changed, const unsigned char* marks)
{
    unsigned char* flags = changed->data();
    for (size_t i = 0; i < changed->size(); ++i) {
        flags[i] = flags[i] == 1 || marks[i] == 0 ? 1 : 0;
    }
}

} // namespace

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

bool mark_changes(const line_text& t, const line_text& e, const growable<line_span>& t_lines,
                  const growable<line_span>& e_lines, align_scratch* scratch,
                  growable<unsigned char>* t_changed, growable<unsigned char>* e_changed)
{
    return mark_lines(t, e, t_lines, e_lines, scratch, t_changed, e_changed, false);
}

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

namespace {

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

} // namespace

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

size_t same_prefix(const char* a, const char* b, size_t length, size_t chunk)
{
    size_t at = 0;
    while (at < length) {
        size_t n = length - at < chunk ? length - at : chunk;
        if (std::memcmp(a + at, b + at, n) != 0) {
            while (a[at] == b[at]) {
                ++at;
            }
            return at;
        }
        at += n;
    }
    return at;
}

// The end of the longest run of whole lines that both texts begin with,
// their first `known` bytes known to be the same.
size_t common_head(const line_text& t, const line_text& e, size_t known)
{
    size_t shorter = t.size < e.size ? t.size : e.size;
    size_t from = known < shorter ? known : shorter;
    size_t at = from + same_prefix(t.data + from, e.data + from, shorter - from, 4096);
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
    size_t most = (t_end < e_end ? t_end : e_end) - head;
    // A chunk at a time back from the ends, a byte at a time only within
    // the chunk that differs: the tail is most of an edited section's text.
    constexpr size_t CHUNK = 4096;
    size_t length = 0;
    while (length < most) {
        size_t n = most - length < CHUNK ? most - length : CHUNK;
        if (std::memcmp(t.data + t_end - length - n, e.data + e_end - length - n, n) != 0) {
            break;
        }
        length += n;
    }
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

namespace {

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

} // namespace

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
