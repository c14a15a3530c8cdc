#include "pack/pack_lines.h"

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

namespace {

// Whether n bytes at a and b are equal: the short names and values compared
// for every line read are compared here in a few loads, with no call.
template <typename word_t>
word_t load_word(const unsigned char* at)
{
    word_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

[[gnu::always_inline]] inline bool equal_bytes(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (load_word<uint64_t>(x + i) != load_word<uint64_t>(y + i)) {
                return false;
            }
        }
        return load_word<uint64_t>(x + n - 8) == load_word<uint64_t>(y + n - 8);
    }
    if (n >= 4) {
        return load_word<uint32_t>(x) == load_word<uint32_t>(y) &&
               load_word<uint32_t>(x + n - 4) == load_word<uint32_t>(y + n - 4);
    }
    if (n >= 2) {
        return load_word<uint16_t>(x) == load_word<uint16_t>(y) &&
               load_word<uint16_t>(x + n - 2) == load_word<uint16_t>(y + n - 2);
    }
    return n == 0 || x[0] == y[0];
}

[[gnu::always_inline]] inline bool equal_text(byte_view a, byte_view b)
{
    return a.length == b.length && equal_bytes(a.data, b.data, a.length);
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

// The text of unit u's element, from the cache.
[[gnu::always_inline]] inline value_shown unit_shown(block_state* b, uint32_t u)
{
    unit_text_cache& cache = b->shown;
    size_t slot = u & (unit_text_cache::SLOTS - 1);
    if (cache.unit[slot] != u) {
        cache_unit_text(b, u, slot);
    }
    return cache.shown[slot];
}

[[gnu::always_inline]] inline bool same_as_unit(block_state* b, uint32_t u, const char* value,
                                                size_t length)
{
    value_shown shown = unit_shown(b, u);
    return length == shown.size && equal_bytes(value, shown.data, length);
}

// Deleted elements after the next one to pair that a line whose text is
// exactly one of theirs takes instead: a line the search matched and then
// set aside as a chance match keeps its element (pack_align.cpp,
// drop_weak_matches). Bounded, so that pairing stays linear.
constexpr uint32_t EXACT_LOOKAHEAD = 4;
// Keys of one name in a hunk whose next element a line's exact text takes,
// and how many keys of the name, with elements left or none, are passed.
constexpr size_t KEYS_TRIED = 8;
constexpr size_t KEYS_PASSED = 64;
// Elements that lines took, passed over among the few looked at.
constexpr uint32_t USED_PASSED = 64;
// Value lines read ahead of the one placed, for the same purpose.
constexpr uint32_t LINES_AHEAD = 8;

// The value lines after the one being placed, read once each, in order.
struct lines_ahead {
    const plain_line* lines;
    size_t count;
    bool all;     // they are all the value lines left of the hunk
    bool stopped; // a line after them could not be read (the pack fails there)
};

// Whether one of the lines ahead is of this name and its value exactly
// this text.
bool shown_ahead(const block_state* b, const lines_ahead& ahead, byte_view name, value_shown shown)
{
    const char* text = b->p->text.data;
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (line.value_end - line.value_begin == shown.size && equal_text(line_name, name) &&
            equal_bytes(text + line.value_begin, shown.data, shown.size)) {
            return true;
        }
    }
    return false;
}

// The first line ahead of this name whose value is exactly this text: its
// index among the lines ahead, and how many lines of the name come before
// it; false when there is none.
bool exact_line_ahead(const block_state* b, const lines_ahead& ahead, byte_view name,
                      value_shown shown, size_t* index, size_t* named_before)
{
    const char* text = b->p->text.data;
    auto name_of = [&](const plain_line& line) {
        return byte_view{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                         line.name_end - line.name_begin};
    };
    // The value's length first: it tells most lines apart at once.
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        if (line.value_end - line.value_begin == shown.size && equal_text(name_of(line), name) &&
            equal_bytes(text + line.value_begin, shown.data, shown.size)) {
            *index = i;
            *named_before = 0;
            for (size_t j = 0; j < i; ++j) {
                *named_before += equal_text(name_of(ahead.lines[j]), name) ? 1u : 0u;
            }
            return true;
        }
    }
    return false;
}

// The deleted element a line `skipped` lines of its name after the one
// placed takes in order, where the one placed takes unit `from` of the
// hunk's key `i` (keys of the name follow it in h.keys), or NO_ITEM.
uint32_t in_order_after(const block_state* b, size_t i, uint32_t from, size_t skipped)
{
    const hunk_keys& h = b->hunk;
    byte_view name = shown_name(key_of(b, h.keys[i]));
    size_t left = skipped + 1;
    for (size_t j = i; j < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        for (uint32_t u = j == i ? from + 1 : h.next[j]; u < h.until[j]; ++u) {
            if (b->unit_used[u] == 0 && --left == 0) {
                return u;
            }
        }
    }
    return NO_ITEM;
}

// Whether unit x's text, parsed for its key's type, gives back its element:
// no bytes hidden after a zero byte, no float bits that six decimals hide.
bool text_gives_back(const block_state* b, uint32_t x)
{
    const text_unit& unit = b->units->units[x];
    uint8_t code = reg_type_code(key_of(b, unit.key).type_byte);
    char room[NUMBER_TEXT_ROOM];
    value_shown shown = element_text(code, unit.value, room);
    if (code == TYPE_STRING) {
        return shown.size == reg_load_u16(unit.value);
    }
    if (code == TYPE_INT32) {
        return true;
    }
    uint32_t bits;
    return parse_float32_text(reinterpret_cast<const char*>(shown.data), shown.size, &bits) ==
               number_parse::OK &&
           bits == reg_load_u32(unit.value);
}

// How many of the lines ahead are of this name.
size_t named_ahead(const block_state* b, const lines_ahead& ahead, byte_view name)
{
    size_t named = 0;
    const char* text = b->p->text.data;
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (equal_text(line_name, name)) {
            ++named;
        }
    }
    return named;
}

// The first element of the hunk's key `i` left to pair: the next one not
// used. (A line kept by its exact text does not cut off the elements of
// other keys before it: where that line merely equals an element of a
// later key of its name, a chance match in a text that changes every line,
// the keys between would lose their elements and their lines become new
// keys.)
uint32_t first_left(const block_state* b, size_t i)
{
    const hunk_keys& h = b->hunk;
    uint32_t u = h.next[i];
    while (u < h.until[i] && b->unit_used[u] != 0) {
        ++u;
    }
    return u;
}

// How well a value's text fits a key's type (fit_of), worst first.
constexpr int FIT_REFUSED = 0;    // text the type refuses
constexpr int FIT_ANY_TEXT = 1;   // a string key: any text
constexpr int FIT_PARSES = 2;     // a float's text its type parses, not as the converter writes it
constexpr int FIT_AS_WRITTEN = 3; // a number's text exactly as the converter writes it

int fit_of(uint8_t code, const char* value, size_t length);

// Whether the hunk's key j parses each of the first `run` lines ahead: with
// no element of it left, they join it (rule 6).
bool key_takes_lines(const block_state* b, const lines_ahead& ahead, size_t run, size_t j)
{
    uint8_t code = reg_type_code(key_of(b, b->hunk.keys[j]).type_byte);
    const char* text = b->p->text.data;
    for (size_t i = 0; i < run; ++i) {
        const plain_line& line = ahead.lines[i];
        if (fit_of(code, text + line.value_begin, line.value_end - line.value_begin) ==
            FIT_REFUSED) {
            return false;
        }
    }
    return true;
}

// Whether each of the `named` lines of this name in sight is exactly one of
// the first few deleted elements of its name after unit u of the hunk's
// key j: lines left alone, not values changed by chance into another key's
// text, so that those out of sight are taken to pair as these do.
bool all_named_exact_after(const block_state* b, const lines_ahead& ahead, byte_view name, size_t j,
                           uint32_t u, size_t named)
{
    const char* text = b->p->text.data;
    size_t reach = named + EXACT_LOOKAHEAD;
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        if (!same_bytes(byte_view{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                                  line.name_end - line.name_begin},
                        name)) {
            continue;
        }
        bool found = false;
        for (size_t skipped = 0; skipped < reach && !found; ++skipped) {
            uint32_t v = in_order_after(b, j, u, skipped);
            if (v == NO_ITEM) {
                return false;
            }
            const text_unit& unit = b->units->units[v];
            char room[NUMBER_TEXT_ROOM];
            value_shown shown =
                element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, room);
            size_t length = line.value_end - line.value_begin;
            found = length == shown.size &&
                    (length == 0 || std::memcmp(text + line.value_begin, shown.data, length) == 0);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Whether every value line of this name left in the hunk after the one
// placed still has a deleted element of its name after unit u of the
// hunk's key j: then the line may take u, though elements before it are
// left, and leave no line of its name unpaired that in-order pairing pairs.
// Or, where u is key j's first element left, whether they all follow this
// line at once, a line of another name after them: those left over join
// the key of the last one paired (rule 6).
bool leaves_none_unpaired(const block_state* b, const lines_ahead& ahead, byte_view name, size_t j,
                          uint32_t u)
{
    size_t named = named_ahead(b, ahead, name);
    if ((ahead.all || (named != 0 && all_named_exact_after(b, ahead, name, j, u, named))) &&
        (named == 0 || in_order_after(b, j, u, named - 1) != NO_ITEM)) {
        return true;
    }
    const char* text = b->p->text.data;
    size_t run = 0;
    while (run < ahead.count) {
        const plain_line& line = ahead.lines[run];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (!equal_text(line_name, name)) {
            break;
        }
        ++run;
    }
    bool closed = run < ahead.count || ahead.all;
    if (named == 0) {
        return u == first_left(b, j); // no line of the name in sight after it
    }
    return u == first_left(b, j) && run != 0 && run == named && closed &&
           (in_order_after(b, j, u, 0) != NO_ITEM || key_takes_lines(b, ahead, run, j));
}

// Whether a value's text is what a key of type `code` gives back for it.
bool reads_back_as(uint8_t code, const char* value, size_t length)
{
    return code == TYPE_STRING ||
           (code == TYPE_INT32 ? is_int32_text(value, length) : is_float32_text(value, length));
}

// How well a value fits a key of type `code` (the FIT_ constants).
int fit_of(uint8_t code, const char* value, size_t length)
{
    if (code == TYPE_STRING) {
        return FIT_ANY_TEXT;
    }
    if (reads_back_as(code, value, length)) {
        return FIT_AS_WRITTEN;
    }
    uint32_t bits;
    bool parses =
        code == TYPE_FLOAT32 && parse_float32_text(value, length, &bits) == number_parse::OK;
    return parses ? FIT_PARSES : FIT_REFUSED;
}

// How many of key i's elements after its next one a line's exact text is
// looked for in: a few, and as many more as the key has deleted elements
// beyond the lines of its name left in the hunk (those are deleted in any
// pairing, so the line taking one further on leaves no line unpaired).
// Bounded, so that pairing stays linear.
uint32_t exact_reach(const block_state* b, size_t i, byte_view name, const lines_ahead& ahead)
{
    constexpr uint32_t MOST = 64;
    const hunk_keys& h = b->hunk;
    if (!ahead.all || h.until[i] - h.next[i] <= 1 + EXACT_LOOKAHEAD) {
        return EXACT_LOOKAHEAD;
    }
    size_t lines = 1 + named_ahead(b, ahead, name);
    size_t left = 0;
    uint32_t end = std::min(h.until[i], h.next[i] + 1 + MOST + static_cast<uint32_t>(lines));
    for (uint32_t u = h.next[i]; u < end; ++u) {
        left += b->unit_used[u] == 0 ? 1u : 0u;
    }
    if (left <= lines) {
        return EXACT_LOOKAHEAD;
    }
    return std::min(MOST, EXACT_LOOKAHEAD + static_cast<uint32_t>(left - lines));
}

// Whether one of the next few elements of the hunk's key `i` is exactly
// this text: the line then takes it (rule 5), wherever the lines before it
// paired.
bool exact_in_key(block_state* b, size_t i, byte_view name, const char* value, size_t length,
                  const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    uint32_t from = first_left(b, i);
    uint32_t end = std::min(h.until[i], from + 1 + exact_reach(b, i, name, ahead));
    for (uint32_t u = from; u < end; ++u) {
        if (b->unit_used[u] == 0 && same_as_unit(b, u, value, length)) {
            return true;
        }
    }
    return false;
}

// Whether a line of the hunk above the one placed now, of another name, kept
// its element by its exact text after lines that paired with elements
// before it, that element lying after the next element of the hunk's key
// `i`: that line is left alone in its place, and a line below it is of a
// key of its name below it, as in the template; pairing with key i would
// move it across that line.
bool below_kept_line(const block_state* b, size_t i, byte_view name)
{
    const hunk_keys& h = b->hunk;
    return h.kept_unit != NO_ITEM && h.kept_unit > h.next[i] &&
           !same_bytes(shown_name(key_of(b, h.kept_key)), name);
}

// After a line paired with a template element by its exact text, the
// hunk's key of this name to pair with: past that element (the line is
// the template's, left alone, and the hunk is two edits with it between)
// where the lines of this name left in the hunk are no more than the
// elements of the name after it, so that the cut leaves no line unpaired,
// or where the first key past it fits the line better (fit_of) than key
// `i`; else `i`, the first with an element left.
size_t past_kept_line(const block_state* b, size_t i, byte_view name, const char* value,
                      size_t length, const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    if (h.next[i] >= h.reached) {
        return i;
    }
    size_t lines = 1 + named_ahead(b, ahead, name);
    size_t after = 0;
    size_t past = NO_ITEM;
    // Counted only as far as the answer needs (`lines` of them), so that a
    // hunk of a long key's elements stays linear.
    for (size_t j = i;
         j < h.keys.size() && after < lines && same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        for (uint32_t u = std::max(first_left(b, j), h.reached); u < h.until[j] && after < lines;
             ++u) {
            if (b->unit_used[u] == 0) {
                after += 1;
                past = past == NO_ITEM ? j : past;
            }
        }
    }
    // Within key i itself the elements pair in order as they are.
    if (past == NO_ITEM || past == i) {
        return i;
    }
    auto fit = [&](size_t j) {
        return fit_of(reg_type_code(key_of(b, h.keys[j]).type_byte), value, length);
    };
    if (below_kept_line(b, i, name)) {
        return past;
    }
    if (fit(past) == FIT_REFUSED && fit(i) != FIT_REFUSED) {
        return i; // the key past it cannot take the line, and key i can
    }
    return (ahead.all && lines <= after) || fit(past) > fit(i) ? past : i;
}

size_t units_apart(size_t u, size_t at)
{
    return u > at ? u - at : at - u;
}

// Whether the line placed last is of this name: a line that pairs with
// nothing then joins its key (rule 6).
bool after_line_of_name(const block_state* b, byte_view name)
{
    return !b->entries.empty() && equal_text(slot_name(b, b->entries.back().slot), name);
}

// The first deleted element after `kept` that no line ahead shows
// exactly, or NO_ITEM. Those before it are taken or kept for a line ahead:
// a few, as only the lines ahead keep elements while `kept` waits.
uint32_t after_kept_for_later(const block_state* b, uint32_t kept, uint32_t until, byte_view name,
                              const lines_ahead& ahead)
{
    constexpr uint32_t SCANNED = 2 * LINES_AHEAD + EXACT_LOOKAHEAD;
    uint32_t end = std::min(until, kept + 1 + SCANNED);
    for (uint32_t u = kept + 1; u < end; ++u) {
        if (b->unit_used[u] != 0) {
            continue;
        }
        const text_unit& unit = b->units->units[u];
        char room[NUMBER_TEXT_ROOM];
        value_shown shown =
            element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, room);
        if (!shown_ahead(b, ahead, name, shown)) {
            return u;
        }
    }
    return NO_ITEM;
}

// The first element left in the hunk of a key named `name`, or NO_ITEM.
uint32_t first_left_named(const block_state* b, byte_view name)
{
    const hunk_keys& h = b->hunk;
    const uint32_t* low =
        std::lower_bound(h.keys.begin(), h.keys.end(), name, [&](uint32_t k, byte_view key) {
            return bytes_before(shown_name(key_of(b, k)), key);
        });
    uint32_t first = NO_ITEM;
    for (auto j = static_cast<size_t>(low - h.keys.begin());
         j < h.keys.size() && j < static_cast<size_t>(low - h.keys.begin()) + KEYS_PASSED &&
         same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        first = std::min(first, first_left(b, j));
    }
    return first;
}

// How many of the first `count` lines ahead take a place among the hunk's
// elements before one that pairs with unit x: not lines of new keys, nor
// those of another name whose next deleted element lies before x (they
// pair there, not between).
size_t template_lines_before(const block_state* b, const lines_ahead& ahead, size_t count,
                             byte_view name, uint32_t x)
{
    const char* text = b->p->text.data;
    size_t lines = 0;
    for (size_t i = 0; i < count; ++i) {
        const plain_line& line = ahead.lines[i];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (!names_key(b, line_name, nullptr)) {
            continue;
        }
        if (!same_bytes(line_name, name)) {
            uint32_t first = first_left_named(b, line_name);
            if (first != NO_ITEM && first < x) {
                continue;
            }
        }
        ++lines;
    }
    return lines;
}

// Where the next element x of the hunk's key `i` is exactly the line of
// its name at `index` among the lines ahead (`named_before` lines of the
// name before it), and that line keeps x's key when paired in order: the
// first of the lines of the name in sight after it that is exactly one of
// the next few elements after x and that pairing in order, moving each
// line of the name on by one, costs that element's key or bytes (it would
// take another element, of another key or type, or none). Its
// element, the one in order, its index and whether bytes are lost go to
// `kept`, `in_order`, `at` and `loses_bytes`; false when there is none.
bool shifted_run_loses(const block_state* b, size_t i, uint32_t x, byte_view name,
                       const lines_ahead& ahead, size_t index, size_t named_before, uint32_t* kept,
                       uint32_t* in_order, size_t* at, bool* loses_bytes)
{
    // The elements of the name after x, in order: those the lines ahead
    // take with x kept back, and a few more.
    constexpr size_t MOST = LINES_AHEAD + EXACT_LOOKAHEAD + 1;
    uint32_t after[MOST];
    size_t count = 0;
    const hunk_keys& h = b->hunk;
    for (size_t j = i; j < h.keys.size() && j < i + KEYS_PASSED && count < MOST &&
                       same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        for (uint32_t u = j == i ? x + 1 : h.next[j]; u < h.until[j] && count < MOST; ++u) {
            if (b->unit_used[u] == 0) {
                after[count++] = u;
            }
        }
    }
    const char* text = b->p->text.data;
    size_t named = named_before;
    for (size_t k = index + 1; k < ahead.count; ++k) {
        const plain_line& line = ahead.lines[k];
        if (!same_bytes(byte_view{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                                  line.name_end - line.name_begin},
                        name)) {
            continue;
        }
        ++named;
        // The element after x that it shows exactly, if any: a line
        // inserted between two left alone moves neither off its element.
        uint32_t own = NO_ITEM;
        size_t length = line.value_end - line.value_begin;
        for (size_t e = 0; e < count && own == NO_ITEM; ++e) {
            const text_unit& unit = b->units->units[after[e]];
            char room[NUMBER_TEXT_ROOM];
            value_shown shown =
                element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, room);
            if (length == shown.size &&
                (length == 0 || std::memcmp(text + line.value_begin, shown.data, length) == 0)) {
                own = after[e];
            }
        }
        if (own == NO_ITEM) {
            continue; // a changed line: it moves on as well, and loses nothing
        }
        const text_unit& unit = b->units->units[own];
        uint8_t code = reg_type_code(key_of(b, unit.key).type_byte);
        uint32_t next = named < count ? after[named] : in_order_after(b, i, x, named);
        if (next == own) {
            continue;
        }
        bool same_type = next != NO_ITEM &&
                         reg_type_code(key_of(b, b->units->units[next].key).type_byte) == code;
        *loses_bytes = !same_type || !text_gives_back(b, own);
        if (*loses_bytes || b->units->units[next].key != unit.key) {
            *kept = own;
            *in_order = next;
            *at = k;
            return true;
        }
    }
    return false;
}

// Whether the next element of the hunk's key `i`, whose text a line of its
// name a little ahead shows exactly, is kept for that line rather than
// paired with the line placed now. In-order pairing stands unless it would
// cost that line what the element holds: bytes its text hides (it would
// pair with an element of another type, or be read as a new line), or its
// key, where the element sits no further from that line's place in the
// hunk than the one in-order pairing gives it. And the line placed now must
// still have a place: an element after the kept one, or the key of its
// name right above.
bool keeps_back(const block_state* b, size_t i, byte_view name, value_shown shown,
                const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    uint32_t x = h.next[i];
    size_t index, named_before;
    if (!exact_line_ahead(b, ahead, name, shown, &index, &named_before)) {
        return false;
    }
    uint32_t y = in_order_after(b, i, x, named_before);
    uint32_t x_key = b->units->units[x].key;
    bool same_type = y != NO_ITEM && reg_type_code(key_of(b, b->units->units[y].key).type_byte) ==
                                         reg_type_code(key_of(b, x_key).type_byte);
    bool loses_bytes = !same_type || !text_gives_back(b, x);
    bool instead = after_kept_for_later(b, x, h.until[i], name, ahead) != NO_ITEM;
    bool joins_above = after_line_of_name(b, name);
    if (!instead && !joins_above) {
        return false;
    }
    if (!loses_bytes && b->units->units[y].key == x_key) {
        // That line keeps its key in order, but the lines of its name
        // right after it that are exactly the elements after x may not:
        // pairing in order moves each of them one element on.
        if (!shifted_run_loses(b, i, x, name, ahead, index, named_before, &x, &y, &index,
                               &loses_bytes)) {
            return false;
        }
    }
    if (loses_bytes) {
        return true;
    }
    // Another key in order: kept back where this line then joins the key
    // of its name right above it, crossing nothing, or where the element
    // sits no further from that line's place than the one in order. That
    // place: as far past the last element a line of the hunk paired with
    // as it is past this line (lines of new keys, and of names whose
    // deleted elements lie before it, take no place), or, with
    // none paired, counted from the hunk's start.
    size_t here = h.reached > h.lo ? h.reached : h.lo + h.lines - 1;
    size_t at = here + template_lines_before(b, ahead, index, name, x) + 1;
    return (!instead && joins_above) || units_apart(x, at) <= units_apart(y, at);
}

// Whether a line of `name` right after the lines of another key of its
// name fits that key better than key `k`; right after a kept line of it,
// whether it fits that key at all, where `k` would not give it back as
// written and that key would.
template <typename not_this_line_t>
bool joins_key_above(const block_state* b, byte_view name, uint32_t k, const char* value,
                     size_t length, not_this_line_t not_this_line)
{
    if (b->entries.empty()) {
        return false;
    }
    uint32_t above = b->entries.back().slot;
    if (above == k || !same_bytes(slot_name(b, above), name)) {
        return false;
    }
    auto code_of = [&](uint32_t slot) {
        if (slot < b->key_count) {
            return reg_type_code(key_of(b, slot).type_byte);
        }
        return TYPE_STRING; // a new key's type is that of its text
    };
    // Right after a line of that key left alone, an insertion there joins
    // it (rule 6) unless only key `k` gives it back as written; where key
    // k's next element may be this line's (`not_this_line()` false), the line
    // is that element changed (rule 5) and pairs with it.
    int above_fit = fit_of(code_of(above), value, length);
    int k_fit = fit_of(code_of(k), value, length);
    if (b->entries.back().kind == entry_kind::KEPT) {
        return above_fit != FIT_REFUSED &&
               (above_fit == FIT_AS_WRITTEN || k_fit != FIT_AS_WRITTEN) && not_this_line();
    }
    return above_fit > k_fit;
}

// Whether a deleted element between the last one a line of the hunk paired
// with and `u` is exactly a line ahead (a line the search set aside): a
// line before that one pairs with nothing after it.
bool kept_between(const block_state* b, const lines_ahead& ahead, uint32_t u)
{
    constexpr uint32_t SCANNED = 16;
    const hunk_keys& h = b->hunk;
    auto from = static_cast<uint32_t>(std::max<size_t>(h.reached, h.lo));
    for (uint32_t v = from; v < u && v < from + SCANNED; ++v) {
        const text_unit& unit = b->units->units[v];
        if (unit.key == SECTION_LINE || b->unit_used[v] != 0) {
            continue;
        }
        const template_key& key = key_of(b, unit.key);
        char room[NUMBER_TEXT_ROOM];
        if (shown_ahead(b, ahead, shown_name(key),
                        element_text(reg_type_code(key.type_byte), unit.value, room))) {
            return true;
        }
    }
    return false;
}

// Whether the line placed now, right after the lines of another key of its
// name, is a line inserted between that key and the next element of the
// hunk's key i, which the next line of its name shows exactly: the lines of
// its name in sight outnumber the elements of the name left (those further
// on only add to them), so one of them is new, and pairing in order would
// give this one the element that line shows. It joins the key above
// (rule 6).
bool inserted_between_keys(block_state* b, size_t i, byte_view name, const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    uint32_t x = h.next[i];
    if (!after_line_of_name(b, name) || b->entries.back().slot == b->units->units[x].key) {
        return false;
    }
    size_t index, named_before;
    if (!exact_line_ahead(b, ahead, name, unit_shown(b, x), &index, &named_before) ||
        named_before != 0) {
        return false;
    }
    size_t lines = 1 + named_ahead(b, ahead, name);
    return in_order_after(b, i, x, lines - 2) == NO_ITEM;
}

// Whether the line placed now is right after a line of another key of its
// name that kept its element by its exact text, the next element of the
// hunk's key i lying before that one, and no element of the name is left
// after it: pairing with one before would cross that line, so the line
// joins the key above (rule 6), and fails there where that key cannot
// take it. (With elements after it, those before still pair: rule 5; nor
// does it join where only the hunk's key gives it back as written, an
// int's text after a kept float, say.)
bool crosses_kept_line(const block_state* b, size_t i, byte_view name, const char* value,
                       size_t length)
{
    const hunk_keys& h = b->hunk;
    uint32_t u = h.next[i];
    if (b->entries.empty()) {
        return false;
    }
    const block_entry& above = b->entries.back();
    if (above.kind != entry_kind::KEPT || above.unit == NO_ITEM || above.unit <= u ||
        above.slot == b->units->units[u].key || !same_bytes(slot_name(b, above.slot), name)) {
        return false;
    }
    if (fit_of(reg_type_code(key_of(b, b->units->units[u].key).type_byte), value, length) ==
            FIT_AS_WRITTEN &&
        fit_of(reg_type_code(key_of(b, above.slot).type_byte), value, length) != FIT_AS_WRITTEN) {
        return false;
    }
    // Up to a bound on the keys passed, so that pairing stays linear.
    size_t j = i;
    for (; j < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[j])), name); ++j) {
        if (j == i + KEYS_PASSED) {
            return false;
        }
        for (uint32_t v = std::max(h.next[j], above.unit + 1); v < h.until[j]; ++v) {
            if (b->unit_used[v] == 0) {
                return false;
            }
        }
    }
    return true;
}

// Whether the line placed now, right after the lines of another key of its
// name, would pair with an element of key i before a line of key i that the
// hunk kept by its exact text, no element of the name being left after that
// line: the line is one inserted after the key above, which it joins
// (rule 6), rather than move across that line.
bool crosses_own_kept_line(const block_state* b, size_t i, byte_view name)
{
    const hunk_keys& h = b->hunk;
    uint32_t u = h.next[i];
    uint32_t kept = h.last_kept;
    const growable<text_unit>& units = b->units->units;
    if (kept == NO_ITEM || kept <= u || units[kept].key != units[u].key ||
        !after_line_of_name(b, name) || b->entries.back().slot == units[u].key) {
        return false;
    }
    // Up to a bound on the keys passed, so that pairing stays linear.
    for (size_t j = i; j < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        if (j == i + KEYS_PASSED) {
            return false;
        }
        for (uint32_t v = std::max(h.next[j], kept + 1); v < h.until[j]; ++v) {
            if (b->unit_used[v] == 0) {
                return false;
            }
        }
    }
    return true;
}

// The first of the hunk's keys (sorted by name) not before `name`.
size_t first_named(block_state* b, byte_view name)
{
    hunk_keys& h = b->hunk;
    if (equal_text(name, h.last_name)) {
        return h.last_first;
    }
    // Mostly the line is of the key of the unit after the last one paired
    // (a text that changes every line): then its name group is known, and
    // the keys are searched by number.
    size_t after = std::max<size_t>(h.reached, h.lo);
    uint32_t k = after < h.hi ? b->units->units[after].key : SECTION_LINE;
    const uint32_t* low;
    if (k != SECTION_LINE && equal_text(shown_name(key_of(b, k)), name)) {
        uint32_t group = b->key_group[k];
        low = std::lower_bound(h.keys.begin(), h.keys.end(), group,
                               [&](uint32_t key, uint32_t g) { return b->key_group[key] < g; });
    } else {
        low = std::lower_bound(h.keys.begin(), h.keys.end(), name, [&](uint32_t key, byte_view n) {
            return bytes_before(shown_name(key_of(b, key)), n);
        });
    }
    h.last_name = name;
    h.last_first = static_cast<size_t>(low - h.keys.begin());
    return h.last_first;
}

// Rule 5: the next deleted element of the hunk whose key has this name, or
// NO_ITEM; that of a later key of the name, or one a few further on, when
// its text is exactly the line's value.
// The next one is kept for a line a little further on whose value is
// exactly its text (a match rule 1 dropped): this line then takes the one
// after it, so that the lines after it still pair up in order (or, right
// after another key of its name that gives its text back where this key
// would not, or with none after it, replaces nothing).
uint32_t pair_with_deleted(block_state* b, byte_view name, const char* value, size_t length,
                           const lines_ahead& ahead)
{
    hunk_keys& h = b->hunk;
    size_t first = first_named(b, name);
    auto named = [&](size_t i) {
        return i < h.keys.size() && equal_text(shown_name(key_of(b, h.keys[i])), name);
    };
    // The first key of this name with an element left, and that element.
    size_t i = first;
    for (; named(i); ++i) {
        h.next[i] = first_left(b, i);
        if (h.next[i] < h.until[i]) {
            break;
        }
    }
    if (!named(i)) {
        return NO_ITEM;
    }
    size_t past = past_kept_line(b, i, name, value, length, ahead);
    if (past != i && !exact_in_key(b, i, name, value, length, ahead)) {
        i = past;
        h.next[i] = std::max(first_left(b, i), h.reached);
        while (b->unit_used[h.next[i]] != 0) {
            ++h.next[i];
        }
    } else if (below_kept_line(b, i, name) && !exact_in_key(b, i, name, value, length, ahead)) {
        // No element of the name is left below that line: this one replaces
        // nothing, and joins the key of its name above it (rule 6).
        return NO_ITEM;
    }
    const text_unit& next = b->units->units[h.next[i]];
    // From the cache, as the merge compares the line with it again once
    // paired (same_as_element); fetched again below, as the lookups between
    // may take its slot.
    value_shown shown = unit_shown(b, h.next[i]);
    bool exact = length == shown.size && equal_bytes(value, shown.data, length);
    if (exact) {
        return h.next[i]++;
    }
    // The next element of another key of this name that is exactly the
    // line, where this key would not give the line back as the converter
    // writes a number, or where lines of the hunk already paired with
    // elements after this key's next one.
    // Or where that element sits nearer the line's place in the hunk.
    // (Not where one of this key's next few elements is exactly the line:
    // that one is taken below.)
    bool others =
        (named(first + 1) || i != first) && !exact_in_key(b, i, name, value, length, ahead);
    if (others) {
        bool any = h.reached > h.next[i] || fit_of(reg_type_code(key_of(b, next.key).type_byte),
                                                   value, length) != FIT_AS_WRITTEN;
        size_t at = h.lo + h.lines - 1; // the unit at the line's place
        auto apart = [&](size_t u) { return u > at ? u - at : at - u; };
        // Keys with no element left count not, up to a bound on the keys
        // passed. Past the first few, where key i would not give the line
        // back as written, the keys that would are still looked at: a line
        // left alone among many keys of its name of other types keeps its
        // own.
        bool retyped =
            fit_of(reg_type_code(key_of(b, next.key).type_byte), value, length) != FIT_AS_WRITTEN;
        size_t tried = 0;
        for (size_t j = i; named(j) && (retyped || tried < KEYS_TRIED) && j < i + KEYS_PASSED;
             ++j) {
            uint32_t from = first_left(b, j);
            h.next[j] = from;
            if (from == h.until[j]) {
                continue;
            }
            ++tried;
            if (tried > KEYS_TRIED && fit_of(reg_type_code(key_of(b, h.keys[j]).type_byte), value,
                                             length) != FIT_AS_WRITTEN) {
                continue;
            }
            // The few looked at are elements left: those lines took are
            // passed over, not counted (up to a bound, so that pairing
            // stays linear).
            uint32_t looked = 0;
            uint32_t end = std::min(h.until[j], from + 1 + EXACT_LOOKAHEAD + USED_PASSED);
            for (uint32_t u = from; j != i && u < end && looked <= EXACT_LOOKAHEAD; ++u) {
                looked += b->unit_used[u] == 0 ? 1u : 0u;
                if (b->unit_used[u] == 0 && same_as_unit(b, u, value, length) &&
                    (any || apart(u) < apart(h.next[i]) ||
                     leaves_none_unpaired(b, ahead, name, j, u))) {
                    if (u == from) {
                        h.next[j] = u + 1;
                    }
                    return u;
                }
            }
        }
    }
    uint32_t end = std::min(h.until[i], h.next[i] + 1 + exact_reach(b, i, name, ahead));
    for (uint32_t u = h.next[i] + 1; u < end; ++u) {
        if (b->unit_used[u] == 0 && same_as_unit(b, u, value, length)) {
            return u;
        }
    }
    // Rule 6: right after another key of its name that fits the line
    // better, the line joins that key. Right after a line of it left alone,
    // so does a line whose element is kept for a line ahead, or lies before
    // the element a line of the hunk kept by its exact text (pairing with it
    // would cross that line). (Where the lines ahead stop at a line that
    // fails, whether they show that element is not known: the line joins,
    // so that the pack fails at the first wrong line.)
    auto not_this_line = [&] {
        return ahead.stopped || h.next[i] < h.reached ||
               shown_ahead(b, ahead, name, unit_shown(b, h.next[i]));
    };
    if (joins_key_above(b, name, next.key, value, length, not_this_line) ||
        crosses_kept_line(b, i, name, value, length) || crosses_own_kept_line(b, i, name)) {
        return NO_ITEM;
    }
    if (inserted_between_keys(b, i, name, ahead)) {
        return NO_ITEM;
    }
    if (keeps_back(b, i, name, unit_shown(b, h.next[i]), ahead)) {
        // Right after the lines of another key of its name, the line sits
        // between that key and the element kept: it joins the key above.
        if (after_line_of_name(b, name) && b->entries.back().slot != next.key) {
            return NO_ITEM;
        }
        return after_kept_for_later(b, h.next[i], h.until[i], name, ahead);
    }
    if (kept_between(b, ahead, h.next[i])) {
        return NO_ITEM;
    }
    return h.next[i]++;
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
                                    stopped || (pos >= to && cut)},
                        below, to)) {
            return false;
        }
        ++first;
        --count;
    }
}

} // namespace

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
