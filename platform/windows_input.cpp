// The inputs of the Windows layer: a disk file mapped read-only.
//
// Paths arrive as UTF-8 and are opened with the wide-character API in their
// long form, so that any name Windows can hold opens whatever the ANSI code
// page and however deep its folder. Only a disk file is mapped: a device
// (NUL, CON) or a pipe is refused before a byte is read from it, so it can
// never make the program wait.
#include "platform/platform.h"
#include "platform/windows_layer.h"
#include "platform/windows_text.h"

#include <cstdint>

namespace {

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

} // namespace

map_status map_input_file(const char* path, mapped_file* file, int* error)
{
    suppress_error_dialogs();
    std::wstring wide_path = wide_from_utf8(path);
    std::wstring full_path = full_path_of(wide_path);
    if (!full_path.empty() && (names_a_device(full_path) || names_a_pipe(full_path))) {
        *error = 0; // "not a regular file"
        return map_status::NOT_MAPPABLE;
    }
    // A name the system cannot make full is left for CreateFileW to refuse.
    std::wstring open_path = full_path.empty() ? wide_path : long_path_of(full_path);
    // Others may go on reading, writing, renaming or deleting the file: the
    // POSIX build lets them too, and a fault on the mapping is guarded.
    HANDLE handle = CreateFileW(open_path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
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

// Windows gives no way to hand a file view's pages back while the view stays
// readable, so the text is mapped as any input is and kept whole.
map_status map_text_input(const char* path, mapped_file* file, int* error, bool* releasable)
{
    *releasable = false;
    return map_input_file(path, file, error);
}

void release_input_pages(const mapped_file*, size_t) {}
