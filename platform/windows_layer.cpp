/*
 * Path tests and conversions work on the text alone, except full_path_of, which asks the system.
 * Its result must come first: the tests look only for backslashes and leading prefixes, so a
 * relative path or one with '/' would be misjudged. The remaining functions wrap Win32 calls so
 * that callers get a nonzero error code and whole writes.
 */
#include "platform/windows_layer.h"

#include <cwctype>

namespace {

const std::wstring LOCAL_DEVICE_PREFIX = L"\\\\.\\";
const std::wstring LONG_PATH_PREFIX = L"\\\\?\\";
const std::wstring LONG_UNC_PREFIX = L"\\\\?\\UNC\\";

bool starts_with(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `text` holds `word` at `at`, in any case, followed by a backslash.
bool has_component_at(const std::wstring& text, size_t at, const wchar_t* word)
{
    // Only the text is lowered, so `word` must be given in lower case.
    for (; *word != L'\0'; ++word, ++at) {
        if (at >= text.size() || std::towlower(text[at]) != *word) {
            return false;
        }
    }
    return at < text.size() && text[at] == L'\\';
}

// Where the path proper begins after a \\.\ or \\?\ prefix; 0 for none.
size_t after_namespace_prefix(const std::wstring& path)
{
    if (starts_with(path, LOCAL_DEVICE_PREFIX) || starts_with(path, LONG_PATH_PREFIX)) {
        // Both prefixes are four characters long, so one length serves either.
        return LOCAL_DEVICE_PREFIX.size();
    }
    return 0;
}

} // namespace

void suppress_error_dialogs()
{
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
}

int last_error_code()
{
    DWORD error = GetLastError();
    // Callers such as write_text return 0 for success, so a failure must not yield it.
    return error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

bool write_all(HANDLE handle, const char* bytes, size_t length)
{
    while (length != 0) {
        // WriteFile counts in a DWORD; 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr)) {
            return false;
        }
        bytes += written;
        length -= written;
    }
    return true;
}

std::wstring full_path_of(const std::wstring& path)
{
    if (path.empty()) {
        return {};
    }
    // The size asked for includes the terminating zero; the length returned
    // does not. The folder may change between the two calls: try again then.
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 3 && size != 0; ++attempt) {
        std::wstring full(size, L'\0');
        DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (length != 0 && length < size) {
            full.resize(length);
            return full;
        }
        // Too small a buffer returns the size now needed, zero included; 0 means failure and ends
        // the loop.
        size = length;
    }
    return {};
}

std::wstring long_path_of(const std::wstring& full_path)
{
    if (after_namespace_prefix(full_path) != 0) {
        return full_path;
    }
    if (starts_with(full_path, L"\\\\")) {
        return LONG_UNC_PREFIX + full_path.substr(2);
    }
    return LONG_PATH_PREFIX + full_path;
}

bool names_a_device(const std::wstring& full_path)
{
    size_t start = after_namespace_prefix(full_path);
    // \\.\NUL has no backslash after the prefix and is a device; \\.\C:\x has one and is not.
    return start != 0 && full_path.size() > start &&
           full_path.find(L'\\', start) == std::wstring::npos;
}

bool names_a_pipe(const std::wstring& full_path)
{
    size_t start = after_namespace_prefix(full_path);
    if (start != 0 && !has_component_at(full_path, start, L"unc")) {
        return has_component_at(full_path, start, L"pipe"); // \\.\pipe\NAME
    }
    // \\server\pipe\NAME, or \\?\UNC\server\pipe\NAME.
    size_t server = start != 0 ? LONG_UNC_PREFIX.size() : 2;
    if (start == 0 && !starts_with(full_path, L"\\\\")) {
        return false;
    }
    // In \\srv\pipe\x the server starts at 2 and ends at 5, and `pipe` is matched at 6; an empty
    // server name is no pipe.
    size_t server_end = full_path.find(L'\\', server);
    return server_end != std::wstring::npos && server_end > server &&
           has_component_at(full_path, server_end + 1, L"pipe");
}
