// The search of the section lines (rule 3 of the merge, pack_merge.h):
// which of the edited text's section lines are the template's, and, where
// a name is shared (several template sections hold it, or the text holds
// it more than once), which block of the text is which section, each block
// aligned with a section's text alone. align_middle (pack_unchanged.cpp)
// runs these before the stretches between the kept lines. Nothing here
// prints; a failed allocation returns false.
#pragma once

#include "pack/pack_align.h"
#include "pack/pack_state.h"
#include "pack/template_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// What writing and aligning one section at a time reuses.
struct section_writer_scratch {
    text_bytes text;
    growable<template_key> keys;
    align_scratch align;
    growable<aligned_run> runs;
    growable<char> compare_room; // for match_section_at
};

// The text of section s in `scratch` (pack_unchanged.cpp).
bool write_one(pack_state* p, size_t s, section_writer_scratch* scratch);

// A section line's hash, for finding the shared names only (a collision
// merely makes a line shared): a word at a time, the last bytes in loads
// that may overlap the ones before, so no copy of a variable length is
// made; cheaper than the search's hash of whole lines.
inline uint64_t name_hash(const char* bytes, size_t length)
{
    constexpr uint64_t MIX = 0x9E3779B97F4A7C15u;
    auto load = [&](size_t at, size_t size) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + at, size); // size is 8 or 4: a plain load
        return word;
    };
    uint64_t hash = length * MIX;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        hash = (hash ^ load(at, 8)) * MIX;
        hash ^= hash >> 29;
    }
    if (at < length) {
        uint64_t last;
        if (length >= 8) {
            last = load(length - 8, 8);
        } else if (length >= 4) {
            last = load(0, 4) | load(length - 4, 4) << 32;
        } else {
            last = static_cast<unsigned char>(bytes[0]) |
                   uint64_t{static_cast<unsigned char>(bytes[length / 2])} << 8 |
                   uint64_t{static_cast<unsigned char>(bytes[length - 1])} << 16;
        }
        hash = (hash ^ last) * MIX;
    }
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93u;
    return hash ^ (hash >> 32);
}

// Whether edited section line `j` (its bytes `line`, its hash `hash`) is
// the template's section line of the same place: checked as each is found,
// while its bytes are in the cache, so that lines alike one for one are
// known without a second read of the text.
bool same_as_template_line(const growable<line_span>& t_anchors, const char* t_text,
                           const growable<uint64_t>& name_hashes, size_t j, const char* line,
                           size_t length);

// The search of the section lines. Where names are shared (of several
// sections, or a pasted copy), a section whose text the edited text holds
// exactly as a block, and no other template section does, is that block,
// beyond any other of its name: the names alone are searched first, and
// those of names of their own kept; between them, the shared lines known by
// their blocks' texts are searched alone and those kept taken as whole
// sections; the lines between those are then searched by their names.
// `*exact` marks the template's lines so kept whole, which the choice of
// blocks leaves as they are. Without shared names it is the search of the
// names alone; where, besides, the edited text's lines are the template's
// one for one (`lines_alike`, told as they were found), every line is kept
// with no search, and `*one_for_one` says so.
bool mark_section_lines(pack_state* p, size_t head, size_t e_to, const line_text& t,
                        const line_text& e, const growable<line_span>& t_anchors,
                        const growable<line_span>& e_anchors, const growable<uint64_t>& name_hashes,
                        bool lines_alike, align_scratch* align, growable<unsigned char>* t_changed,
                        growable<unsigned char>* e_changed, growable<unsigned char>* exact,
                        bool* one_for_one);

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
                   growable<unsigned char>* t_changed, growable<unsigned char>* e_changed,
                   const growable<unsigned char>& exact, const growable<uint64_t>& name_hashes);
