// Rule 5 of the merge (pack_merge.h): which deleted element of a hunk a
// changed value line replaces. Pairing goes in order, each key of a name
// keeping its elements' slots, and looks a few lines and elements ahead for
// exact text that a chance match of the alignment set aside. The placing of
// lines (pack_lines.cpp) reads the lines ahead and asks for each value
// line; the short compares and the cache of the deleted units' texts that
// both sides make for every line are here, inline. Nothing here prints; a
// failed allocation returns false.
#pragma once

#include "pack/pack_lines.h"
#include "pack/pack_values.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// A key's shown name by its slot: a template key's, or a new key's.
inline byte_view slot_name(const block_state* b, uint32_t slot)
{
    return slot < b->key_count ? shown_name(key_of(b, slot)) : b->new_keys[slot - b->key_count];
}

// Whether a template key of the block's section has this name (the first
// of them in `*first_key`, where not nullptr).
inline bool names_key(const block_state* b, byte_view name, uint32_t* first_key)
{
    size_t first, last;
    find_named(b->units->keys.data(), b->key_names, name, &first, &last);
    if (first_key != nullptr && first != last) {
        *first_key = b->key_names.order[first];
    }
    return first != last;
}

// Formats unit u's element into its slot of the cache (pack_lines.cpp).
void cache_unit_text(block_state* b, uint32_t u, size_t slot);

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

// Keys of one name in a hunk whose next element a line's exact text takes,
// and how many keys of the name, with elements left or none, are passed.
constexpr size_t KEYS_TRIED = 8;
constexpr size_t KEYS_PASSED = 64;
// Value lines read ahead of the one placed, where exact text is looked
// for: the placing of lines reads them (read_gap), the pairing looks at
// them.
constexpr uint32_t LINES_AHEAD = 8;

// The value lines after the one being placed, read once each, in order.
struct lines_ahead {
    const plain_line* lines;
    size_t count;
    bool all;      // they are all the value lines left of the hunk
    bool stopped;  // a line after them could not be read (the pack fails there)
    size_t resume; // where the lines after them begin
    size_t end;    // where the hunk's lines end
};

// Value lines after the lines ahead where a line left alone is looked for
// (shown_further). Bounded, so that pairing stays linear.
constexpr uint32_t LINES_FURTHER = 4 * LINES_AHEAD;

// Whether one of the lines ahead, or of the few value lines of the hunk
// after them, is of this name and its value exactly this text: a line
// left alone out of the lines' sight (pack_lines.cpp).
bool shown_further(block_state* b, const lines_ahead& ahead, byte_view name, value_shown shown);

// The first element of the hunk's key `i` left to pair: the next one not
// used. (A line kept by its exact text does not cut off the elements of
// other keys before it: where that line merely equals an element of a
// later key of its name, a chance match in a text that changes every line,
// the keys between would lose their elements and their lines become new
// keys.)
inline uint32_t first_left(const block_state* b, size_t i)
{
    const hunk_keys& h = b->hunk;
    uint32_t u = h.next[i];
    while (u < h.until[i] && b->unit_used[u] != 0) {
        ++u;
    }
    return u;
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
                           const lines_ahead& ahead);
