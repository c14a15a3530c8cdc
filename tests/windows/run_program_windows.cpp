// run_program.h for Windows: the child is started with CreateProcessW, its
// command line quoted so that the C runtime's parser gives back exactly the
// argument vector asked for, and its standard handles are pipes, a file, or
// none. Strings are UTF-8 on this side and UTF-16 at the API.
#include "run_program.h"

#include "platform/windows_text.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <windows.h>

namespace {

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes
// are literal unless they come before a double quote.
void append_quoted(std::wstring* line, const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line->append(argument);
        return;
    }
    line->push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(2 * backslashes, L'\\');
    line->push_back(L'"');
}

std::wstring command_line(const std::vector<std::string>& argv)
{
    std::wstring line;
    for (const std::string& argument : argv) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        append_quoted(&line, wide_from_utf8(argument.c_str()));
    }
    return line;
}

void close_handle(HANDLE* handle)
{
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
        CloseHandle(*handle);
    }
    *handle = nullptr;
}

// A pipe whose write end the child inherits.
bool open_pipe(HANDLE* read_end, HANDLE* write_end)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end, write_end, &inherit, 0)) {
        return false;
    }
    SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

HANDLE open_inherited(const std::string& path, DWORD access)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(wide_from_utf8(path.c_str()).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A path such as the build's /work/build/dovrin.exe, which wine reads on its
// drive of the root directory, made absolute in the Windows form.
std::wstring full_path(const std::string& path)
{
    std::wstring wide = wide_from_utf8(path.c_str());
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return wide;
    }
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    full.resize(length < size ? length : 0);
    return full.empty() ? wide : full;
}

struct drain_job {
    HANDLE pipe;
    std::string* text;
};

DWORD WINAPI drain(void* context)
{
    auto* job = static_cast<drain_job*>(context);
    char block[64 * 1024];
    DWORD got = 0;
    while (ReadFile(job->pipe, block, sizeof block, &got, nullptr) && got != 0) {
        job->text->append(block, got);
    }
    return 0;
}

// What the child's standard output becomes.
bool open_stdout_target(const run_options& options, HANDLE* read_end, HANDLE* write_end,
                        run_result* result)
{
    switch (options.output) {
    case stdout_mode::CAPTURE:
        return open_pipe(read_end, write_end);
    case stdout_mode::TO_FILE:
        *write_end = open_inherited(options.stdout_path, GENERIC_WRITE);
        if (*write_end == INVALID_HANDLE_VALUE) {
            *write_end = nullptr;
            result->setup_error = "cannot open " + options.stdout_path;
            return false;
        }
        return true;
    case stdout_mode::CLOSED_PIPE:
        if (!open_pipe(read_end, write_end)) {
            return false;
        }
        close_handle(read_end); // no reader from the start: every write fails
        return true;
    case stdout_mode::CLOSED:
        return true;
    }
    return false;
}

// An exit code in the range of NTSTATUS errors (0xC0000000 and up) is the
// process ending on an exception, such as an access violation.
void record_exit(HANDLE process, run_result* result)
{
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    if (code >= 0xC0000000u) {
        result->exited = false;
        result->signal = static_cast<int>(code);
        return;
    }
    result->exited = true;
    result->exit_status = static_cast<int>(code);
}

} // namespace

run_result run_program(const run_options& options)
{
    run_result result;
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE null_in = open_inherited("NUL", GENERIC_READ);
    if (null_in == INVALID_HANDLE_VALUE ||
        !open_stdout_target(options, &out_read, &out_write, &result) ||
        !open_pipe(&err_read, &err_write)) {
        if (result.setup_error.empty()) {
            result.setup_error = "setup failed: error " + std::to_string(GetLastError());
        }
        close_handle(&null_in);
        close_handle(&out_read);
        close_handle(&out_write);
        return result;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::wstring program = full_path(options.program);
    std::wstring line = command_line(options.argv);
    PROCESS_INFORMATION child{};
    BOOL started = FALSE;
    DWORD start_error = 0;
    // wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR
    // when many tests start programs at once (seen in CI with four jobs):
    // a failure to start, not a result of the program, so it is tried again.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &child);
        start_error = started ? 0 : GetLastError();
        if (!started && start_error != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    close_handle(&null_in);
    close_handle(&out_write);
    close_handle(&err_write);
    if (!started) {
        result.setup_error = "CreateProcessW failed: error " + std::to_string(start_error);
        close_handle(&out_read);
        close_handle(&err_read);
        return result;
    }
    CloseHandle(child.hThread);
    drain_job out_job{out_read, &result.out};
    drain_job err_job{err_read, &result.err};
    HANDLE readers[2] = {out_read != nullptr ? CreateThread(nullptr, 0, drain, &out_job, 0, nullptr)
                                             : nullptr,
                         CreateThread(nullptr, 0, drain, &err_job, 0, nullptr)};
    DWORD limit = static_cast<DWORD>(options.time_limit_seconds) * 1000u;
    if (WaitForSingleObject(child.hProcess, limit) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    for (HANDLE& reader : readers) {
        if (reader != nullptr) {
            WaitForSingleObject(reader, INFINITE); // the pipes end with the child
            close_handle(&reader);
        }
    }
    close_handle(&out_read);
    close_handle(&err_read);
    record_exit(child.hProcess, &result);
    CloseHandle(child.hProcess);
    return result;
}

scratch_dir::scratch_dir()
{
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        return;
    }
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        std::wstring candidate = std::wstring(base, length) + L"dovrin-test-" +
                                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(attempt);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path = utf8_from_wide(candidate.c_str());
            return;
        }
    }
}

scratch_dir::~scratch_dir()
{
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(wide_from_utf8(path.c_str())), ignored);
    }
}

std::string write_file_in(const scratch_dir& dir, const std::string& name, const std::string& bytes)
{
    std::string path = dir.path + "\\" + name;
    std::ofstream file(std::filesystem::path(wide_from_utf8(path.c_str())),
                       std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}
