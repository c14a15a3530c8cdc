// The POSIX layer's guards that end the process, which only dovrin-pack
// arms: the one that ends it on a fault on a mapped input (platform.h's
// arm_fault_exit), and the temporary file's signal guard (guards_posix.h).
// Both remove the temporary file that guards_posix.cpp records first.
#include "platform/guards_posix.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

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

// The actions the temporary file's guard replaced, by signal number.
struct replaced_signal_actions {
    struct sigaction previous[NSIG] = {};
    bool replaced[NSIG] = {};
};
replaced_signal_actions replaced_actions;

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
    reset_temporary_record(folder);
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
        replaced_actions.replaced[signal_number] =
            sigaction(signal_number, &handler, &replaced_actions.previous[signal_number]) == 0;
    });
}

void unguard_temporary_file()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (replaced_actions.replaced[signal_number]) {
            sigaction(signal_number, &replaced_actions.previous[signal_number], nullptr);
            replaced_actions.replaced[signal_number] = false;
        }
    }
    reset_temporary_record(-1);
}
