#include "cli/line_ends.h"

#include <cstring>

// INI text is mostly short lines: memchr finds each LF and memcpy moves the
// run before it, both vectorised by the C library.
size_t crlf_from_lf(const char* in, size_t in_length, char* out, size_t out_room, size_t* consumed)
{
    size_t used = 0;
    size_t written = 0;
    while (used < in_length) {
        size_t span = in_length - used;
        if (span > out_room - written) {
            span = out_room - written;
        }
        if (span == 0) {
            break; // no room for even one more byte
        }
        const void* newline = std::memchr(in + used, '\n', span);
        size_t run = newline == nullptr
                         ? span
                         : static_cast<size_t>(static_cast<const char*>(newline) - (in + used));
        std::memcpy(out + written, in + used, run);
        used += run;
        written += run;
        if (newline == nullptr || out_room - written < 2) {
            break; // the input is used up, or the room is
        }
        out[written] = '\r';
        out[written + 1] = '\n';
        written += 2;
        used += 1;
    }
    *consumed = used;
    return written;
}
