#include "platform/system_error.h"
#include "platform/windows_text.h"

#include <windows.h>

std::string system_error_text(int error)
{
    wchar_t text[512];
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof text / sizeof text[0], nullptr);
    // The system's sentences end in a full stop and CR LF; the message that
    // quotes one ends it with its own newline.
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                          text[length - 1] == L' ' || text[length - 1] == L'.')) {
        --length;
    }
    return utf8_from_wide(text, length);
}
