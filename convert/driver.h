// The converter driver: one REG file's bytes in, INI text and messages out.
//
// convert_reg checks the signature, reports the section count, walks every
// section and key in directory order (reaching each body and record by an
// absolute seek), hands each key to the printer its type code selects,
// flushes the INI text and reports the outcome. It returns the exit status:
//   0  the whole file was converted and written; "success" was reported
//   1  wrong signature, a damaged file or a write failure; exactly one
//      "failed: " line was reported, and the INI text of everything read in
//      full before the fault has been flushed to `out`
#pragma once

#include "ini/out_buffer.h"
#include "ini/value_printers.h"
#include "lib/messages.h"
#include "reg/growable.h"

#include <cstddef>
#include <cstdint>

struct section_entry {
    uint16_t tag;         // carried from the section directory, never interpreted
    uint32_t offset;      // of the section body, from the start of the file
    uint16_t key_count;   // filled when the section is visited
    uint16_t name_length; // filled when the section is visited
};

// The walk's table of sections, owned by the caller and sized from the 16-bit
// section count (at most 65,535 entries). Keeping it outside the walk lets a
// fault guard abandon the walk's frames without skipping any destructor. A
// section's key directory needs no table of its own: its entries are read
// where they lie in the mapped file. A caller that reserves room for 65,535
// entries beforehand takes the one allocation out of the walk; otherwise
// storage that cannot be had for the table ends the walk with "not enough
// memory".
struct conversion_tables {
    growable<section_entry> sections;
};

int convert_reg(const unsigned char* data, size_t size, conversion_tables* tables, out_buffer* out,
                message_sink messages);

// The text of one section of a file, its body at `offset`, exactly as
// convert_reg writes it within the whole file's text: dovrin-pack compares
// an unchanged text with it. False when a read of the file fails (the
// reader records nothing the caller sees) or the text met a failed write.
bool convert_section(const unsigned char* data, size_t size, uint32_t offset, out_buffer* out);
