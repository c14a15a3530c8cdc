// The POSIX layer's guards: run_guarded's jump out of a conversion whose
// input shrank, the guard that ends dovrin-pack on such a fault, and the
// record of the temporary file that every ending signal removes first
// (guards_posix.h).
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
    // The actions the guard replaced, by signal number.
    struct sigaction previous[NSIG] = {};
    bool replaced[NSIG] = {};
};
temporary_record temporary;
static_assert(std::atomic<bool>::is_always_lock_free);

// Async-signal-safe: an atomic load and unlinkat.
void remove_recorded_temporary()
{
    if (temporary.exists.load()) {
        unlinkat(temporary.folder, temporary.name, 0);
        temporary.exists = false;
    }
}

// Ends the process as `signal_number` would have without a handler: the
// default action, unblocked (a handler runs with its signal blocked), raised.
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

// ---- The guard that ends the process, for dovrin-pack.

namespace {

// The regions of the armed guard, and the action it replaced. The handler
// reads only `regions` and `count`, set before `regions` is published.
struct fault_exit_guard {
    std::atomic<const fault_exit_region*> regions{nullptr};
    std::atomic<size_t> count{0};
    struct sigaction previous = {};
};
fault_exit_guard exit_guard;

const fault_exit_region* region_holding(const void* address)
{
    const fault_exit_region* regions = exit_guard.regions.load();
    if (regions == nullptr) {
        return nullptr;
    }
    const auto* byte = static_cast<const unsigned char*>(address);
    size_t count = exit_guard.count.load();
    for (size_t i = 0; i < count; ++i) {
        if (regions[i].begin != nullptr && byte >= regions[i].begin &&
            static_cast<size_t>(byte - regions[i].begin) < regions[i].size) {
            return &regions[i];
        }
    }
    return nullptr;
}

// Only async-signal-safe calls: write, unlinkat and _exit. Nothing has been written
// that needs finishing, and _exit runs no destructor and flushes no stream.
void on_bus_error_exit(int signal_number, siginfo_t* info, void*)
{
    const fault_exit_region* region = info->si_code > 0 ? region_holding(info->si_addr) : nullptr;
    if (region != nullptr) {
        const char* text = region->message;
        size_t left = region->message_length;
        while (left != 0) {
            ssize_t written = write(STDERR_FILENO, text, left);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                break;
            }
            text += written;
            left -= static_cast<size_t>(written);
        }
        remove_recorded_temporary();
        _exit(1);
    }
    remove_recorded_temporary();
    end_as_signal(signal_number);
}

} // namespace

void arm_fault_exit(const fault_exit_region* regions, size_t count)
{
    exit_guard.count = count;
    exit_guard.regions = regions;
    struct sigaction handler = {};
    handler.sa_sigaction = on_bus_error_exit;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGBUS, &handler, &exit_guard.previous);
}

void disarm_fault_exit()
{
    sigaction(SIGBUS, &exit_guard.previous, nullptr);
    exit_guard.regions = nullptr;
    exit_guard.count = 0;
}

// ---- The temporary file's guard (guards_posix.h).

namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught. The faults (SIGSEGV and the like) are
// here too: a crash while the file is written leaves no temporary file.
// The real-time signals are added where they exist.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGSEGV, SIGPIPE,
    SIGALRM,   SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

template <typename Action>
void for_each_ending_signal(Action action)
{
    for (int signal_number : ENDING_SIGNALS) {
        action(signal_number);
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        action(signal_number);
    }
#endif
}

void on_ending_signal(int signal_number)
{
    remove_recorded_temporary();
    end_as_signal(signal_number);
}

bool bus_error_held_by_exit_guard(int signal_number)
{
    return signal_number == SIGBUS && exit_guard.regions.load() != nullptr;
}

} // namespace

void block_ending_signals(sigset_t* previous)
{
    sigset_t ending;
    sigemptyset(&ending);
    for_each_ending_signal([&](int signal_number) { sigaddset(&ending, signal_number); });
    sigprocmask(SIG_BLOCK, &ending, previous);
}

void restore_signal_mask(const sigset_t* previous)
{
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

void guard_temporary_file(int folder)
{
    temporary.exists = false;
    temporary.folder = folder;
    temporary.name[0] = '\0';
    struct sigaction handler = {};
    handler.sa_handler = on_ending_signal;
    // One handler at a time: the others wait until the process has ended.
    sigemptyset(&handler.sa_mask);
    for_each_ending_signal([&](int signal_number) { sigaddset(&handler.sa_mask, signal_number); });
    for_each_ending_signal([&](int signal_number) {
        struct sigaction current = {};
        if (signal_number <= 0 || signal_number >= NSIG ||
            sigaction(signal_number, nullptr, &current) != 0) {
            return;
        }
        bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
        if (ignored || bus_error_held_by_exit_guard(signal_number)) {
            return;
        }
        temporary.replaced[signal_number] =
            sigaction(signal_number, &handler, &temporary.previous[signal_number]) == 0;
    });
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

void unguard_temporary_file()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (temporary.replaced[signal_number]) {
            sigaction(signal_number, &temporary.previous[signal_number], nullptr);
            temporary.replaced[signal_number] = false;
        }
    }
    temporary.exists = false;
    temporary.folder = -1;
}
