// Text at the edge of the Windows API: the system speaks UTF-16, dovrin
// speaks UTF-8 (paths in messages, the banner's program name). Windows only.
#pragma once

#include <string>
#include <vector>

// Each unpaired surrogate becomes U+FFFD, as WideCharToMultiByte does.
std::string utf8_from_wide(const wchar_t* text, size_t length);
std::string utf8_from_wide(const wchar_t* text);

// Bytes that are not UTF-8 become U+FFFD.
std::wstring wide_from_utf8(const char* text);

// The argument vector of wmain in UTF-8, for an entry point that reads
// char** as on POSIX: `argv` ends in nullptr and points into `strings`.
struct utf8_arguments {
    std::vector<std::string> strings;
    std::vector<char*> argv;
};
void utf8_arguments_from_wide(int argc, wchar_t** wide_argv, utf8_arguments* arguments);
