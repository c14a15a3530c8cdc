// What dovrin needs from the operating system, behind one small interface:
// the input file mapped read-only (or, for a pipe, FIFO or socket, read to its
// end into memory and held there whole), raw writes to standard output and
// standard error, and a guard that turns a fault on the mapping (the file
// shrank while mapped, or its storage failed) into an ordinary return.
//
// The POSIX layer is input_posix.cpp (mapping, pipes, large buffers),
// output_posix.cpp (standard streams), replace_posix.cpp (file replacement),
// guards_posix.cpp (run_guarded, the temporary file's record) and
// signal_guards_posix.cpp (the fault-exit guard, the temporary file's signal
// guard), so that a program links only the files of what it calls; the
// Windows layer is windows_input.cpp, windows_output.cpp, windows_replace.cpp
// and windows_guards.cpp over windows_layer.h. On a platform whose standard
// output has a text mode, write_standard_output is where each newline becomes
// that platform's line end (on Windows, for standard error too);
// write_standard_output_bytes never translates. `path` is UTF-8 on Windows,
// and `error` a GetLastError code there.
#pragma once

#include <cstddef>

struct mapped_file {
    const unsigned char* data; // nullptr for an empty file
    size_t size;
};

enum class map_status {
    MAPPED,
    CANNOT_OPEN,  // missing, unreadable, or a directory
    NOT_MAPPABLE, // opened, but a device or the mapping failed
    READ_FAILED,  // a pipe, FIFO or socket whose reading failed or outgrew memory
};

// `error` receives the errno of a failed mapping or read, or 0 for "not a
// regular file". A pipe, FIFO or socket yields MAPPED once its writer has
// closed it, with every byte that came; a FIFO without a writer yet waits for
// one.
map_status map_input_file(const char* path, mapped_file* file, int* error);
void unmap_input_file(mapped_file* file);

// An out_write_fn: writes every byte to standard output; returns 0 or errno.
int write_standard_output(void* context, const char* bytes, size_t length);

// Writes bytes to standard output exactly as they are, with no line-end
// translation on any platform (a REG file's bytes); returns 0 or errno.
int write_standard_output_bytes(const unsigned char* bytes, size_t length);

// Whether an error of write_standard_output_bytes says that the bytes given
// could not be read, as those of a mapped file that shrank meanwhile or
// whose storage failed (EFAULT; on Windows ERROR_NOACCESS), rather than
// that standard output failed.
bool write_error_is_unreadable_source(int error);

// A message_write_fn for standard error.
void write_standard_error(void* context, const char* text, size_t length);

// Runs body(context) and stores its result. A fault on a load from `file`'s
// mapping abandons body at once: run_guarded then returns false with the
// offset of the faulting byte. body's frames must own no resources.
bool run_guarded(const mapped_file* file, int (*body)(void* context), void* context, int* result,
                 size_t* fault_offset);

// ---- Output of whole files, for dovrin-pack.

// One piece of a file's bytes; a file is written as its pieces in order.
struct output_piece {
    const unsigned char* bytes;
    size_t size;
};

// Why OUT cannot be written. A refused OUT is left exactly as it was.
enum class output_refusal : unsigned char {
    NONE,
    SYSTEM_ERROR,   // `error` holds the system's code: a missing folder, a
                    // directory (EISDIR), a full disk, a chain of links too long
    DEVICE,         // a character or block device
    FIFO,           // a FIFO
    SOCKET,         // a socket
    READ_ONLY,      // no write permission for this user (for root: no write bit)
    FOLDER_LOCKED,  // its folder does not let this user create and rename a file
    OWNER_NOT_KEPT, // its owner and group cannot be given to a new file by this user
    NOT_A_NAME,     // a link to a file that has no name to write beside
                    // (/proc/self/fd/N)
    REPLACED,       // another file took its place while the new bytes were written
};

struct output_check {
    output_refusal refusal = output_refusal::NONE;
    int error = 0; // SYSTEM_ERROR: an errno value (a GetLastError code on Windows)
    // The other names (hard links) of an existing OUT, which keep its old
    // bytes when it is replaced.
    unsigned long long other_names = 0;
};

// The checks of write_file_replacing that need no write, so that a refusal
// comes before anything is made (and a dry run can make them): where `path`
// leads through any symlinks, whether that is a regular file or a name free
// for a new one, and whether this user may replace it with a file of the same
// owner, group and mode. Returns true with `check->other_names` set, or false
// with the refusal.
bool check_output_file(const char* path, output_check* check);

// Replaces the file at `path` with the pieces: they are written to a new
// temporary file beside it, flushed to storage, and only then renamed over
// `path`, so that `path` holds either its old bytes or all the new ones.
// `path` is followed through symlinks: the link's target is replaced and the
// link kept. The new file takes the old one's owner, group and permissions
// (or the defaults for a new file). The checks of check_output_file are made
// again first, and right before the rename OUT must still be the file they
// saw. On POSIX the temporary file is NAME.dovrin-pack-XXXXXX in the folder
// of the target (NAME shortened when the whole would be too long), and
// every signal whose default action ends the process removes it before the
// process ends. On failure the temporary file is removed, `path` is
// untouched and `check` says why. `path` must not be mapped by this
// process: Windows refuses to replace a file while a view of it is open, so
// a caller whose output may be one of its inputs unmaps the inputs first.
bool write_file_replacing(const char* path, const output_piece* pieces, size_t piece_count,
                          output_check* check);

// Whether standard output is a terminal, where binary bytes must not go.
bool standard_output_is_terminal();

// Storage for a large buffer that is filled once from start to end: on
// POSIX an anonymous mapping of its own, whose pages come as it is filled
// (in 4 KiB pages: huge pages, asked for, cost far more here whenever the
// system has handed its free memory back to the host). Returns nullptr
// when there is no memory; release_large_buffer takes the same size back.
unsigned char* allocate_large_buffer(size_t size);
void release_large_buffer(unsigned char* storage, size_t size);

// map_input_file for a text read once from start to end: `releasable` is
// set when the bytes are a mapping of a regular file, whose pages the
// kernel may take back and read again; then release_input_pages lets it
// take those wholly before `end` (only the resident size changes). Input
// held in memory (a pipe's) must never be released.
map_status map_text_input(const char* path, mapped_file* file, int* error, bool* releasable);
void release_input_pages(const mapped_file* file, size_t end);

// A guard for a whole process that reads its mapped inputs where it cannot be
// abandoned by a jump (its frames own memory): from arm_fault_exit until
// disarm_fault_exit, a fault on a load from one of the regions (the file
// shrank while mapped, or its storage failed) writes that region's message,
// LF text prepared beforehand, to standard error as write_standard_error
// would, and ends the process at once with status 1. Nothing else runs:
// the caller must have written nothing that a half-done run would leave
// behind. A fault anywhere else ends the process as it would unguarded.
// `regions` and their messages must outlive the guard; at most one guard is
// armed at a time.
struct fault_exit_region {
    const unsigned char* begin;
    size_t size;
    const char* message;
    size_t message_length;
};
void arm_fault_exit(const fault_exit_region* regions, size_t count);
void disarm_fault_exit();
