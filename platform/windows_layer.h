// What the files of the Windows layer share, behind platform/platform.h:
// paths in their full and long forms, what a path names before it is opened
// (a DOS device, a pipe), whole writes to a handle, and the process settings
// every entry into the layer makes. Windows only; the programs see none of
// it.
#pragma once

#include <cstddef>
#include <string>
#include <windows.h>

// No dialog box for a drive without a medium, a file that cannot be opened or
// a crash: a program run from a script must fail with its own message or its
// exit status, never wait for a click.
void suppress_error_dialogs();

// GetLastError, never 0: a failure always has a code to report.
int last_error_code();

// Writes every byte, a gigabyte per call at most; false on the first failure
// (GetLastError says why).
bool write_all(HANDLE handle, const char* bytes, size_t length);

// `path` made absolute by GetFullPathNameW (the current folder and drive
// applied, "." and ".." resolved, '/' read as '\'); empty when the system
// refuses it.
std::wstring full_path_of(const std::wstring& path);

// A full path in the form that escapes MAX_PATH: \\?\C:\... or
// \\?\UNC\server\share\...; a path already in the \\?\ or \\.\ namespaces
// is returned as it is. Only a full path may be given: \\?\ turns off the
// parsing that GetFullPathNameW does.
std::wstring long_path_of(const std::wstring& full_path);

// Whether a full path names a DOS device (CON, NUL, COM1, a volume such as
// \\.\C:; Windows resolves the reserved names, even with a folder or an
// extension, to \\.\NAME), or a named pipe (\\.\pipe\..., \\server\pipe\...).
// Both are decided from the name alone: opening a pipe connects to its
// server, and CON opens only where a console is attached.
bool names_a_device(const std::wstring& full_path);
bool names_a_pipe(const std::wstring& full_path);
