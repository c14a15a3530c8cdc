// The operating system's own words for an error code that a platform
// function returned (an errno value on POSIX, a GetLastError code on
// Windows), as UTF-8 text without a trailing line end or full stop, ready to
// follow a colon in a message.
#pragma once

#include <cstddef>
#include <string>

// Empty when the system has no text for `error`.
std::string system_error_text(int error);

// An error_words_fn (lib/messages.h) for the programs: system_error_text,
// cut to `room` - 1 bytes before a UTF-8 character rather than inside it.
inline size_t system_error_words(int error, char* words, size_t room)
{
    std::string text = system_error_text(error);
    size_t length = text.size() < room ? text.size() : room - 1;
    while (length < text.size() && length > 0 &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    text.copy(words, length);
    words[length] = '\0';
    return length;
}
