// One conversion of a mapped REG file under the fault guard: the program
// runs it, and the platform tests run it over a file that shrinks.
#pragma once

#include "convert/driver.h"
#include "platform/platform.h"

// Runs convert_reg over `file` under run_guarded. Returns true with
// convert_reg's exit status in `status`; or false when a load from the
// mapping faulted (the file shrank while mapped), with the faulting offset in
// `fault_offset` and `out` holding only lines that were read in full.
bool convert_guarded(const mapped_file* file, conversion_tables* tables, out_buffer* out,
                     message_sink messages, int* status, size_t* fault_offset);

// Gives `tables` room for the largest section count the format allows
// (65,535 entries, about 768 KiB of address space, only the entries a file
// uses ever touched), so that the walk never allocates: it can neither run
// out of memory halfway nor throw through the guard's frames. Returns false
// when there is not enough memory.
bool reserve_conversion_tables(conversion_tables* tables);
