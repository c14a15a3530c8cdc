// The Windows layer behind cli/platform.h.
//
// Paths arrive as UTF-8 and are opened with the wide-character API, so that
// any name Windows can hold opens whatever the ANSI code page. Only a disk
// file is mapped: a device (NUL, CON) or a pipe is refused before a byte is
// read from it, so it can never make the program wait. Output goes straight
// to the standard handles with WriteFile, which has no text mode of its own:
// the LF text of the buffers becomes CR LF here, through crlf_from_lf, and no
// other byte is touched.
#include "cli/line_ends.h"
#include "cli/platform.h"
#include "cli/windows_text.h"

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
