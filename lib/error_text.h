// Words for an error code that depend on nothing but the code: the library's
// replacement for the system's words (platform/system_error.h), which may
// depend on the locale and share a buffer between threads.
#pragma once

#include <cstddef>

// An error_words_fn (lib/messages.h) that allocates nothing: the C locale's
// words for the errno value `error`, without a full stop, as the programs
// print them; "Unknown error N" for a code without words.
size_t c_locale_error_words(int error, char* words, size_t room);
