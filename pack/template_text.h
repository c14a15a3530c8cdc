// The converter's text of the template, written by the pack core itself so
// that the merge knows where each line came from.
//
// The text is exactly what dovrin writes for the template (sections and
// keys in directory order, "[name]" and "name=value" lines, names and
// strings up to their first zero byte, numbers as number_text.h writes
// them), in the edited text's line end: in CR LF text every newline, those
// inside names and strings included, is CR LF, as the converter's text mode
// writes it.
//
// A unit is what one REG field shows as text: a section's line, or one
// element's line (both may span several lines of text when a name or a
// string holds a newline). Units are listed per section, on demand, with
// where each starts in the template's text. Nothing here prints; a buffer
// that cannot be had gives false.
#pragma once

#include "pack/pack_template.h"
#include "reg/growable.h"

#include <cstddef>
#include <cstdint>

// The section line's unit has no key.
inline constexpr uint32_t SECTION_LINE = NO_ITEM;

struct text_unit {
    size_t t_begin;             // first byte in the template's text
    const unsigned char* value; // the element's bytes (nullptr for a section line)
    uint32_t key;               // SECTION_LINE, or the key's index in its section
    uint32_t element;
};

// A growable text: bytes appended, never read back through it.
struct text_bytes {
    growable<char> bytes;
};

// The length of each unit's text, in order, noted as a section's text is
// written, so that its units can be listed again without writing or
// measuring that text (a float's text costs most of a line's). A length
// below LONG_UNIT is one byte; a longer one is LONG_UNIT there and its
// length in `long_ones`.
inline constexpr uint8_t LONG_UNIT = 255;
struct unit_lengths {
    growable<uint8_t> bytes;
    growable<size_t> long_ones;
};
// A section whose keys are not noted with its lengths.
inline constexpr size_t NO_KEYS = ~size_t{0};

// Where one section's lengths start in a unit_lengths. `strings_whole`:
// every string of the section shows all its bytes in LF text, so that each
// string's bytes follow from its line's length, and listing the units
// never reads the strings themselves.
struct lengths_at {
    size_t byte;
    size_t long_one;
    bool strings_whole = false;
    size_t first_key = NO_KEYS; // of its keys in the pack's noted keys (pack_state.h)
};

// The units of one section as list_section_units lists them, from the
// lengths noted for it from `at` on and its keys, already in `keys` (as
// load_template_keys gives them): nothing of the template is read but
// what `at.strings_whole` leaves to read.
[[nodiscard]] bool list_units_of_keys(size_t t_begin, const unit_lengths& lengths, lengths_at at,
                                      const growable<template_key>& keys,
                                      growable<text_unit>* units);

// Appends the text of one section to `text`; `keys` is scratch. With
// `lengths`, each unit's length is appended to it, and `strings_whole`, if
// given, says whether lengths_at::strings_whole holds for them. LF text is
// written by the converter itself (convert_section), the fastest writer of
// it there is, and its units measured after, all but a float's by
// arithmetic.
[[nodiscard]] bool write_section_text(const unsigned char* data, size_t size,
                                      const template_section& section, bool crlf, text_bytes* text,
                                      growable<template_key>* keys, unit_lengths* lengths = nullptr,
                                      bool* strings_whole = nullptr);

// For the LF text of one section written from `begin` to the end of
// `text`, without lengths: notes them now (so that a text only compared
// never pays for them), and whether lengths_at::strings_whole holds.
[[nodiscard]] bool note_written_lengths(const unsigned char* data, size_t size,
                                        const template_section& section, const text_bytes& text,
                                        size_t begin, growable<template_key>* keys,
                                        unit_lengths* lengths, bool* strings_whole);

// The units of one section as list_section_units lists them (without the
// text), from the lengths write_section_text noted for it from `at` on.
[[nodiscard]] bool list_units_from_lengths(const unsigned char* data, size_t size,
                                           const template_section& section, size_t t_begin,
                                           const unit_lengths& lengths, lengths_at at,
                                           growable<template_key>* keys,
                                           growable<text_unit>* units);

// The units of one section, their starts counted from `t_begin`, the start
// of its line; `units` ends with an entry at the section's end (key NO_ITEM,
// element NO_ITEM). `keys` receives the section's keys, `text` (cleared
// first) the section's text; with `text` nullptr the text is only counted,
// never stored.
[[nodiscard]] bool list_section_units(const unsigned char* data, size_t size,
                                      const template_section& section, bool crlf, size_t t_begin,
                                      growable<template_key>* keys, growable<text_unit>* units,
                                      text_bytes* text);

// The number of newlines in `length` bytes.
size_t count_newlines(const char* bytes, size_t length);

// The text of one element's value as the converter writes it: a number's
// text in `room` (NUMBER_TEXT_ROOM bytes), or the string's shown bytes.
struct value_shown {
    const unsigned char* data;
    size_t size;
};
value_shown element_text(uint8_t code, const unsigned char* value, char* room);

// The bytes of an element in the template.
inline size_t element_bytes(uint8_t code, const unsigned char* value)
{
    return code == TYPE_STRING ? size_t{2} + reg_load_u16(value) : NUMERIC_ELEMENT_SIZE;
}
