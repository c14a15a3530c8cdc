// The POSIX layer's standard streams: every byte written to standard
// output (retrying an interrupted write), standard error through stdio, and
// whether standard output is a terminal. Replacing a file, which only
// dovrin-pack does, is replace_posix.cpp's, so that dovrin links none of it.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

int write_standard_output(void*, const char* bytes, size_t length)
{
    return write_standard_output_bytes(reinterpret_cast<const unsigned char*>(bytes), length);
}

int write_standard_output_bytes(const unsigned char* bytes, size_t length)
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

bool write_error_is_unreadable_source(int error)
{
    return error == EFAULT;
}

void write_standard_error(void*, const char* text, size_t length)
{
    std::fwrite(text, 1, length, stderr);
}

bool standard_output_is_terminal()
{
    return isatty(STDOUT_FILENO) == 1;
}
