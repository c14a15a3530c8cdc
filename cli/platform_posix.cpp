#include "cli/platform.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// The jump point of the SIGBUS handler: the one piece of mutable global
// state, set only while run_guarded is running.
struct fault_guard {
    sigjmp_buf jump;
    const unsigned char* begin;
    size_t size;
    size_t fault_offset;
};
fault_guard* active_guard = nullptr;

void on_bus_error(int signal_number, siginfo_t* info, void*)
{
    fault_guard* guard = active_guard;
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    bool from_kernel = info->si_code > 0; // not sent by kill() or sigqueue()
    if (guard != nullptr && from_kernel && address >= guard->begin &&
        static_cast<size_t>(address - guard->begin) < guard->size) {
        guard->fault_offset = static_cast<size_t>(address - guard->begin);
        siglongjmp(guard->jump, 1);
    }
    // Not our mapping, or a SIGBUS sent by another process: let the default
    // action end the process. The raised signal stays pending until the
    // handler returns; a faulting instruction would also fault again.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// A file in the page cache of a disk file system is mapped several pages at
// a time as the walk touches them; one on a memory file system (tmpfs, as
// /dev/shm and often /tmp) takes a page fault for every 4 KiB page, which
// costs more than the conversion of its bytes. There the whole mapping is
// filled in one call. Measured on a 355 MB file of strings: 223 ms against
// 144 ms on tmpfs, while on ext4 filling it first was slower (56 ms against
// 68 ms).
int mapping_flags_for(int descriptor)
{
#if defined(__linux__)
    struct statfs file_system;
    if (fstatfs(descriptor, &file_system) == 0 && file_system.f_type == TMPFS_MAGIC) {
        return MAP_PRIVATE | MAP_POPULATE;
    }
#else
    (void)descriptor;
#endif
    return MAP_PRIVATE;
}

map_status map_open_descriptor(int descriptor, mapped_file* file, int* error)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        return map_status::CANNOT_OPEN;
    }
    if (S_ISDIR(status.st_mode)) {
        return map_status::CANNOT_OPEN;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = 0;
        return map_status::NOT_MAPPABLE;
    }
    file->data = nullptr;
    file->size = static_cast<size_t>(status.st_size);
    if (file->size == 0) {
        return map_status::MAPPED; // mmap refuses empty ranges; nothing to map
    }
    void* mapping =
        mmap(nullptr, file->size, PROT_READ, mapping_flags_for(descriptor), descriptor, 0);
    if (mapping == MAP_FAILED) {
        *error = errno;
        return map_status::NOT_MAPPABLE;
    }
    file->data = static_cast<const unsigned char*>(mapping);
    return map_status::MAPPED;
}

} // namespace

map_status map_input_file(const char* path, mapped_file* file, int* error)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return map_status::CANNOT_OPEN;
    }
    map_status status = map_open_descriptor(descriptor, file, error);
    close(descriptor); // the mapping keeps the file
    return status;
}

void unmap_input_file(mapped_file* file)
{
    if (file->data != nullptr) {
        munmap(const_cast<unsigned char*>(file->data), file->size);
    }
    file->data = nullptr;
    file->size = 0;
}

int write_standard_output(void*, const char* bytes, size_t length)
{
    while (length != 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

void write_standard_error(void*, const char* text, size_t length)
{
    std::fwrite(text, 1, length, stderr);
}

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

    if (sigsetjmp(guard.jump, 1) != 0) {
        active_guard = nullptr;
        sigaction(SIGBUS, &previous, nullptr);
        *fault_offset = guard.fault_offset;
        return false;
    }
    active_guard = &guard;
    sigaction(SIGBUS, &handler, &previous);
    *result = body(context);
    active_guard = nullptr;
    sigaction(SIGBUS, &previous, nullptr);
    return true;
}

// ---- Output of whole files, for dovrin-pack.

#include <cstdlib>
#include <string>

namespace {

bool write_all(int descriptor, const unsigned char* bytes, size_t size, int* error)
{
    while (size != 0) {
        ssize_t written = write(descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The permissions a new file gets from open(..., 0666): the umask read and
// put back at once.
mode_t default_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is only as durable as the directory entry that records it.
void flush_directory(const std::string& path)
{
    int directory = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

bool fill_temporary(int descriptor, const char* path, const output_piece* pieces,
                    size_t piece_count, int* error)
{
    struct stat existing;
    mode_t mode = stat(path, &existing) == 0 ? existing.st_mode & 07777 : default_file_mode();
    if (fchmod(descriptor, mode) != 0) {
        *error = errno;
        return false;
    }
    for (size_t i = 0; i < piece_count; ++i) {
        if (!write_all(descriptor, pieces[i].bytes, pieces[i].size, error)) {
            return false;
        }
    }
    if (fsync(descriptor) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

} // namespace

bool write_file_replacing(const char* path, const output_piece* pieces, size_t piece_count,
                          int* error)
{
    std::string temporary = std::string(path) + ".XXXXXX";
    int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        *error = errno;
        return false;
    }
    bool filled = fill_temporary(descriptor, path, pieces, piece_count, error);
    if (close(descriptor) != 0 && filled) {
        *error = errno;
        filled = false;
    }
    if (filled && rename(temporary.c_str(), path) != 0) {
        *error = errno;
        filled = false;
    }
    if (!filled) {
        unlink(temporary.c_str());
        return false;
    }
    flush_directory(path);
    return true;
}

bool standard_output_is_terminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

unsigned char* allocate_large_buffer(size_t size)
{
    void* storage = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED) {
        return nullptr;
    }
#if defined(MADV_HUGEPAGE)
    // Measured on the 177 MB output of the strings bench profile (half
    // scale): the 4 KiB page faults were half of dovrin-pack's time.
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    if (size >= HUGE_PAGE) {
        madvise(storage, size, MADV_HUGEPAGE);
    }
#endif
    return static_cast<unsigned char*>(storage);
}

void release_large_buffer(unsigned char* storage, size_t size)
{
    munmap(storage, size);
}

map_status map_text_input(const char* path, mapped_file* file, int* error, bool* releasable)
{
    *releasable = false;
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return map_status::CANNOT_OPEN;
    }
    struct stat status;
    bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    if (!regular) {
        close(descriptor);
        return map_input_file(path, file, error);
    }
    auto size = static_cast<size_t>(status.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, mapping_flags_for(descriptor), descriptor, 0);
    close(descriptor); // the mapping keeps the file
    if (mapping == MAP_FAILED) {
        *error = errno;
        return map_status::NOT_MAPPABLE;
    }
    file->data = static_cast<const unsigned char*>(mapping);
    file->size = size;
    *releasable = true;
    return map_status::MAPPED;
}

void release_input_pages(const mapped_file* file, size_t end)
{
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t whole = (end < file->size ? end : file->size) / page * page;
    if (file->data != nullptr && whole != 0) {
        madvise(const_cast<unsigned char*>(file->data), whole, MADV_DONTNEED);
    }
}
