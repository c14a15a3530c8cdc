/*
 * Each conversion calls the Windows API twice, first to measure the result and then to fill a
 * string of that size. Empty, oversized or failed input gives an empty string.
 */
#include "platform/windows_text.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <windows.h>

std::string utf8_from_wide(const wchar_t* text, size_t length)
{
    // The API takes an int length and rejects zero; a longer one would not survive the cast.
    if (length == 0 || length > INT_MAX) {
        return {};
    }
    int wide_length = static_cast<int>(length);
    int size = WideCharToMultiByte(CP_UTF8, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wide_length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::string utf8_from_wide(const wchar_t* text)
{
    return utf8_from_wide(text, std::wcslen(text));
}

std::wstring wide_from_utf8(const char* text)
{
    size_t length = std::strlen(text);
    if (length == 0 || length > INT_MAX) {
        return {};
    }
    int utf8_length = static_cast<int>(length);
    // An explicit length leaves the terminator out of the count: the two bytes of "é" give size 1.
    int size = MultiByteToWideChar(CP_UTF8, 0, text, utf8_length, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, utf8_length, wide.data(), size);
    return wide;
}

void utf8_arguments_from_wide(int argc, wchar_t** wide_argv, utf8_arguments* arguments)
{
    arguments->strings.clear();
    for (int i = 0; i < argc; ++i) {
        arguments->strings.push_back(utf8_from_wide(wide_argv[i]));
    }
    arguments->argv.clear();
    // Pointers are taken only once `strings` is complete, since its growth can move short strings'
    // characters.
    for (std::string& argument : arguments->strings) {
        arguments->argv.push_back(argument.data());
    }
    arguments->argv.push_back(nullptr);
}
