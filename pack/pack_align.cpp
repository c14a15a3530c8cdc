#include "pack/pack_align.h"

#include "pack/pack_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    size_t at = same_prefix(a, e.data + e_from, shorter, 256);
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

// A line's hash for the blocks of lines and the windows, as every line of
// both texts far from an anchor is hashed: a few multiplies, its
// last bytes read in one overlapping load rather than one at a time, and of
// a long line only its length and its first and last 16 bytes. Lines of one
// hash are only candidates: the runs found are compared byte for byte, and
// the search compares lines by their classes.
constexpr size_t QUICK_HASH_ENDS = 16;

uint64_t quick_hash(const char* bytes, size_t length)
{
    uint64_t hash = line_hash_seed(length);
    if (length > 2 * QUICK_HASH_ENDS) {
        hash = mix_word(hash, word_at(bytes));
        hash = mix_word(hash, word_at(bytes + 8));
        hash = mix_word(hash, word_at(bytes + length - 16));
        hash = mix_word(hash, word_at(bytes + length - 8));
    } else {
        hash = mix_line_bytes(hash, bytes, length);
    }
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9u;
    return hash ^ (hash >> 32);
}

// The lines of text[from, to) hashed a chunk at a time: each line's hash
// (of its content, without its line end) and its line end (its LF, or `to`
// for a last line without one). Line ends are found 64 bytes at a time
// where SSE2 is there, and each line is hashed as its end is found: lines
// are short, and a call per line would cost more than the line.
constexpr size_t HASHED_CHUNK = 256;

struct hashed_lines {
    const line_text& text;
    size_t to;
    size_t pos;   // the next chunk's first line
    size_t first; // the chunk's first line
    uint64_t hashes[HASHED_CHUNK];
    size_t ends[HASHED_CHUNK];
};

// The start of line k of the chunk.
size_t line_start(const hashed_lines& h, size_t k)
{
    return k == 0 ? h.first : h.ends[k - 1] + 1;
}

// The next chunk of lines: how many, 0 after the last.
size_t hash_next_lines(hashed_lines* h)
{
    const char* data = h->text.data;
    const bool crlf = h->text.crlf;
    const size_t to = h->to;
    size_t begin = h->pos;
    size_t count = 0;
    h->first = begin;
    auto add = [&](size_t lf) {
        size_t end = crlf && lf > begin && data[lf - 1] == '\r' ? lf - 1 : lf;
        h->hashes[count] = quick_hash(data + begin, end - begin);
        h->ends[count++] = lf;
        begin = lf + 1;
    };
    size_t pos = begin;
#if defined(__SSE2__)
    const __m128i line_feeds = _mm_set1_epi8('\n');
    // 64 bytes to a mask, then 16: a line of strings spans several 16.
    for (; to - pos >= 64; pos += 64) {
        uint64_t bits = line_feeds_in_64(data + pos);
        for (; bits != 0; bits &= bits - 1) {
            add(pos + static_cast<size_t>(std::countr_zero(bits)));
            if (count == HASHED_CHUNK) {
                h->pos = begin;
                return count;
            }
        }
    }
    for (; to - pos >= 16; pos += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feeds)));
        for (; bits != 0; bits &= bits - 1) {
            add(pos + static_cast<size_t>(std::countr_zero(bits)));
            if (count == HASHED_CHUNK) {
                h->pos = begin;
                return count;
            }
        }
    }
#endif
    while (pos < to && count < HASHED_CHUNK) {
        const void* found = std::memchr(data + pos, '\n', to - pos);
        if (found == nullptr) {
            break;
        }
        add(static_cast<size_t>(static_cast<const char*>(found) - data));
        pos = begin;
    }
    if (count < HASHED_CHUNK && begin < to) {
        add(to); // a last line without its line end
        begin = to;
    }
    h->pos = begin;
    return count;
}

// ------------------------------------------------- lines walked once

// The far table's walk over each side hashes every line of it; the windows
// after it read the same lines again, and are given them from a cache
// filled by that walk. A cache holds at most one line for every 8 bytes of
// its side (12 bytes a line) and at most scratch->cached_lines_max lines,
// so that its memory stays within the text's.
void start_cache(cached_lines* cache, size_t from, size_t to, size_t most, size_t* room)
{
    cache->hashes.clear();
    cache->ends.clear();
    cache->base = from;
    *room = std::min(most, (to - from) / 8 + 1);
}

// Room for `wanted` items, grown by half at least, so that a cache
// filled a chunk at a time is not moved at each.
template <typename T>
bool grow_to(growable<T>* items, size_t wanted)
{
    return wanted <= items->capacity ||
           items->reserve(std::max(wanted, items->capacity + items->capacity / 2));
}

// Keeps the chunk's `count` lines after those kept, while there is room
// (and their ends lie within 32 bits of the cache's start): the cache
// holds lines in a row from its start.
bool cache_lines(cached_lines* cache, size_t room, const hashed_lines& h, size_t count)
{
    size_t have = cache->ends.size();
    size_t take = std::min(count, room > have ? room - have : 0);
    while (take != 0 && h.ends[take - 1] - cache->base > UINT32_MAX) {
        --take;
    }
    if (take == 0) {
        return true;
    }
    if (!grow_to(&cache->hashes, have + take) || !grow_to(&cache->ends, have + take)) {
        return false;
    }
    std::memcpy(cache->hashes.data() + have, h.hashes, take * sizeof(uint64_t));
    uint32_t* ends = cache->ends.data() + have;
    for (size_t k = 0; k < take; ++k) {
        ends[k] = static_cast<uint32_t>(h.ends[k] - cache->base);
    }
    cache->hashes.count = have + take;
    cache->ends.count = have + take;
    return true;
}

// The index of the cached line that starts at `pos`, or the cache's size
// when none does.
size_t cached_line_at(const cached_lines& cache, size_t pos)
{
    size_t count = cache.ends.size();
    if (count == 0 || pos < cache.base) {
        return count;
    }
    if (pos == cache.base) {
        return 0;
    }
    size_t lf = pos - cache.base - 1; // ends the line before
    if (lf > UINT32_MAX) {
        return count;
    }
    const uint32_t* found = std::lower_bound(cache.ends.begin(), cache.ends.end(), lf);
    if (found == cache.ends.end() || *found != lf) {
        return count;
    }
    return static_cast<size_t>(found - cache.ends.begin()) + 1;
}

// Blocks of whole lines of t[from, t_to), each of FAR_BLOCK_LINES lines
// ending in LF, by the hash of their lines' hashes; the blocks of one hash
// chained in order. The lines walked are cached in scratch->t_cache.
bool build_far_table(far_table* table, size_t from, align_scratch* scratch)
{
    const line_text& t = table->t;
    growable<uint64_t>& hashes = scratch->block_hash;
    growable<size_t>& starts = scratch->block_at;
    hashes.clear();
    starts.clear();
    cached_lines& cache = scratch->t_cache;
    size_t room;
    start_cache(&cache, from, table->t_to, scratch->cached_lines_max, &room);
    hashed_lines walk{t, table->t_to, from, from, {}, {}};
    size_t block_begin = from, lines = 0;
    uint64_t hash = 0;
    for (size_t count; (count = hash_next_lines(&walk)) != 0;) {
        if (!cache_lines(&cache, room, walk, count)) {
            return false;
        }
        for (size_t k = 0; k < count && walk.ends[k] != table->t_to; ++k) {
            // (a last line without its line end anchors nothing)
            if (lines == 0) {
                block_begin = line_start(walk, k);
            }
            hash = hash * ROLL_BASE + walk.hashes[k];
            if (++lines == FAR_BLOCK_LINES) {
                if (!hashes.push_back(hash) || !starts.push_back(block_begin)) {
                    return false;
                }
                lines = 0;
                hash = 0;
            }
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
// when there is none. The lines walked are cached in scratch->e_cache.
bool find_far_anchor(far_table* table, size_t ti, const line_text& e, size_t ej, size_t e_to,
                     align_scratch* scratch, anchor* found)
{
    found->length = 0;
    cached_lines& cache = scratch->e_cache;
    size_t room;
    start_cache(&cache, ej, e_to, scratch->cached_lines_max, &room);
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
    hashed_lines walk{e, e_to, ej, ej, {}, {}};
    for (size_t count; (count = hash_next_lines(&walk)) != 0;) {
        if (!cache_lines(&cache, room, walk, count)) {
            return false;
        }
        for (size_t k = 0; k < count && walk.ends[k] != e_to; ++k) {
            size_t at = lines % FAR_BLOCK_LINES; // the ring's oldest line, once full
            uint64_t hash = walk.hashes[k];
            if (lines >= FAR_BLOCK_LINES) {
                rolled -= line_hashes[at] * top;
            }
            rolled = rolled * ROLL_BASE + hash;
            line_hashes[at] = hash;
            line_starts[at] = line_start(walk, k);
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

// The hashes of the first `lines` lines of text[from, to) (`*hashes`,
// `*count`) and the end of those lines: in the cache where it holds them
// all, else in `room`.
bool hash_lines(const line_text& text, const cached_lines& cache, size_t from, size_t to,
                size_t lines, growable<uint64_t>* room, const uint64_t** hashes, size_t* count,
                size_t* end)
{
    size_t k = cached_line_at(cache, from);
    size_t most = std::min(cache.ends.size(), k + lines);
    // After the cached lines that end before `to`.
    size_t last = k;
    if (k < most && to > cache.base) {
        size_t bound = std::min(to - cache.base, size_t{UINT32_MAX});
        last = static_cast<size_t>(
            std::lower_bound(cache.ends.begin() + k, cache.ends.begin() + most, bound) -
            cache.ends.begin());
    }
    room->clear();
    *end = from;
    if (last != k) {
        *end = cache.base + cache.ends[last - 1] + 1;
        if (last - k == lines || *end == to) {
            *hashes = cache.hashes.data() + k;
            *count = last - k;
            return true;
        }
        if (!room->reserve(last - k)) {
            return false;
        }
        std::memcpy(room->data(), cache.hashes.data() + k, (last - k) * sizeof(uint64_t));
        room->count = last - k;
        lines -= last - k;
    }
    hashed_lines walk{text, to, *end, *end, {}, {}};
    while (lines != 0) {
        size_t taken = std::min(hash_next_lines(&walk), lines);
        if (taken == 0) {
            break;
        }
        size_t at = room->size();
        if (!grow_to(room, at + taken)) {
            return false;
        }
        std::memcpy(room->data() + at, walk.hashes, taken * sizeof(uint64_t));
        room->count = at + taken;
        lines -= taken;
        size_t lf = walk.ends[taken - 1];
        *end = lf == to ? to : lf + 1;
    }
    *hashes = room->data();
    *count = room->size();
    return true;
}

// Whether WINDOW_RUN_MIN lines in a row of the edited text's window, of
// hashes eh[0, m), may each equal a line of the template's window, th[0,
// n), by a filter of one bit for every line hash that stays in the cache:
// when none may, no block of the edited text's lines is found on both sides
// (a text that changed every line), and the table of blocks is not built.
constexpr int WINDOW_FILTER_BITS = 15;
static_assert((size_t{1} << WINDOW_FILTER_BITS) >= 8 * WINDOW_LINES, "a sparse filter");

bool may_share_block(const uint64_t* th, size_t n, const uint64_t* eh, size_t m)
{
    uint64_t filter[(size_t{1} << WINDOW_FILTER_BITS) / 64] = {};
    auto bit = [](uint64_t hash) {
        return static_cast<size_t>((hash * 0xd6e8feb86659fd93u) >> (64 - WINDOW_FILTER_BITS));
    };
    for (size_t i = 0; i < n; ++i) {
        size_t b = bit(th[i]);
        filter[b / 64] |= uint64_t{1} << (b % 64);
    }
    size_t run = 0;
    for (size_t j = 0; j < m; ++j) {
        size_t b = bit(eh[j]);
        run = (run + 1) * ((filter[b / 64] >> (b % 64)) & 1); // no branch on a chance bit
        if (run == WINDOW_RUN_MIN) {
            return true;
        }
    }
    return false;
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
    const uint64_t* th;
    const uint64_t* eh;
    size_t n, m;
    if (!hash_lines(t, scratch->t_cache, ti, t_to, WINDOW_LINES, &scratch->window_hashes, &th, &n,
                    t_end) ||
        !hash_lines(e, scratch->e_cache, ej, e_to, WINDOW_LINES, &scratch->e_window_hashes, &eh, &m,
                    e_end)) {
        return false;
    }
    growable<unsigned char>& marks = scratch->window_marks;
    if (!marks.reserve(n + m)) {
        return false;
    }
    std::memset(marks.data(), 0, n + m);
    marks.count = n + m;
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
    if (n < WINDOW_RUN_MIN || m < WINDOW_RUN_MIN || !may_share_block(th, n, eh, m)) {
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
    scratch->t_cache.ends.clear();
    scratch->e_cache.ends.clear();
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

bool align_lines(line_text t, line_text e, align_scratch* scratch, growable<aligned_run>* runs,
                 size_t same_bytes)
{
    runs->clear();
    size_t head = common_head(t, e, same_bytes);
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
