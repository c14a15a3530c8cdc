// The value printers: one per type code, each turning the values of one key
// into "name=value\n" lines.
//
// A printer starts reading at the reader's current position, which the driver
// leaves right after the key header, reads the key's `count` elements and
// writes one line per element to `out`, in stored order. It never seeks; where
// it leaves the reader does not matter.
//
// Return value: 0 when every element was read and printed; -1 when a read came
// up short, with the reader's `fault` saying where, and -1 with no fault when
// the key's lines met a failed write (out->error). A numeric key's elements
// are one read, so such a key prints all its lines or none; string elements
// are read one at a time, so the lines of the elements read in full stay.
#pragma once

#include "ini/out_buffer.h"
#include "reg/format.h"
#include "reg/reader.h"

#include <cstdint>

// What a printer needs of a key, from its header. (The key directory's tag
// and offset are the walk's business: no printer reads them.)
struct key_descriptor {
    uint8_t type;              // the type code, ARRAY_FLAG already cleared
    uint16_t name_length;      // bytes in `name`
    const unsigned char* name; // the name's bytes in the file, valid during the call
    uint16_t count;            // elements: from the record for arrays, otherwise 1
};

using value_printer = int (*)(reg_reader* in, const key_descriptor* key, out_buffer* out);

int print_int32_values(reg_reader* in, const key_descriptor* key, out_buffer* out);
int print_float32_values(reg_reader* in, const key_descriptor* key, out_buffer* out);
int print_string_values(reg_reader* in, const key_descriptor* key, out_buffer* out);

// Indexed by type code; the caller checks the code against TYPE_CODE_COUNT.
inline constexpr value_printer value_printers[TYPE_CODE_COUNT] = {
    print_int32_values,
    print_float32_values,
    print_string_values,
};
