// Newline translation for a platform whose text streams end lines with
// CR LF: every LF byte becomes CR LF, and no other byte changes (a CR already
// there stays as it is, none is added before anything else, nothing is
// appended at the end). Portable code, so that it is tested and measured on
// every system; only the Windows layer calls it.
#pragma once

#include <cstddef>

// Copies `in` into `out`, writing CR LF for each LF, until the input is used
// up or the next byte's text does not fit in `out_room`: an LF is never split
// from its CR. Stores in `consumed` how many input bytes were copied and
// returns how many bytes were written. With `out_room` of at least 2 at least
// one input byte is consumed whenever there is one; `out_room` of twice the
// input always takes all of it. Bytes of `out` past the returned length may
// have been overwritten.
size_t crlf_from_lf(const char* in, size_t in_length, char* out, size_t out_room, size_t* consumed);
