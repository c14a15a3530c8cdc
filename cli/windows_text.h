// Text at the edge of the Windows API: the system speaks UTF-16, dovrin
// speaks UTF-8 (paths in messages, the banner's program name). Windows only.
#pragma once

#include <string>

// Each unpaired surrogate becomes U+FFFD, as WideCharToMultiByte does.
std::string utf8_from_wide(const wchar_t* text, size_t length);
std::string utf8_from_wide(const wchar_t* text);

// Bytes that are not UTF-8 become U+FFFD.
std::wstring wide_from_utf8(const char* text);
