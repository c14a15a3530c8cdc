// The POSIX layer's fault guard: run_guarded's jump out of a conversion
// whose input shrank, and the record of the temporary file that every
// handler of an ending signal removes first (guards_posix.h). The guards
// that only dovrin-pack arms, the one that ends the process on such a fault
// and the temporary file's signal guard, are signal_guards_posix.cpp's, so
// that dovrin links none of them.
#include "platform/guards_posix.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// ---- The record of the temporary file (guards_posix.h).

// `folder` and `name` are written only while `exists` is false or the
// ending signals are blocked; the handlers read `exists` first.
struct temporary_record {
    std::atomic<bool> exists{false};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};
temporary_record temporary;
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

void reset_temporary_record(int folder)
{
    temporary.exists = false;
    temporary.folder = folder;
    temporary.name[0] = '\0';
}

void record_temporary_file(const char* name)
{
    if (name == nullptr) {
        temporary.exists = false;
        return;
    }
    size_t length = std::strlen(name);
    if (length > NAME_MAX) {
        length = NAME_MAX; // the caller's names fit; never write past the record
    }
    std::memcpy(temporary.name, name, length);
    temporary.name[length] = '\0';
    temporary.exists = true;
}

// Async-signal-safe: an atomic load and unlinkat.
void remove_recorded_temporary()
{
    if (temporary.exists.load()) {
        unlinkat(temporary.folder, temporary.name, 0);
        temporary.exists = false;
    }
}

// The default action, unblocked (a handler runs with its signal blocked),
// raised.
void end_as_signal(int signal_number)
{
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number); // pending until the unblock below
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

namespace {

// The jump point of the SIGBUS handler: the one piece of mutable global
// state, set only while run_guarded is running. The handler reads it, so it
// is an atomic that no signal can find half written.
struct fault_guard {
    sigjmp_buf jump;
    const unsigned char* begin;
    size_t size;
    // Written by the handler after sigsetjmp and read after the jump: a
    // non-volatile local would hold no defined value there.
    volatile size_t fault_offset;
};
std::atomic<fault_guard*> active_guard{nullptr};
static_assert(std::atomic<fault_guard*>::is_always_lock_free);

void on_bus_error(int signal_number, siginfo_t* info, void*)
{
    fault_guard* guard = active_guard.load();
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    bool from_kernel = info->si_code > 0; // not sent by kill() or sigqueue()
    if (guard != nullptr && from_kernel && address >= guard->begin &&
        static_cast<size_t>(address - guard->begin) < guard->size) {
        guard->fault_offset = static_cast<size_t>(address - guard->begin);
        siglongjmp(guard->jump, 1);
    }
    // Not our mapping, or a SIGBUS sent by another process: the default
    // action ends the process, after the temporary file is removed.
    remove_recorded_temporary();
    end_as_signal(signal_number);
}

} // namespace

// The rules that make the jump safe, stated once: siglongjmp may leave the
// body at any load from the mapping, in any printer, so
//   - the body's frames own no object with a destructor (nothing would run
//     it): the walk's state is plain structs, its tables belong to the
//     caller, and the structs it keeps are checked trivially destructible
//     where they are declared;
//   - a line counts only once its length is committed to the output buffer
//     (out_commit), and each commit is a signal fence, so the compiler
//     cannot delay it past the next load: the lines committed before a
//     fault are exactly those read in full;
//   - the locals used after the jump are set before sigsetjmp (`previous`,
//     `guard`'s bounds) or volatile (`guard.fault_offset`).
bool run_guarded(const mapped_file* file, int (*body)(void* context), void* context, int* result,
                 size_t* fault_offset)
{
    fault_guard guard;
    guard.begin = file->data;
    guard.size = file->size;
    guard.fault_offset = 0;

    struct sigaction handler = {};
    struct sigaction previous = {};
    handler.sa_sigaction = on_bus_error;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    // Installed before the jump point, so that `previous` is not changed
    // after it; until active_guard is set, a fault ends the process as
    // the default action would.
    sigaction(SIGBUS, &handler, &previous);

    if (sigsetjmp(guard.jump, 1) != 0) {
        active_guard = nullptr;
        sigaction(SIGBUS, &previous, nullptr);
        *fault_offset = guard.fault_offset;
        return false;
    }
    active_guard = &guard;
    *result = body(context);
    active_guard = nullptr;
    sigaction(SIGBUS, &previous, nullptr);
    return true;
}
