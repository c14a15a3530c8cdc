// Rules 5 and 6 of the merge (pack/pack_merge.h): the lines of one block of
// the edited text, in order, as entries of key slots: kept template elements,
// deleted ones replaced by changed lines, and inserted lines placed with the
// key of their name above or below, an empty template array of their name, or
// a new key.
#pragma once

#include "ini/number_text.h"
#include "pack/pack_blocks.h"

// Line numbers of positions met roughly in order, counted from the last.
struct line_counter {
    const char* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t line = 1;
};

size_t line_of(line_counter* counter, size_t pos);

struct change_log {
    line_counter text_lines;
    // The template line of the unit the last change named (template_line_of).
    uint32_t lines_section = NO_ITEM;
    uint32_t lines_unit = 0;
    size_t lines_line = 0;
    uint32_t lines_key = NO_ITEM; // and the newlines its name shows
    size_t name_lines = 0;
};

enum class entry_kind : uint8_t { KEPT, REPLACED, ADDED };

struct block_entry {
    uint32_t slot; // a key of the section, or keys.size() + a new key's number
    uint32_t unit; // the unit kept or replaced, NO_ITEM for an added line
    entry_kind kind;
    size_t line; // where its line starts in the edited text
    size_t value_begin;
    size_t value_end;
    // A KEPT entry stands for this many consecutive units of its key, all
    // left alone in one piece: `line` is the first one's.
    uint32_t units = 1;
};

// The deleted units of one hunk, by key name.
struct hunk_keys {
    size_t lo = 0, hi = 0; // the hunk's units: [lo, hi) of the section's list
    bool built = false;
    growable<uint32_t> keys;  // distinct keys, sorted by shown name, then position
    growable<uint32_t> next;  // beside keys: its next unit to pair
    growable<uint32_t> until; // beside keys: after its last unit in the hunk
    uint32_t reached = 0;     // after the last unit a line of the hunk paired with
    // The last unit of the hunk that a line kept by its exact text after
    // lines paired with units before it, and its key (NO_ITEM for none).
    uint32_t kept_unit = NO_ITEM;
    uint32_t kept_key = NO_ITEM;
    // The last unit of the hunk that any line kept by its exact text.
    uint32_t last_kept = NO_ITEM;
    size_t lines = 0; // value lines of the hunk placed so far
    // The name a line looked up last, and the first of its keys in `keys`:
    // consecutive lines mostly share a name.
    byte_view last_name{nullptr, ~size_t{0}};
    size_t last_first = 0;
    growable<uint64_t> sorted; // scratch of build_hunk, kept for the next hunk
    growable<uint32_t> spare;
};

// The text of the template's numbers met last while pairing, by unit: a
// line is compared with the next few deleted elements of its name, so each
// is formatted once, not once for every line that looks at it.
struct unit_text_cache {
    static constexpr size_t SLOTS = 128; // a power of two above the units looked at
    uint32_t unit[SLOTS];
    value_shown shown[SLOTS]; // a number's text in `text`, a string's in the template
    char text[SLOTS][NUMBER_TEXT_ROOM];
};

struct block_state {
    pack_state* p;
    change_log* log;
    section_units* units;
    const text_block* block;
    uint32_t s; // the template section, or NO_ITEM
    size_t key_count;
    growable<uint8_t> unit_used;
    growable<uint8_t> key_shown;
    growable<uint32_t> equals_keys;
    name_index key_names;
    // By key: the place in key_names.order of the first key of its name, so
    // that keys compare by name as numbers.
    growable<uint32_t> key_group;
    growable<block_entry> entries;
    growable<byte_view> new_keys;
    hunk_keys hunk;
    unit_text_cache shown; // for the units of section s
    size_t last_key_line;
};

const template_key& key_of(const block_state* b, uint32_t k);

// Readies the block's tables for its template section b->s (or none).
bool prepare_block(block_state* b);
// Rules 2, 5 and 6: the block's lines, in order, as b->entries.
bool collect_entries(block_state* b);
