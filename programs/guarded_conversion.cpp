#include "programs/guarded_conversion.h"

#include <cstdint>
#include <type_traits>

namespace {

// Nothing here owns a resource: the guard may leave this frame by a jump.
struct conversion_job {
    const mapped_file* file;
    conversion_tables* tables;
    out_buffer* out;
    message_sink messages;
};
static_assert(std::is_trivially_destructible_v<conversion_job>);

int run_job(void* context)
{
    auto* job = static_cast<conversion_job*>(context);
    return convert_reg(job->file->data, job->file->size, job->tables, job->out, job->messages);
}

} // namespace

bool convert_guarded(const mapped_file* file, conversion_tables* tables, out_buffer* out,
                     message_sink messages, int* status, size_t* fault_offset)
{
    conversion_job job{file, tables, out, messages};
    return run_guarded(file, run_job, &job, status, fault_offset);
}

// Before the walk starts, so that no allocation happens under the guard.
bool reserve_conversion_tables(conversion_tables* tables)
{
    return tables->sections.reserve(UINT16_MAX);
}
