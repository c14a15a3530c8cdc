// The block buffer that all INI text passes through.
//
// Lines are assembled in place: a writer reserves room for one whole line,
// writes it and commits its end. The buffer is handed to its sink only
// between lines, when a reservation does not fit or on out_flush, so the sink
// always receives whole lines. The first sink error is kept in `error`; from
// then on the bytes are dropped and the caller is expected to stop and report
// it. The buffer never allocates: its storage belongs to the caller.
#pragma once

#include "reg/format.h"

#include <atomic>
#include <cstddef>

// Returns 0 after writing every byte, or an errno value.
using out_write_fn = int (*)(void* context, const char* bytes, size_t length);

struct out_sink {
    out_write_fn write;
    void* context;
};

struct out_buffer {
    char* data;
    size_t capacity;
    size_t length;
    out_sink sink;
    int error; // first errno from the sink, 0 while all is well
};

// The longest line there is: a 65,535-byte name, '=', a 65,535-byte string
// and the newline. A buffer holds at least one such line.
inline constexpr size_t MAX_LINE_LENGTH = 2 * MAX_BYTE_STRING + 2;

// 1 MiB keeps the block in cache while still making write calls rare.
inline constexpr size_t OUT_BUFFER_SIZE = size_t{1} << 20;

static_assert(OUT_BUFFER_SIZE >= MAX_LINE_LENGTH);

// `capacity` must be at least MAX_LINE_LENGTH.
out_buffer out_buffer_over(char* storage, size_t capacity, out_sink sink);

// Hands every committed byte to the sink. Returns false once the sink has
// failed.
bool out_flush(out_buffer* out);

// Room for `length` bytes (at most MAX_LINE_LENGTH) at the returned pointer.
inline char* out_reserve(out_buffer* out, size_t length)
{
    if (out->capacity - out->length < length) {
        out_flush(out);
    }
    return out->data + out->length;
}

// Room for up to `lines` lines of at most `line_room` bytes each (line_room at
// most MAX_LINE_LENGTH), taken at once so that a key's lines are written
// without a test per line. Returns how many lines fit, at least one when
// `lines` is not 0; they start at out->data + out->length.
inline size_t out_reserve_lines(out_buffer* out, size_t line_room, size_t lines)
{
    out_reserve(out, line_room);
    size_t room = out->capacity - out->length;
    // Most keys fit whole: that test is cheaper than the division.
    return lines * line_room <= room ? lines : room / line_room;
}

// Ends the lines written since the last commit, which now hold `length`
// bytes. The commit point of the fault guard's rules (run_guarded,
// platform/guards_posix.cpp): the fence keeps the compiler from moving the
// lines' bytes or their length past the next load of the input, where a
// fault may end the walk.
inline void out_commit_length(out_buffer* out, size_t length)
{
    out->length = length;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void out_commit(out_buffer* out, char* end)
{
    out_commit_length(out, static_cast<size_t>(end - out->data));
}
