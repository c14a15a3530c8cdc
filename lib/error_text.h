// Words for an error code that depend on nothing but the code: the library's
// replacement for the system's words (platform/system_error.h), which may
// depend on the locale and share a buffer between threads.
#pragma once

#include <string>

// The C locale's words for the errno value `error`, without a full stop, as
// the programs print them; "Unknown error N" for a code without words.
std::string c_locale_error_text(int error);
