// The state one pack_reg call shares between its stages (pack_driver.cpp
// sets it up, pack_merge.cpp and pack_values.cpp read and write it).
//
// Invariants, once pack_reg has set them up:
// - `text` is the edited text (a UTF-8 BOM skipped); `sections` and
//   `section_begin` are the template's sections and where each starts in
//   the template's own text in the same line end (pack_unchanged.h), which
//   is never held whole.
// - `runs` are the aligned runs of lines, in order on both sides; `pieces`
//   cut them into template units left alone, one section at a time; no
//   unit lies in two pieces.
// - `blocks` are the edited text's sections in order; each piece lies in
//   the block its edited-text position falls in. `assigned` is written once
//   by assign_sections and read only after.
// - The output (`out`, `out_keys`, `out_sections`, `written`) only grows;
//   `failure` is written once, by fail_at, and the pack stops.
#pragma once

#include "ini/ini_reader.h"
#include "pack/pack_align.h"
#include "pack/pack_driver.h"
#include "pack/pack_template.h"
#include "pack/template_text.h"
#include "reg/growable.h"
#include "reg/writer.h"

#include <cstddef>
#include <cstdint>

// Template units left alone, all in one section: units [first_unit,
// end_unit) of its unit list, or the whole section.
struct text_piece {
    uint32_t section;
    uint32_t first_unit;
    uint32_t end_unit;
    bool whole;
    size_t t_begin, t_end; // in the template's text
    size_t e_begin, e_end; // in the edited text
};

// One section of the edited text, from its section line to the next.
struct text_block {
    size_t e_begin;
    size_t e_end;
    size_t first_piece; // the pieces inside: [first_piece, end_piece)
    size_t end_piece;
    uint32_t line_section; // the template section whose line, left alone, starts it
    byte_view name;        // its shown name
    uint32_t assigned;     // the template section it is, or NO_ITEM for a new one
};

// How many units of template section `section` a block leaves alone.
struct block_score {
    uint32_t block;
    uint32_t section;
    size_t units;
};

// What the position check needs of each section written.
struct section_written {
    size_t line;          // where its section line starts in the edited text
    size_t last_key_line; // where its last key's first line starts
};

struct pack_state {
    // The inputs.
    ini_text text;
    size_t text_offset; // of `text` in the caller's bytes: 3 after a UTF-8 BOM
    const unsigned char* template_data;
    size_t template_size;
    bool has_template;
    growable<template_section> sections;
    growable<size_t> section_begin; // one per section, then the whole text's size
    growable<size_t> section_line;  // likewise, the line each starts on (for an observer)
    // The unit lengths of the sections the alignment wrote out, and where
    // each section's start (NO_LENGTHS for one never written whole).
    unit_lengths lengths;
    growable<lengths_at> section_lengths;
    // The keys of those sections, as load_template_keys gave them, so that
    // listing their units again reads nothing of the template's records.
    growable<template_key> noted_keys;

    // The alignment and the structure of the edited text.
    growable<aligned_run> runs;
    growable<text_piece> pieces;
    growable<text_block> blocks;
    growable<block_score> scores;
    name_index section_names;

    // The output.
    packed_reg* out;
    pack_failure* failure;
    reg_entries out_keys;
    reg_entries out_sections;
    growable<section_written> written;

    size_t reported;          // the text position last reported to the progress
    size_t template_reported; // likewise, the template position
    bool template_in_order;   // its section bodies lie in directory order

    // The change records.
    pack_change_counts counts;
    pack_observer observer;
};

// Tells the caller's progress (pack_driver.h), now and then, that the text
// before `pos` is read: positions only go forward within a pass.
void report_progress(pack_state* p, size_t pos);
// Likewise for the template, when its sections lie in order: the sections
// before the body at `pos` are done with in this pass.
void report_template_progress(pack_state* p, size_t pos);
// Starts another pass over the inputs (the alignment's stretches, the
// pieces, the blocks, the writing): the positions reported go forward again
// from the start, each pass reading again what an earlier one let go.
void begin_input_pass(pack_state* p);

// Fills `failure` for the line holding `pos` and returns false.
bool fail_at(pack_state* p, pack_error error, size_t pos);
// For a table or buffer that could not be had.
bool fail_memory(pack_state* p);
