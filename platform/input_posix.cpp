// The POSIX layer's input side: a regular file mapped read-only, a pipe,
// FIFO or socket read to its end into anonymous memory, devices refused
// without waiting, and the large write-once buffers of dovrin-pack's output.
#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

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

// Pipes, FIFOs and sockets cannot be mapped, and the walk reads the file by
// offsets in any order, so their bytes are read to the end first into
// anonymous memory that grows as they come. On Linux the memory is moved by
// mremap, never copied, and only the pages holding bytes are resident;
// elsewhere it is copied into a mapping twice as large, each byte about once
// on average, with both mappings resident during the copy.
//
// The first room is small, so that a settings file of a few kilobytes is
// not given a whole 2 MiB page.
constexpr size_t FIRST_CAPACITY = size_t{64} << 10;
// What a pipe is widened to: Linux's default limit for an unprivileged user.
constexpr int PIPE_BYTES = 1 << 20;
// When memory runs short, growth falls back to smaller steps, down to this
// one, before the read is given up as out of memory.
constexpr size_t SMALLEST_GROWTH = size_t{64} << 10;
// One read asks for no more than this (Linux caps a read near 2 GiB).
constexpr size_t LARGEST_READ = size_t{1} << 30;

struct stream_bytes {
    unsigned char* data; // an anonymous mapping of `capacity` bytes, or nullptr
    size_t size;
    size_t capacity;
};

void* anonymous_mapping(size_t length)
{
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void* larger_mapping(const stream_bytes* bytes, size_t capacity)
{
    if (bytes->data == nullptr) {
        return anonymous_mapping(capacity);
    }
#if defined(__linux__)
    return mremap(bytes->data, bytes->capacity, capacity, MREMAP_MAYMOVE);
#else
    void* larger = anonymous_mapping(capacity);
    if (larger != MAP_FAILED) {
        std::memcpy(larger, bytes->data, bytes->size);
        munmap(bytes->data, bytes->capacity);
    }
    return larger;
#endif
}

// Anonymous memory takes a page fault for each page first written; in 2 MiB
// pages, where the system offers them, a fault fills 512 times as much.
// From 2 MiB on the room doubles in multiples of 2 MiB, which lets the kernel
// align the mapping for them. With the wider pipe below, `cat strings.reg | dovrin /dev/stdin`
// (355 MB) took 366 ms against 739 ms with neither, ints (63 MB) 170 ms
// against 262 ms; the mapped files took 96 and 156 ms.
void ask_for_large_pages(void* begin, size_t length)
{
#if defined(MADV_HUGEPAGE)
    madvise(begin, length, MADV_HUGEPAGE); // only advice: without it, 4 KiB pages
#else
    (void)begin;
    (void)length;
#endif
}

// A pipe holds 64 KiB by default, so that the writer and dovrin take turns
// every 64 KiB; a wider one lets each go on longer. Refused above the
// system's limit for a user, which leaves the pipe as it was.
void widen_pipe(int descriptor)
{
#if defined(F_SETPIPE_SZ)
    fcntl(descriptor, F_SETPIPE_SZ, PIPE_BYTES);
#else
    (void)descriptor;
#endif
}

// Doubles the room, or adds what memory allows. Returns 0 or errno.
int grow(stream_bytes* bytes)
{
    size_t step = bytes->capacity == 0 ? FIRST_CAPACITY : bytes->capacity;
    for (; step >= SMALLEST_GROWTH; step /= 2) {
        if (step > SIZE_MAX - bytes->capacity) {
            continue;
        }
        void* larger = larger_mapping(bytes, bytes->capacity + step);
        if (larger != MAP_FAILED) {
            bytes->data = static_cast<unsigned char*>(larger);
            ask_for_large_pages(bytes->data, bytes->capacity + step);
            bytes->capacity += step;
            return 0;
        }
        if (errno != ENOMEM) {
            return errno;
        }
    }
    return ENOMEM;
}

// Waits until the descriptor has bytes to read or has ended.
int wait_for_input(int descriptor)
{
    pollfd ready{descriptor, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Reads until end of input, taking whatever each read returns. Returns 0 or
// errno.
int read_to_end(int descriptor, stream_bytes* bytes)
{
    for (;;) {
        if (bytes->size == bytes->capacity) {
            if (int error = grow(bytes); error != 0) {
                return error;
            }
        }
        size_t room = bytes->capacity - bytes->size;
        ssize_t got =
            read(descriptor, bytes->data + bytes->size, room < LARGEST_READ ? room : LARGEST_READ);
        if (got > 0) {
            bytes->size += static_cast<size_t>(got);
        } else if (got == 0) {
            return 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone sharing the open file description made it non-blocking.
            if (int error = wait_for_input(descriptor); error != 0) {
                return error;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

// Gives back the room beyond the last page holding bytes, so that munmap of
// `size` bytes releases the whole mapping, and makes the bytes read-only as a
// mapped file's are.
void keep_only_bytes(stream_bytes* bytes, mapped_file* file)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t used = (bytes->size + page - 1) / page * page;
    if (bytes->capacity > used) {
        munmap(bytes->data + used, bytes->capacity - used);
    }
    if (used == 0) {
        bytes->data = nullptr;
    } else {
        mprotect(bytes->data, used, PROT_READ);
    }
    file->data = bytes->data;
    file->size = bytes->size;
}

// The open was non-blocking so that a device could not make it wait; the
// reads of a stream must wait for their bytes.
int make_blocking(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return errno;
    }
    return 0;
}

map_status read_stream(int descriptor, bool fifo, mapped_file* file, int* error)
{
    stream_bytes bytes{nullptr, 0, 0};
    if (fifo) {
        widen_pipe(descriptor);
    }
    int failure = make_blocking(descriptor);
    // A FIFO opened without waiting reads as ended until a writer has opened
    // it, but Linux's poll reports nothing on it before that: waiting here is
    // waiting for the writer, as cat's blocking open does.
    if (failure == 0 && fifo) {
        failure = wait_for_input(descriptor);
    }
    if (failure == 0) {
        failure = read_to_end(descriptor, &bytes);
    }
    if (failure != 0) {
        if (bytes.data != nullptr) {
            munmap(bytes.data, bytes.capacity);
        }
        *error = failure;
        return map_status::READ_FAILED;
    }
    keep_only_bytes(&bytes, file);
    return map_status::MAPPED;
}

map_status map_regular_file(int descriptor, const struct stat& status, mapped_file* file,
                            int* error)
{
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

map_status map_open_descriptor(int descriptor, mapped_file* file, int* error)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        return map_status::CANNOT_OPEN;
    }
    if (S_ISDIR(status.st_mode)) {
        return map_status::CANNOT_OPEN;
    }
    if (S_ISREG(status.st_mode)) {
        return map_regular_file(descriptor, status, file, error);
    }
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        return read_stream(descriptor, S_ISFIFO(status.st_mode), file, error);
    }
    // A device may never end (/dev/zero, a terminal) or be a whole disk.
    *error = 0;
    return map_status::NOT_MAPPABLE;
}

} // namespace

map_status map_input_file(const char* path, mapped_file* file, int* error)
{
    // O_NONBLOCK: opening a device must not wait (for a modem's carrier, say)
    // before it is refused; a FIFO waits for its writer when it is read.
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
        // Also the whole of a stream's memory, which ends on the page of its
        // last byte.
        munmap(const_cast<unsigned char*>(file->data), file->size);
    }
    file->data = nullptr;
    file->size = 0;
}

// No MADV_HUGEPAGE: on this machine (a virtual machine with a balloon
// device) 40 MB of fresh huge pages took 84 to 238 ms to fill after a
// pause of 2 s, and 6 ms right after another run freed them, where 4 KiB
// pages took 24 to 33 ms either way; the host seems to back a free huge
// page again on its first write. Measured on
// scattered (39 MB written) with 2 s between runs, as a user runs it:
// medians 362 ms with huge pages (225 to 610), 307 ms without (268 to
// 323); on strings.edit.ini (355 MB) 1524 ms (1022 to 2248) against 1281
// (1154 to 1400). Back to back, as the bench runs them, huge pages were
// 274 against 290 ms and 1379 against 1311 ms.
unsigned char* allocate_large_buffer(size_t size)
{
    void* storage = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED) {
        return nullptr;
    }
    return static_cast<unsigned char*>(storage);
}

void release_large_buffer(unsigned char* storage, size_t size)
{
    munmap(storage, size);
}

// One open, whatever the path is: a FIFO opened twice would lose a writer
// that has sent its text and closed in between, and the second open would
// wait for another writer forever.
map_status map_text_input(const char* path, mapped_file* file, int* error, bool* releasable)
{
    *releasable = false;
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return map_status::CANNOT_OPEN;
    }
    map_status status = map_open_descriptor(descriptor, file, error);
    struct stat opened;
    *releasable = status == map_status::MAPPED && file->data != nullptr &&
                  fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode);
    close(descriptor); // the mapping keeps the file
    return status;
}

void release_input_pages(const mapped_file* file, size_t end)
{
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t whole = (end < file->size ? end : file->size) / page * page;
    if (file->data != nullptr && whole != 0) {
        madvise(const_cast<unsigned char*>(file->data), whole, MADV_DONTNEED);
    }
}
