/*
 * Helpers for tests that judge finished runs, read files and folders back, and, under wine, change
 * files through Linux programs. Paths arrive as UTF-8 and are widened at each system call.
 * linux_path_of decides whether the Linux route exists: cut_by_another_program and linux_link give
 * up when it returns an empty string, and otherwise start a program and poll the file system for
 * its effect. The types take a pipe, an environment variable or a link in the constructor and give
 * it back in the destructor, so scope order matters.
 */
#include "windows_test_support.h"

#include "platform/windows_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <windows.h>

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // A CR already in the text is kept, so "a\n" becomes "a\r\n" but "a\r\n" becomes
        // "a\r\r\n".
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

void expect_exit(const run_result& run, int status)
{
    // A failed ASSERT returns from this helper only; the calling test goes on. The start is
    // checked first because the other fields describe a run only once there was one.
    ASSERT_TRUE(run.setup_error.empty()) << run.setup_error;
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.exited) << "exception 0x" << std::hex << run.signal;
    EXPECT_EQ(run.exit_status, status) << run.err;
}

std::string read_file(const std::string& path)
{
    HANDLE file =
        CreateFileW(wide_from_utf8(path.c_str()).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string bytes;
    char block[65536];
    DWORD got = 0;
    // At the end of a file ReadFile succeeds with zero bytes, so the count has to be tested as
    // well as the result.
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, block, sizeof block, &got, nullptr) &&
           got != 0) {
        bytes.append(block, got);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return bytes;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(wide_from_utf8(dir.c_str())))) {
        names.push_back(utf8_from_wide(entry.path().filename().c_str()));
    }
    // directory_iterator promises no order, so sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string linux_path_of(const std::string& path)
{
    using unix_name_fn = char* (*)(const wchar_t*);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // Wine's kernel32 exports this function and Windows' own does not, so the lookup doubles as
    // the test for wine.
    FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    if (found == nullptr) {
        return {};
    }
    auto unix_name = reinterpret_cast<unix_name_fn>(reinterpret_cast<void (*)()>(found));
    char* name = unix_name(wide_from_utf8(path.c_str()).c_str());
    if (name == nullptr) {
        return {};
    }
    std::string linux_path = name;
    // The name was allocated on the process heap and is the caller's to free, once copied.
    HeapFree(GetProcessHeap(), 0, name);
    return linux_path;
}

namespace {

uint64_t file_size(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(wide_from_utf8(path.c_str()).c_str(), GetFileExInfoStandard,
                              &attributes)) {
        // No real file has this size, so a failed query never passes for the awaited length.
        return UINT64_MAX;
    }
    // Widened before the shift, since shifting 32 bits by 32 is undefined; high 1 and low 5 give
    // 4294967301.
    return (uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
}

// Starts a Linux program from its command line; its end and exit code do not
// reach a Windows parent reliably, so the caller watches for its effect.
bool start_linux_program(std::wstring command)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessW may write into the command line, which is why the string is taken by value.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
        return false;
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return true;
}

} // namespace

bool cut_by_another_program(const std::string& path, uint64_t length)
{
    std::string linux_path = linux_path_of(path);
    if (linux_path.empty()) {
        return false;
    }
    std::wstring command = L"/usr/bin/truncate -s " + std::to_wstring(length) + L" \"" +
                           wide_from_utf8(linux_path.c_str()) + L"\"";
    if (!start_linux_program(command)) {
        return false;
    }
    // The file's size says when it has been cut.
    for (int wait = 0; wait < 500 && file_size(path) != length; ++wait) {
        Sleep(10);
    }
    // Read once more, so a cut made during the last sleep still counts; the wait is about five
    // seconds at most.
    return file_size(path) == length;
}

pipe_server::pipe_server(const std::string& pipe_name)
    : name("\\\\.\\pipe\\" + pipe_name),
      handle(CreateNamedPipeW(
          wide_from_utf8(name.c_str()).c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr))
{
}

pipe_server::~pipe_server()
{
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

// A connection still pending means no client has come; one that came and
// went leaves ERROR_NO_DATA, one still there ERROR_PIPE_CONNECTED.
bool pipe_server::saw_a_client()
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(handle, &overlapped) != 0;
    // Read before any other call can replace it; the result below still depends on it after the
    // cancel.
    DWORD error = GetLastError();
    if (!connected && error == ERROR_IO_PENDING) {
        // The pending connect refers to the local overlapped, so it is cancelled and given time to
        // finish before that goes away.
        CancelIo(handle);
        WaitForSingleObject(overlapped.hEvent, 1000);
    }
    CloseHandle(overlapped.hEvent);
    return connected || error == ERROR_NO_DATA || error == ERROR_PIPE_CONNECTED;
}

folder_for_children::folder_for_children(const wchar_t* environment_variable)
    : variable(environment_variable)
{
    wchar_t value[MAX_PATH + 1];
    DWORD length = GetEnvironmentVariableW(variable, value, MAX_PATH + 1);
    // Zero means unset or empty, and a value too long for the buffer returns the size needed; both
    // leave this object owning its own folder.
    if (length > 0 && length <= MAX_PATH) {
        // dir has just made a folder of the child's own: gone again.
        RemoveDirectoryW(wide_from_utf8(dir.path.c_str()).c_str());
        dir.path = utf8_from_wide(value, length);
        inherited = true;
        return;
    }
    SetEnvironmentVariableW(variable, wide_from_utf8(dir.path.c_str()).c_str());
}

folder_for_children::~folder_for_children()
{
    if (inherited) {
        // The destructor of dir runs after this body and removes nothing for an empty path, so the
        // folder stays for the parent.
        dir.path.clear();
    } else {
        // Unset so that a later object in this process does not adopt a folder already removed.
        SetEnvironmentVariableW(variable, nullptr);
    }
}

linux_link::linux_link(const std::string& link, const std::string& target) : path(link)
{
    size_t slash = link.rfind('\\');
    std::string folder = slash == std::string::npos ? "." : link.substr(0, slash);
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    std::string linux_folder = linux_path_of(folder);
    // A double quote would end the quoted argument early, so such names are refused and made stays
    // false.
    if (linux_folder.empty() || target.find('"') != std::string::npos ||
        name.find('"') != std::string::npos) {
        return;
    }
    std::wstring command = L"/usr/bin/ln -s \"" + wide_from_utf8(target.c_str()) + L"\" \"" +
                           wide_from_utf8((linux_folder + "/" + name).c_str()) + L"\"";
    if (!start_linux_program(command)) {
        return;
    }
    // Wine lists no link to nothing, so such a link is never seen here.
    for (int wait = 0; wait < 500 && !made; ++wait) {
        std::vector<std::string> names = names_in(folder);
        made = std::find(names.begin(), names.end(), name) != names.end();
        if (!made) {
            Sleep(10);
        }
    }
}

linux_link::~linux_link()
{
    // Runs whatever made says, so a link that appeared after the wait ended is tried too.
    DeleteFileW(wide_from_utf8(path.c_str()).c_str());
}
