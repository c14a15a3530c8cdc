/*
 * Creates empty buffers and drains them with at most one sink call per flush.
 */
#include "ini/out_buffer.h"

out_buffer out_buffer_over(char* storage, size_t capacity, out_sink sink)
{
    return out_buffer{storage, capacity, 0, sink, 0};
}

bool out_flush(out_buffer* out)
{
    if (out->error == 0 && out->length != 0) {
        out->error = out->sink.write(out->sink.context, out->data, out->length);
    }
    // Reset even after an error, so out_reserve still has room.
    out->length = 0;
    return out->error == 0;
}
