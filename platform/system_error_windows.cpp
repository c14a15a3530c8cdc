#include "platform/system_error.h"
#include "platform/windows_errors.h"
#include "platform/windows_text.h"

#include <windows.h>

namespace {

// The words for the layer's own codes (windows_errors.h), worded as the
// system's are, to follow "cannot write 'PATH': ".
const char* layer_error_text(int error)
{
    switch (error) {
    case OUTPUT_IS_A_FOLDER:
        return "Is a folder, not a file";
    case OUTPUT_LINK_IS_BROKEN:
        return "Is a symbolic link whose target does not exist";
    default:
        return nullptr;
    }
}

} // namespace

std::string system_error_text(int error)
{
    if (const char* text = layer_error_text(error)) {
        return text;
    }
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
