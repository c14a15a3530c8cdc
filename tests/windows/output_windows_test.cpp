// dovrin-pack's OUT through the Windows layer: devices and pipes known by
// their names, what is refused and left exactly as it was (by the check a
// dry run makes and by the write alike), the attribute bits an existing file
// keeps, a link followed to its target and kept, names of the longest
// length, another file taking OUT's place during the write, and Ctrl+C
// during the write, which removes the temporary file.
//
// Not checked here, because wine cannot show it: the DACL that ReplaceFileW
// keeps (wine keeps no DACL on its files), a folder or file this user may not
// write (the tests run as root, which wine lets write anything), a
// ReplaceFileW that fails halfway (nothing makes wine's fail between its two
// moves), a link to nothing (wine lists no such link), and Ctrl+Break or the
// console's closing (wine's GenerateConsoleCtrlEvent sends only Ctrl+C).
#include "platform/platform.h"
#include "platform/system_error.h"
#include "platform/windows_errors.h"
#include "platform/windows_layer.h"
#include "platform/windows_text.h"
#include "run_program.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

namespace {

const unsigned char HEAD[] = {0xFB, 0x3E, 0x0A};
const unsigned char BODY[] = {0x0A, 0x0D, 0x0A, 0x00};
const output_piece NEW_PIECES[2] = {{HEAD, sizeof HEAD}, {BODY, sizeof BODY}};
const std::string NEW_BYTES("\xFB\x3E\x0A\x0A\x0D\x0A\x00", 7);

bool write_new_bytes(const std::string& path, output_check* check)
{
    return write_file_replacing(path.c_str(), NEW_PIECES, 2, check);
}

bool write_other_bytes(const std::string& path, output_check* check)
{
    static const unsigned char OTHER[] = {'n', 'e', 'x', 't'};
    const output_piece piece = {OTHER, sizeof OTHER};
    return write_file_replacing(path.c_str(), &piece, 1, check);
}

bool is_temporary_name(const std::string& name)
{
    return name.find(".dovrin-pack-") != std::string::npos && !name.ends_with(".old");
}

// Waits until a temporary file shows in `dir`; false after some twenty
// seconds without one.
bool wait_for_temporary(const std::string& dir)
{
    for (int wait = 0; wait < 20000; ++wait) {
        for (const std::string& name : names_in(dir)) {
            if (is_temporary_name(name)) {
                return true;
            }
        }
        Sleep(1);
    }
    return false;
}

// 256 MiB: writing them leaves another thread time to act meanwhile.
std::vector<output_piece> large_pieces()
{
    static unsigned char block[64 * 1024];
    return std::vector<output_piece>(4096, output_piece{block, sizeof block});
}

DWORD attributes_of(const std::string& path)
{
    return GetFileAttributesW(wide_from_utf8(path.c_str()).c_str());
}

// What a full path names, from the name alone, in every form Windows gives
// one: a pipe on a server cannot be made here, and opening it would act on
// it.
TEST(WindowsOutput, DevicesAndPipesAreKnownByTheirFullPaths)
{
    struct path_case {
        const wchar_t* path;
        bool device;
        bool pipe;
        const wchar_t* long_form;
    };
    const path_case cases[] = {
        {L"C:\\dir\\out.reg", false, false, L"\\\\?\\C:\\dir\\out.reg"},
        {L"C:\\pipe\\out.reg", false, false, L"\\\\?\\C:\\pipe\\out.reg"},
        {L"\\\\server\\share\\out.reg", false, false, L"\\\\?\\UNC\\server\\share\\out.reg"},
        {L"\\\\?\\C:\\dir\\out.reg", false, false, L"\\\\?\\C:\\dir\\out.reg"},
        {L"\\\\?\\UNC\\server\\share\\out.reg", false, false,
         L"\\\\?\\UNC\\server\\share\\out.reg"},
        {L"\\\\.\\NUL", true, false, L"\\\\.\\NUL"},
        {L"\\\\.\\C:", true, false, L"\\\\.\\C:"},
        {L"\\\\?\\COM1", true, false, L"\\\\?\\COM1"},
        {L"\\\\.\\pipe\\name", false, true, L"\\\\.\\pipe\\name"},
        {L"\\\\.\\PIPE\\name", false, true, L"\\\\.\\PIPE\\name"},
        {L"\\\\?\\pipe\\name", false, true, L"\\\\?\\pipe\\name"},
        {L"\\\\server\\pipe\\name", false, true, L"\\\\?\\UNC\\server\\pipe\\name"},
        {L"\\\\?\\UNC\\server\\Pipe\\name", false, true, L"\\\\?\\UNC\\server\\Pipe\\name"},
        {L"\\\\server\\pipes\\name", false, false, L"\\\\?\\UNC\\server\\pipes\\name"},
    };
    for (const path_case& c : cases) {
        std::wstring path = c.path;
        SCOPED_TRACE(utf8_from_wide(c.path));
        EXPECT_EQ(names_a_device(path), c.device);
        EXPECT_EQ(names_a_pipe(path), c.pipe);
        EXPECT_EQ(long_path_of(path), c.long_form);
    }
}

TEST(WindowsOutput, WhatIsNoReplaceableFileIsRefusedAndLeftAsItWas)
{
    scratch_dir dir;
    pipe_server server("dovrin-output-test-" + std::to_string(GetCurrentProcessId()));
    ASSERT_NE(server.handle, INVALID_HANDLE_VALUE);
    std::string read_only = write_file_in(dir, "read-only.reg", "the old bytes");
    ASSERT_TRUE(SetFileAttributesW(wide_from_utf8(read_only.c_str()).c_str(),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    std::string folder = dir.path + "\\folder";
    ASSERT_TRUE(CreateDirectoryW(wide_from_utf8(folder.c_str()).c_str(), nullptr));
    struct refused_case {
        std::string path;
        output_refusal refusal;
        int error; // for SYSTEM_ERROR
    };
    const std::vector<refused_case> cases = {
        {"NUL", output_refusal::DEVICE, 0},
        {"con", output_refusal::DEVICE, 0},
        {"COM1", output_refusal::DEVICE, 0},
        {dir.path + "\\nul.reg", output_refusal::DEVICE, 0}, // a reserved name, in any folder
        {"\\\\.\\C:", output_refusal::DEVICE, 0},            // the volume itself
        {server.name, output_refusal::FIFO, 0},
        {folder, output_refusal::SYSTEM_ERROR, OUTPUT_IS_A_FOLDER},
        {folder + "\\", output_refusal::SYSTEM_ERROR, OUTPUT_IS_A_FOLDER},
        {read_only, output_refusal::READ_ONLY, 0},
        {dir.path + "\\no such folder\\out.reg", output_refusal::SYSTEM_ERROR,
         ERROR_PATH_NOT_FOUND},
    };
    std::vector<std::string> before = names_in(dir.path);
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.path);
        // The check alone, as a dry run makes it, and the write: the same
        // refusal, before anything is made.
        output_check checked;
        EXPECT_FALSE(check_output_file(c.path.c_str(), &checked));
        output_check written;
        EXPECT_FALSE(write_new_bytes(c.path, &written));
        for (const output_check& check : {checked, written}) {
            EXPECT_EQ(check.refusal, c.refusal);
            if (c.refusal == output_refusal::SYSTEM_ERROR) {
                EXPECT_EQ(check.error, c.error);
                std::string words = system_error_text(check.error);
                EXPECT_FALSE(words.empty());
                EXPECT_EQ(words.find("error code"), std::string::npos) << words;
            }
        }
    }
    EXPECT_EQ(names_in(dir.path), before);
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_EQ(read_file(read_only), "the old bytes");
    EXPECT_EQ(attributes_of(read_only) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(server.saw_a_client()); // refused by its name: never opened
}

// The bits are set, read back as the file system keeps them, and must be
// there after the replacement, with the archive bit: the file has changed.
TEST(WindowsOutput, AReplacedFileKeepsItsAttributeBits)
{
    const DWORD SETTABLE = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD cases[] = {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, FILE_ATTRIBUTE_NORMAL};
    scratch_dir dir;
    for (DWORD bits : cases) {
        SCOPED_TRACE(bits);
        std::string path = write_file_in(dir, "out.reg", "the old bytes");
        ASSERT_TRUE(SetFileAttributesW(wide_from_utf8(path.c_str()).c_str(), bits));
        DWORD kept = attributes_of(path) & SETTABLE;
        if ((bits & FILE_ATTRIBUTE_HIDDEN) != 0) {
            ASSERT_NE(kept & FILE_ATTRIBUTE_HIDDEN, 0u) << "the file system keeps no hidden bit";
        }
        output_check check;
        ASSERT_TRUE(write_new_bytes(path, &check)) << check.error;
        EXPECT_TRUE(read_file(path) == NEW_BYTES);
        EXPECT_EQ(attributes_of(path) & SETTABLE, kept | FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.reg"}); // no backup left
        SetFileAttributesW(wide_from_utf8(path.c_str()).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

struct folder_watch {
    std::string folder;
    bool seen = false;
};

DWORD WINAPI watch_for_temporary(void* context)
{
    auto* watch = static_cast<folder_watch*>(context);
    watch->seen = wait_for_temporary(watch->folder);
    return 0;
}

TEST(WindowsOutput, ALinkIsFollowedToItsTargetAndKept)
{
    scratch_dir dir;
    ASSERT_TRUE(CreateDirectoryW(wide_from_utf8((dir.path + "\\real").c_str()).c_str(), nullptr));
    std::string target = write_file_in(dir, "real\\target.reg", "the old bytes");
    // Wine's CreateSymbolicLinkW makes nothing; a Linux link stands for it.
    linux_link link_made(dir.path + "\\link.reg", "real/target.reg");
    const std::string& link = link_made.path;
    if (!link_made.made) {
        GTEST_SKIP() << "no program here can make a symbolic link";
    }
    output_check check;
    ASSERT_TRUE(check_output_file(link.c_str(), &check));
    ASSERT_TRUE(write_new_bytes(link, &check)) << check.error;
    EXPECT_TRUE(read_file(target) == NEW_BYTES);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"link.reg", "real"}));
    EXPECT_EQ(names_in(dir.path + "\\real"), std::vector<std::string>{"target.reg"});
    // The temporary file is made beside the target, in its folder: seen
    // there while a large write through the link is under way.
    folder_watch watch{dir.path + "\\real"};
    HANDLE thread = CreateThread(nullptr, 0, watch_for_temporary, &watch, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::vector<output_piece> pieces = large_pieces();
    EXPECT_TRUE(write_file_replacing(link.c_str(), pieces.data(), pieces.size(), &check));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(watch.seen);
    // Still a link: what the target holds next shows through it.
    ASSERT_TRUE(write_other_bytes(target, &check)) << check.error;
    EXPECT_EQ(read_file(link), "next");
}

// Names of the longest length: 255 characters, the most Windows allows, and
// 255 bytes of UTF-8 in two- and four-byte characters, the most a Linux
// file system under wine allows. The temporary name beside each must be cut
// back to fit, in bytes and never within a character; the first one's full
// path is past MAX_PATH.
TEST(WindowsOutput, NamesOfTheLongestLengthAreWrittenAndReplaced)
{
    std::string cyrillic;
    for (int i = 0; i < 125; ++i) {
        cyrillic += "\xD0\xB4"; // U+0434, two bytes, one UTF-16 unit
    }
    std::string emoji;
    for (int i = 0; i < 63; ++i) {
        emoji += "\xF0\x9F\x8E\xAE"; // U+1F3AE, four bytes, a surrogate pair
    }
    const std::string names[] = {std::string(251, 'n') + ".reg", cyrillic + ".reg", emoji + ".re"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        std::string path = dir.path + "\\" + name;
        output_check check;
        ASSERT_TRUE(check_output_file(path.c_str(), &check)) << check.error;
        EXPECT_TRUE(names_in(dir.path).empty());                   // the check wrote nothing
        ASSERT_TRUE(write_new_bytes(path, &check)) << check.error; // new
        EXPECT_TRUE(read_file(path) == NEW_BYTES);
        ASSERT_TRUE(write_other_bytes(path, &check)) << check.error; // replaced
        EXPECT_EQ(read_file(path), "next");
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{name});
    }
}

struct takeover {
    const scratch_dir* dir;
    std::string out;
    bool seen = false;
};

// Once the temporary file shows, another file takes OUT's name (the one
// made beside it is moved there, as an editor saving does).
DWORD WINAPI take_out_over(void* context)
{
    auto* job = static_cast<takeover*>(context);
    job->seen = wait_for_temporary(job->dir->path);
    std::string theirs = write_file_in(*job->dir, "theirs", "their bytes");
    MoveFileExW(wide_from_utf8(theirs.c_str()).c_str(), wide_from_utf8(job->out.c_str()).c_str(),
                MOVEFILE_REPLACE_EXISTING);
    return 0;
}

// OUT taken over by another file while the new bytes are written, whether
// OUT was there before or not: that file is left as it is, the temporary
// file is removed, and the refusal says so.
TEST(WindowsOutput, AnOutTakenOverWhileWritingIsLeftAsItIsNow)
{
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed);
        scratch_dir dir;
        takeover job{&dir, dir.path + "\\out.reg"};
        if (existed) {
            write_file_in(dir, "out.reg", "the old bytes");
        }
        HANDLE thread = CreateThread(nullptr, 0, take_out_over, &job, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        std::vector<output_piece> pieces = large_pieces();
        output_check check;
        bool written = write_file_replacing(job.out.c_str(), pieces.data(), pieces.size(), &check);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        ASSERT_TRUE(job.seen);
        EXPECT_FALSE(written);
        EXPECT_EQ(check.refusal, output_refusal::REPLACED);
        EXPECT_TRUE(read_file(job.out) == "their bytes"); // not printed: it may be 256 MiB
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.reg"});
    }
}

// ---------------------------------------------------------------- Ctrl+C

// Waits for the temporary file to show, then presses Ctrl+C on the console.
DWORD WINAPI press_ctrl_c_once_writing(void* context)
{
    if (!wait_for_temporary(*static_cast<const std::string*>(context))) {
        ExitProcess(22);
    }
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        ExitProcess(21);
    }
    return 0; // the handler ends the process
}

// Run in a child process, on a console of its own: 256 MiB are written over
// OUT while another thread presses Ctrl+C. The process must end in the
// handler; every other end has its own status.
[[noreturn]] void interrupt_a_large_write(const std::string& dir)
{
    FreeConsole();
    if (!AllocConsole()) {
        ExitProcess(10);
    }
    std::vector<output_piece> pieces = large_pieces();
    std::string watched = dir;
    if (CreateThread(nullptr, 0, press_ctrl_c_once_writing, &watched, 0, nullptr) == nullptr) {
        ExitProcess(11);
    }
    output_check check;
    std::string out = dir + "\\out.reg";
    bool written = write_file_replacing(out.c_str(), pieces.data(), pieces.size(), &check);
    ExitProcess(written ? 12 : 13); // Ctrl+C came too late, or the write failed
}

const wchar_t* const CTRL_C_DIR_VARIABLE = L"DOVRIN_CTRL_C_TEST_DIR";

// The child's body, run only by the test below (through this program, with
// the folder in the environment).
TEST(WindowsOutputChild, DISABLED_InterruptALargeWrite)
{
    wchar_t dir[MAX_PATH + 1];
    DWORD length = GetEnvironmentVariableW(CTRL_C_DIR_VARIABLE, dir, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        GTEST_SKIP() << "run by CtrlCDuringTheWriteRemovesTheTemporaryFile... only";
    }
    interrupt_a_large_write(utf8_from_wide(dir, length));
}

// Starts this test program on the child's body, detached from any console
// and with its standard handles all NUL, and returns its exit code. Not a
// death test, whose pipe the child's console host would inherit. Under wine
// the console host and the desktop process that AllocConsole starts hold
// the Linux standard error of the test for some ten seconds after the child
// has ended, so CTest sees this test end that much later; the test itself
// takes well under a second.
DWORD run_interrupted_child(const std::string& dir)
{
    wchar_t self[MAX_PATH + 1];
    DWORD self_length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (self_length == 0 || self_length > MAX_PATH) {
        return 1;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    std::wstring command = L"\"" + std::wstring(self, self_length) +
                           L"\" --gtest_filter=WindowsOutputChild.DISABLED_InterruptALargeWrite"
                           L" --gtest_also_run_disabled_tests";
    SetEnvironmentVariableW(CTRL_C_DIR_VARIABLE, wide_from_utf8(dir.c_str()).c_str());
    PROCESS_INFORMATION child{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                                  nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableW(CTRL_C_DIR_VARIABLE, nullptr);
    CloseHandle(nul);
    if (!started) {
        return 2;
    }
    DWORD code = 3;
    if (WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(child.hProcess, &code);
    } else {
        TerminateProcess(child.hProcess, 4);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code;
}

TEST(WindowsOutput, CtrlCDuringTheWriteRemovesTheTemporaryFileAndEndsAsTheDefaultWould)
{
    scratch_dir dir;
    std::string out = write_file_in(dir, "out.reg", "the old bytes");
    EXPECT_EQ(run_interrupted_child(dir.path), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    // The file goes when the ended process's handles are closed.
    std::vector<std::string> names;
    for (int wait = 0; wait < 200; ++wait) {
        names = names_in(dir.path);
        if (names.size() == 1) {
            break;
        }
        Sleep(10);
    }
    EXPECT_EQ(names, std::vector<std::string>{"out.reg"});
    EXPECT_TRUE(read_file(out) == "the old bytes"); // not printed: it may be 256 MiB
}

} // namespace
