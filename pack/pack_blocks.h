// Rules 2 and 3 of the merge (pack/pack_merge.h): the units the alignment
// left alone, cut into pieces of one section each, and the edited text cut
// into blocks at its section lines, each given the template section it is.
#pragma once

#include "pack/pack_state.h"

#include <algorithm>

// The first unit of `units` (sorted by start, ending in the section's end)
// that starts at or after `t`.
inline size_t first_unit_from(const growable<text_unit>& units, size_t t)
{
    const text_unit* found =
        std::lower_bound(units.begin(), units.end(), t,
                         [](const text_unit& u, size_t at) { return u.t_begin < at; });
    return static_cast<size_t>(found - units.begin());
}

// The units of one template section, listed when first needed.
struct section_units {
    uint32_t section = NO_ITEM;
    growable<template_key> keys;
    growable<text_unit> units; // ends with the section's end
};

bool load_units(pack_state* p, uint32_t s, section_units* loaded);

// Rule 2: fills p->pieces from p->runs.
bool find_pieces(pack_state* p, section_units* loaded);
// Rule 3: fills p->blocks and p->scores; refuses a value line before the
// first section line. The first line that read_plain_line refuses, or
// "[ Name ]" hiding a template section, is put in `deferred` (left as it is
// when there is none), with `stopped_at` where it starts.
bool find_blocks(pack_state* p, pack_failure* deferred, size_t* stopped_at);
// Rule 3: gives each template section its block.
bool assign_sections(pack_state* p);
