// The operating system's own words for an error code that a platform
// function returned (an errno value on POSIX, a GetLastError code on
// Windows), as UTF-8 text without a trailing line end or full stop, ready to
// follow a colon in a message.
#pragma once

#include <string>

// Empty when the system has no text for `error`.
std::string system_error_text(int error);
