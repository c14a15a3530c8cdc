// The lines of the edited text that the alignment did not keep, read as
// ordinary lines, and the values parsed from them.
//
// read_plain_line reads one such line:
// - a blank line, or one starting with ';' or '#' that holds no '=', is
//   skipped;
// - in LF text, a line ending in CR is refused (MIXED_LINE_ENDS): the CR
//   would be stored where the user sees none (read_cr_line reads one as a
//   value line all the same, for the merge to take only as a template
//   element of exactly its text: the template's own line);
// - a line starting with '[' and ending with ']' is a section line;
// - otherwise a line holding '=' is a value line, its name the longest of
//   the given names holding '=' that, with '=', begins the line, failing
//   them everything before the first '='; any other line is an error
//   (ini_reader.h words them).
//
// append_value_text parses a value for a key's type and appends its bytes:
// int32 exactly as the converter writes one, float32 from any decimal
// (correctly rounded), string as its bytes; a zero byte is refused, as the
// converter could never write it back. text_type is the type of a new key
// from its values: int32 when every one is the converter's text of an
// int32, float32 when every one is that of a float32, otherwise string.
#pragma once

#include "pack/pack_state.h"

#include <cstddef>
#include <cstdint>

enum class plain_kind : uint8_t { SKIPPED, SECTION, VALUE };

struct plain_line {
    plain_kind kind;
    size_t begin;      // the line
    size_t next;       // the next line
    size_t name_begin; // SECTION, VALUE
    size_t name_end;
    size_t value_begin; // VALUE
    size_t value_end;
    bool exact_only; // a line of LF text ending in CR: only a deleted element of its text
};

// Names holding '=' that a value line may begin with.
struct equals_names {
    const template_key* keys;
    const uint32_t* list;
    size_t count;
};

// Reads the line at `pos` (which ends before `end`). False on failure.
bool read_plain_line(pack_state* p, size_t pos, const equals_names& names, plain_line* line);

// A value line of LF text that ends in CR, read with the CR in its value
// (exact_only set): false for a line with no '=' or a section line.
bool read_cr_line(const pack_state* p, size_t pos, plain_line* line);

// Whether a name has spaces or tabs at either end, and `trimmed` is it
// without them.
bool has_outer_spaces(byte_view name, byte_view* trimmed);

bool append_value_text(pack_state* p, uint8_t code, size_t value_begin, size_t value_end,
                       size_t line);

// Accumulates text_type over values.
struct type_vote {
    bool all_int = true;
    bool all_float = true;
};
void vote_type(type_vote* vote, const char* text, size_t length);
uint8_t voted_type(const type_vote& vote);
