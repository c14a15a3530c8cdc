// The standard handles and the large output buffer of the Windows layer.
//
// Output goes straight to the standard handles with WriteFile, which has no
// text mode of its own: the LF text of the buffers becomes CR LF here,
// through crlf_from_lf, and no other byte is touched; dovrin-pack's REG
// bytes go out as they are.
#include "ini/line_ends.h"
#include "platform/platform.h"
#include "platform/windows_layer.h"

namespace {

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

} // namespace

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

bool write_error_is_unreadable_source(int error)
{
    return error == ERROR_NOACCESS;
}

void write_standard_error(void*, const char* text, size_t length)
{
    write_text(GetStdHandle(STD_ERROR_HANDLE), text, length);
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
