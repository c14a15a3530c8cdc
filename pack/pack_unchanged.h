// The alignment of the edited text with the template's text, with the fast
// path of unchanged text.
//
// Sections are written and compared one at a time: from the head while each
// section's text is exactly the edited text at that point, then from the
// tail likewise. The sections between are aligned between their section
// lines that the edited text keeps: those lines first, then each stretch
// between two of them, written out and aligned line by line (pack_align.h);
// a stretch's sections unchanged at its start are taken as they are once
// written, so that a changed one is written once and never compared first.
// So an unchanged text is compared at the cost of writing it once, and no
// text is ever held twice, nor a search's tables for more than a stretch.
// The length of each unit of a section written out that differs is noted
// (template_text.h), and, where it holds many elements a key, its keys, so
// that the merge lists its units without writing or measuring its text
// again, nor reading its records where every string shows all its bytes.
//
// The section lines kept are found by a search of their names; where a
// name is shared (several template sections hold it, or the text holds it
// more than once), only the lines of names of their own are kept from it,
// and between those a shared line whose block's text one template section
// and one block of the text hold is that section whole, the rest searched
// by their names between those: so a section deleted beside namesakes
// leaves the others' blocks with their own sections. A section of the
// unchanged head whose block goes on with a value line is left to that
// search.
//
// Fills p->section_begin (where each section starts in the template's
// whole text), p->section_line when an observer wants line numbers,
// p->lengths, p->section_lengths and p->noted_keys, and p->runs. False on
// failure (out of memory).
#pragma once

#include "pack/pack_state.h"

bool align_with_template(pack_state* p);

// A section's start in p->section_lengths that no length was noted for.
inline constexpr size_t NO_LENGTHS = ~size_t{0};

// The units of template section s, listed as list_section_units lists them;
// from the lengths the alignment noted where it wrote the section out.
[[nodiscard]] bool list_units_of(const pack_state* p, uint32_t s, growable<template_key>* keys,
                                 growable<text_unit>* units);
