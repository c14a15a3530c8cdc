// What dovrin needs from the operating system, behind one small interface:
// the input file mapped read-only, raw writes to standard output and standard
// error, and a guard that turns a fault on the mapping (the file shrank while
// mapped, or its storage failed) into an ordinary return.
//
// platform_posix.cpp implements it for POSIX systems, platform_windows.cpp
// for Windows. On a platform whose standard output has a text mode,
// write_standard_output is where each newline becomes that platform's line
// end (on Windows, for standard error too). `path` is UTF-8 on Windows, and
// `error` a GetLastError code there.
#pragma once

#include <cstddef>

struct mapped_file {
    const unsigned char* data; // nullptr for an empty file
    size_t size;
};

enum class map_status {
    MAPPED,
    CANNOT_OPEN,  // missing, unreadable, or a directory
    NOT_MAPPABLE, // opened, but not a regular file or the mapping failed
};

// `error` receives the errno of a failed mapping, or 0 for "not a regular file".
map_status map_input_file(const char* path, mapped_file* file, int* error);
void unmap_input_file(mapped_file* file);

// An out_write_fn: writes every byte to standard output; returns 0 or errno.
int write_standard_output(void* context, const char* bytes, size_t length);

// A message_write_fn for standard error.
void write_standard_error(void* context, const char* text, size_t length);

// Runs body(context) and stores its result. A fault on a load from `file`'s
// mapping abandons body at once: run_guarded then returns false with the
// offset of the faulting byte. body's frames must own no resources.
bool run_guarded(const mapped_file* file, int (*body)(void* context), void* context, int* result,
                 size_t* fault_offset);
