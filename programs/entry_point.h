// The process entry of each program, one definition for every platform.
//
// DOVRIN_ENTRY_POINT(body) defines the function the platform starts with and
// has it call body(argc, argv), argv in UTF-8 and ending in nullptr. On
// Windows that is wmain: the system delivers the arguments in UTF-16, and
// taking them so lets a path outside the ANSI code page open and be quoted
// whole. The C runtime there expands wildcards before wmain, as Windows
// shells leave that to the program; a pattern that matches nothing is passed
// on as it was typed. Used once per program, in its main file.
#pragma once

#if defined(_WIN32)
#include "platform/windows_text.h"

#define DOVRIN_ENTRY_POINT(body)                                                                   \
    extern "C" {                                                                                   \
    int _dowildcard = -1;                                                                          \
    }                                                                                              \
    int wmain(int argc, wchar_t** wide_argv)                                                       \
    {                                                                                              \
        utf8_arguments arguments;                                                                  \
        utf8_arguments_from_wide(argc, wide_argv, &arguments);                                     \
        return body(argc, arguments.argv.data());                                                  \
    }
#else
#define DOVRIN_ENTRY_POINT(body)                                                                   \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        return body(argc, argv);                                                                   \
    }
#endif
