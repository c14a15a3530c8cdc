// The Windows layer's own error codes, for causes of a refused output that
// the system has no code for, or no words for under every Windows (wine has
// none for ERROR_DIRECTORY_NOT_SUPPORTED). Bit 29 marks a code as an
// application's: Windows never defines such a code, so these cannot be
// mistaken for a GetLastError value. system_error_text words each one.
#pragma once

constexpr int APPLICATION_ERROR_BIT = 0x20000000;

enum windows_layer_error : int {
    OUTPUT_IS_A_FOLDER = APPLICATION_ERROR_BIT | 1,    // a folder, or a junction to one
    OUTPUT_LINK_IS_BROKEN = APPLICATION_ERROR_BIT | 2, // a symbolic link to nothing
};
