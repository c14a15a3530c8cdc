// The Windows layer behind platform/platform.h.
//
// Paths arrive as UTF-8 and are opened with the wide-character API, so that
// any name Windows can hold opens whatever the ANSI code page. Only a disk
// file is mapped: a device (NUL, CON) or a pipe is refused before a byte is
// read from it, so it can never make the program wait. Output goes straight
// to the standard handles with WriteFile, which has no text mode of its own:
// the LF text of the buffers becomes CR LF here, through crlf_from_lf, and no
// other byte is touched; dovrin-pack's REG bytes go out as they are. A file
// is replaced by a temporary one beside it, renamed over it with MoveFileExW
// once flushed; Windows refuses that while the file has an open view.
#include "ini/line_ends.h"
#include "platform/platform.h"
#include "platform/windows_text.h"

#include <cstdint>
#include <windows.h>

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

// No dialog box for a drive without a medium, a file that cannot be opened or
// a crash: a program run from a script must fail with its own message or its
// exit status, never wait for a click.
void suppress_error_dialogs()
{
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
}

int last_error_code()
{
    DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

map_status map_open_handle(HANDLE handle, mapped_file* file, int* error)
{
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS; the
    // attribute test is for a file system that lets it.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        *error = 0;
        return map_status::NOT_MAPPABLE;
    }
    BY_HANDLE_FILE_INFORMATION information;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandle(handle, &information) || !GetFileSizeEx(handle, &size)) {
        return map_status::CANNOT_OPEN;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return map_status::CANNOT_OPEN;
    }
    file->data = nullptr;
    file->size = 0;
    if (size.QuadPart == 0) {
        return map_status::MAPPED; // a mapping of no bytes is refused; nothing to map
    }
    auto bytes = static_cast<unsigned long long>(size.QuadPart);
    if (bytes > SIZE_MAX) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return map_status::NOT_MAPPABLE;
    }
    // The size is given, not taken from the file again: should the file have
    // shrunk since it was measured, the mapping fails instead of being shorter
    // than the walk believes.
    HANDLE mapping =
        CreateFileMappingW(handle, nullptr, PAGE_READONLY, static_cast<DWORD>(bytes >> 32),
                           static_cast<DWORD>(bytes & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) {
        *error = last_error_code();
        return map_status::NOT_MAPPABLE;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(bytes));
    if (view == nullptr) {
        *error = last_error_code();
    }
    CloseHandle(mapping); // the view keeps the mapping
    if (view == nullptr) {
        return map_status::NOT_MAPPABLE;
    }
    file->data = static_cast<const unsigned char*>(view);
    file->size = static_cast<size_t>(bytes);
    return map_status::MAPPED;
}

bool write_all(HANDLE handle, const char* bytes, size_t length)
{
    while (length != 0) {
        DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr)) {
            return false;
        }
        bytes += written;
        length -= written;
    }
    return true;
}

// Writes `length` bytes of LF text as CR LF text, a block at a time.
int write_text(HANDLE handle, const char* bytes, size_t length)
{
    char block[64 * 1024];
    while (length != 0) {
        size_t consumed = 0;
        size_t produced = crlf_from_lf(bytes, length, block, sizeof block, &consumed);
        if (!write_all(handle, block, produced)) {
            return last_error_code();
        }
        bytes += consumed;
        length -= consumed;
    }
    return 0;
}

// Whether `path` names a DOS device (CON, NUL, COM1, ...; Windows resolves
// such names, even with a folder or an extension, to \\.\NAME). CON opens
// only where a console is attached, yet it is no more a file without one.
bool names_a_device(const std::wstring& path)
{
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return false;
    }
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return false;
    }
    full.resize(length);
    const std::wstring device_prefix = L"\\\\.\\";
    return full.size() > device_prefix.size() &&
           full.compare(0, device_prefix.size(), device_prefix) == 0 &&
           full.find(L'\\', device_prefix.size()) == std::wstring::npos;
}

} // namespace

map_status map_input_file(const char* path, mapped_file* file, int* error)
{
    suppress_error_dialogs();
    std::wstring wide_path = wide_from_utf8(path);
    // Others may go on reading, writing, renaming or deleting the file: the
    // POSIX build lets them too, and a fault on the mapping is guarded.
    HANDLE handle = CreateFileW(wide_path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (names_a_device(wide_path)) {
            *error = 0;
            return map_status::NOT_MAPPABLE;
        }
        return map_status::CANNOT_OPEN;
    }
    map_status status = map_open_handle(handle, file, error);
    CloseHandle(handle); // the view keeps the file
    return status;
}

void unmap_input_file(mapped_file* file)
{
    if (file->data != nullptr) {
        UnmapViewOfFile(file->data);
    }
    file->data = nullptr;
    file->size = 0;
}

int write_standard_output(void*, const char* bytes, size_t length)
{
    return write_text(GetStdHandle(STD_OUTPUT_HANDLE), bytes, length);
}

int write_standard_output_bytes(const unsigned char* bytes, size_t length)
{
    if (!write_all(GetStdHandle(STD_OUTPUT_HANDLE), reinterpret_cast<const char*>(bytes), length)) {
        return last_error_code();
    }
    return 0;
}

void write_standard_error(void*, const char* text, size_t length)
{
    write_text(GetStdHandle(STD_ERROR_HANDLE), text, length);
}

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

// ---- dovrin-pack: whole files out, and the guard that ends the process.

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

// A name beside `path` that no other run picks: the process id and a count.
std::wstring temporary_beside(const std::wstring& path, unsigned attempt)
{
    return path + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(attempt);
}

HANDLE create_temporary(const std::wstring& path, std::wstring* temporary)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        *temporary = temporary_beside(path, attempt);
        HANDLE handle = CreateFileW(temporary->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return handle;
        }
    }
    return INVALID_HANDLE_VALUE;
}

bool fill_temporary(HANDLE handle, const output_piece* pieces, size_t piece_count)
{
    for (size_t i = 0; i < piece_count; ++i) {
        if (!write_all(handle, reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size)) {
            return false;
        }
    }
    return FlushFileBuffers(handle) != 0;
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

// The new file gets the folder's inherited permissions, as any new file
// there would; MOVEFILE_WRITE_THROUGH returns only once the rename is on
// storage.
bool write_file_replacing(const char* path, const output_piece* pieces, size_t piece_count,
                          int* error)
{
    std::wstring wide_path = wide_from_utf8(path);
    std::wstring temporary;
    HANDLE handle = create_temporary(wide_path, &temporary);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = last_error_code();
        return false;
    }
    bool filled = fill_temporary(handle, pieces, piece_count);
    if (!filled) {
        *error = last_error_code();
    }
    CloseHandle(handle);
    if (filled && !MoveFileExW(temporary.c_str(), wide_path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = last_error_code();
        filled = false;
    }
    if (!filled) {
        DeleteFileW(temporary.c_str());
    }
    return filled;
}

// A console: a character device that answers a console call. NUL is a
// character device too, and binary bytes may go there.
bool standard_output_is_terminal()
{
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

unsigned char* allocate_large_buffer(size_t size)
{
    return static_cast<unsigned char*>(
        VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void release_large_buffer(unsigned char* storage, size_t size)
{
    (void)size; // MEM_RELEASE frees the whole allocation
    VirtualFree(storage, 0, MEM_RELEASE);
}

// Windows gives no way to hand a file view's pages back while the view stays
// readable, so the text is mapped as any input is and kept whole.
map_status map_text_input(const char* path, mapped_file* file, int* error, bool* releasable)
{
    *releasable = false;
    return map_input_file(path, file, error);
}

void release_input_pages(const mapped_file*, size_t) {}
