// The fault guards of the Windows layer: run_guarded, which turns a failed
// read of a mapping into an ordinary return, and the guard that ends
// dovrin-pack with a prepared message. Both are vectored exception handlers,
// first in line, that take only a failed read of the guarded bytes.
#include "platform/platform.h"
#include "platform/windows_layer.h"

#include <cstdint>

namespace {

// The jump point of the exception handler: the one piece of mutable global
// state, set only while run_guarded is running. The jump buffer is GCC's
// (__builtin_setjmp): it restores the frame and stack pointers and nothing
// else, which is all a walk whose frames own no resources needs.
struct fault_guard {
    void* jump[5];
    uintptr_t begin;
    size_t size;
    size_t fault_offset;
};
fault_guard* active_guard = nullptr;

// Where a faulting load resumes: a plain call made from the faulting frame,
// which leaves by the guard's jump.
[[noreturn]] void leave_faulted_walk()
{
    __builtin_longjmp(active_guard->jump, 1);
}

// Makes the interrupted thread continue in `landing` as if the faulting
// instruction had called it, on an aligned stack below the faulting frame.
void resume_in(CONTEXT* context, void (*landing)())
{
    auto target = reinterpret_cast<uintptr_t>(landing);
#if defined(__x86_64__)
    context->Rsp = (context->Rsp & ~DWORD64{15}) - 8;
    context->Rip = target;
#elif defined(__i386__)
    context->Esp = (context->Esp & ~DWORD{15}) - 4;
    context->Eip = static_cast<DWORD>(target);
#elif defined(__aarch64__)
    context->Sp &= ~DWORD64{15};
    context->Pc = target;
#else
#error "run_guarded needs the stack and instruction registers of this processor"
#endif
}

// A failed read of the mapping is turned into the guard's jump: an in-page
// error (the file's storage failed: a network share dropped, a device
// error), or an access violation on a read, which is what wine raises when
// the file was cut by a program outside it (Windows itself refuses to cut a
// mapped file). A read of the view's committed pages cannot fault otherwise.
// Anything else, or a fault elsewhere, goes on to the next handler and, at
// the end, ends the process as it would have without the guard. The handler
// does not jump itself: it returns, and the system resumes the thread in
// leave_faulted_walk, so that the exception dispatch is completed as the
// system expects.
bool is_failed_read(const EXCEPTION_RECORD* record)
{
    if (record->NumberParameters < 2) {
        return false;
    }
    return record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
           (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
            record->ExceptionInformation[0] == 0);
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* exception)
{
    fault_guard* guard = active_guard;
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (guard == nullptr || !is_failed_read(record)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    uintptr_t address = record->ExceptionInformation[1];
    if (address < guard->begin || address - guard->begin >= guard->size) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    guard->fault_offset = address - guard->begin;
    resume_in(exception->ContextRecord, leave_faulted_walk);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

bool run_guarded(const mapped_file* file, int (*body)(void* context), void* context, int* result,
                 size_t* fault_offset)
{
    fault_guard guard;
    guard.begin = reinterpret_cast<uintptr_t>(file->data);
    guard.size = file->size;
    guard.fault_offset = 0;

    // First in line, so that no other handler sees an in-page error of ours.
    void* handler = AddVectoredExceptionHandler(1, on_exception);
    if (__builtin_setjmp(guard.jump) != 0) {
        active_guard = nullptr;
        RemoveVectoredExceptionHandler(handler);
        *fault_offset = guard.fault_offset;
        return false;
    }
    active_guard = &guard;
    *result = body(context);
    active_guard = nullptr;
    RemoveVectoredExceptionHandler(handler);
    return true;
}

namespace {

// The regions of the armed guard; the handler reads them, and only while
// `handler` is installed.
struct fault_exit_guard {
    const fault_exit_region* regions = nullptr;
    size_t count = 0;
    void* handler = nullptr;
};
fault_exit_guard exit_guard;

const fault_exit_region* region_holding(uintptr_t address)
{
    for (size_t i = 0; i < exit_guard.count; ++i) {
        const fault_exit_region& region = exit_guard.regions[i];
        auto begin = reinterpret_cast<uintptr_t>(region.begin);
        if (region.begin != nullptr && address >= begin && address - begin < region.size) {
            return &region;
        }
    }
    return nullptr;
}

// The message goes out as write_standard_error writes it, each LF as CR LF,
// without a buffer: the handler runs on whatever stack the fault left.
void write_error_line(const char* text, size_t length)
{
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    while (length != 0) {
        size_t line = 0;
        while (line < length && text[line] != '\n') {
            ++line;
        }
        write_all(handle, text, line);
        if (line == length) {
            return;
        }
        write_all(handle, "\r\n", 2);
        text += line + 1;
        length -= line + 1;
    }
}

// The same failed reads as run_guarded's handler takes (is_failed_read). The
// process ends at once: TerminateProcess runs nothing of this program, and
// nothing it has begun needs finishing.
LONG WINAPI on_exception_exit(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (!is_failed_read(record)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const fault_exit_region* region = region_holding(record->ExceptionInformation[1]);
    if (region == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    write_error_line(region->message, region->message_length);
    TerminateProcess(GetCurrentProcess(), 1);
    ExitProcess(1); // not reached: terminating the calling process does not return
}

} // namespace

void arm_fault_exit(const fault_exit_region* regions, size_t count)
{
    suppress_error_dialogs();
    exit_guard.regions = regions;
    exit_guard.count = count;
    // First in line, so that no other handler sees an in-page error of ours.
    exit_guard.handler = AddVectoredExceptionHandler(1, on_exception_exit);
}

void disarm_fault_exit()
{
    if (exit_guard.handler != nullptr) {
        RemoveVectoredExceptionHandler(exit_guard.handler);
    }
    exit_guard = fault_exit_guard{};
}
