// The Windows layer's own error codes, for the causes of a refused output
// that the system has no code for, or no words for under every Windows
// (wine has none for ERROR_FILE_READ_ONLY). Bit 29 marks a code as an
// application's: Windows never defines such a code, so these cannot be
// mistaken for a GetLastError value. system_error_text words each one.
#pragma once

constexpr int APPLICATION_ERROR_BIT = 0x20000000;

enum windows_layer_error : int {
    OUTPUT_IS_A_DEVICE = APPLICATION_ERROR_BIT | 1,    // CON, NUL, COM1, a volume
    OUTPUT_IS_A_PIPE = APPLICATION_ERROR_BIT | 2,      // a named pipe
    OUTPUT_IS_A_FOLDER = APPLICATION_ERROR_BIT | 3,    // a folder, or a junction to one
    OUTPUT_IS_READ_ONLY = APPLICATION_ERROR_BIT | 4,   // the read-only attribute is set
    OUTPUT_LINK_IS_BROKEN = APPLICATION_ERROR_BIT | 5, // a symbolic link to nothing
};
