// The Windows layer in-process: what opens and maps, what is refused before a
// byte is read, the CR LF text on both standard handles and the untranslated
// REG bytes, the system's words for a failed write, files replaced whole,
// the guard around a walk over the mapping, and the guard that ends
// dovrin-pack.
#include "platform/platform.h"
#include "platform/system_error.h"
#include "platform/windows_text.h"
#include "programs/guarded_conversion.h"
#include "reg_builder.h"
#include "run_program.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// A UTF-8 name outside every ANSI code page: Cyrillic, CJK and an emoji.
const std::string UNICODE_NAME = "\xD0\xBD\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9"
                                 "\xE8\xA8\xAD\xE5\xAE\x9A\xF0\x9F\x8E\xAE.reg";

map_status map_path(const std::string& path, mapped_file* file, int* error)
{
    *error = -1;
    return map_input_file(path.c_str(), file, error);
}

TEST(WindowsPlatform, MapsARegularFileReadOnlyWhateverItsName)
{
    scratch_dir dir;
    std::string bytes("\xFB\x3E\xAB\x45\x00\x00", 6);
    for (const std::string& name : {std::string("six.reg"), UNICODE_NAME}) {
        SCOPED_TRACE(name);
        std::string path = write_file_in(dir, name, bytes);
        mapped_file file{};
        int error = 0;
        ASSERT_EQ(map_path(path, &file, &error), map_status::MAPPED);
        ASSERT_NE(file.data, nullptr);
        ASSERT_EQ(file.size, bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data), file.size), bytes);
        MEMORY_BASIC_INFORMATION region{};
        ASSERT_NE(VirtualQuery(file.data, &region, sizeof region), 0u);
        EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READONLY));
        unmap_input_file(&file);
        EXPECT_EQ(file.data, nullptr);
        EXPECT_EQ(file.size, 0u);
    }
}

TEST(WindowsPlatform, AnEmptyFileMapsToNoBytes)
{
    scratch_dir dir;
    std::string path = write_file_in(dir, "empty.reg", "");
    mapped_file file{reinterpret_cast<const unsigned char*>(&file), 99};
    int error = 0;
    ASSERT_EQ(map_path(path, &file, &error), map_status::MAPPED);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    unmap_input_file(&file);
}

TEST(WindowsPlatform, MissingPathsAndDirectoriesCannotBeOpened)
{
    scratch_dir dir;
    for (const std::string& path :
         {dir.path + "\\missing.reg", dir.path, dir.path + "\\", std::string()}) {
        mapped_file file{};
        int error = 0;
        EXPECT_EQ(map_path(path, &file, &error), map_status::CANNOT_OPEN) << path;
    }
}

TEST(WindowsPlatform, DevicesAndPipesAreRefusedAsNotRegular)
{
    pipe_server server("dovrin-platform-test-" + std::to_string(GetCurrentProcessId()));
    ASSERT_NE(server.handle, INVALID_HANDLE_VALUE);
    for (const std::string& path :
         {std::string("NUL"), std::string("nul"), std::string("CON"), server.name}) {
        mapped_file file{};
        int error = -1;
        EXPECT_EQ(map_path(path, &file, &error), map_status::NOT_MAPPABLE) << path;
        EXPECT_EQ(error, 0) << path; // "not a regular file"
        EXPECT_EQ(file.data, nullptr);
    }
    EXPECT_FALSE(server.saw_a_client()); // refused by its name, never opened
}

// --------------------------------------------------------------- output

// Points a standard handle at `target` for the life of the object.
struct redirected_handle {
    DWORD which;
    HANDLE previous;
    redirected_handle(DWORD standard, HANDLE target)
        : which(standard), previous(GetStdHandle(standard))
    {
        SetStdHandle(which, target);
    }
    ~redirected_handle() { SetStdHandle(which, previous); }
    redirected_handle(const redirected_handle&) = delete;
    redirected_handle& operator=(const redirected_handle&) = delete;
};

HANDLE create_for_writing(const std::string& path)
{
    return CreateFileW(wide_from_utf8(path.c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Lines of every length, and LF bytes on both sides of each 64 KiB block
// boundary of the writer, where a CR LF could be split between two writes.
std::string text_with_lines_everywhere()
{
    std::string text;
    for (size_t line = 0; text.size() < 300000; ++line) {
        text.append(line % 97, static_cast<char>('a' + line % 26));
        text += line % 5 == 0 ? "\r\n" : "\n";
    }
    for (size_t at : {65535u, 65536u, 131071u, 131072u, 196607u}) {
        text[at] = '\n';
    }
    return text;
}

TEST(WindowsPlatform, BothStandardHandlesGetEachLineFeedAsCrLf)
{
    scratch_dir dir;
    std::string text = text_with_lines_everywhere();
    std::string out_path = dir.path + "\\out.txt";
    std::string err_path = dir.path + "\\err.txt";
    HANDLE out = create_for_writing(out_path);
    HANDLE err = create_for_writing(err_path);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    {
        redirected_handle out_redirect(STD_OUTPUT_HANDLE, out);
        redirected_handle err_redirect(STD_ERROR_HANDLE, err);
        EXPECT_EQ(write_standard_output(nullptr, text.data(), text.size()), 0);
        EXPECT_EQ(write_standard_output(nullptr, "", 0), 0);
        EXPECT_EQ(write_standard_output(nullptr, "tail\n", 5), 0);
        write_standard_error(nullptr, "found 1 section(s)\n", 19);
        write_standard_error(nullptr, text.data(), text.size());
    }
    CloseHandle(out);
    CloseHandle(err);
    std::string expected = crlf(text);
    EXPECT_TRUE(read_file(out_path) == expected + "tail\r\n");
    EXPECT_TRUE(read_file(err_path) == "found 1 section(s)\r\n" + expected);
}

void expect_system_words(int error)
{
    std::string text = system_error_text(error);
    ASSERT_FALSE(text.empty()) << error;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

TEST(WindowsPlatform, AWriteToAPipeWithNoReaderFailsWithTheSystemsWords)
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    CloseHandle(read_end);
    int error = 0;
    {
        redirected_handle redirect(STD_OUTPUT_HANDLE, write_end);
        error = write_standard_output(nullptr, "[Main]\n", 7);
    }
    CloseHandle(write_end);
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
    expect_system_words(error);
    expect_system_words(ERROR_DISK_FULL);
    expect_system_words(ERROR_INVALID_HANDLE);
}

// --------------------------------------------------- files replaced whole

TEST(WindowsPlatform, AFileIsReplacedWholeOrNotAtAll)
{
    scratch_dir dir;
    const unsigned char head[] = {0xFB, 0x3E, 0x0A};
    const unsigned char body[] = {0x0A, 0x0D, 0x0A, 0x00};
    const output_piece pieces[2] = {{head, sizeof head}, {body, sizeof body}};
    const std::string expected("\xFB\x3E\x0A\x0A\x0D\x0A\x00", 7);
    for (const std::string& name : {std::string("old.reg"), UNICODE_NAME}) {
        SCOPED_TRACE(name);
        std::string path = write_file_in(dir, name, "the old bytes");
        output_check check;
        ASSERT_TRUE(write_file_replacing(path.c_str(), pieces, 2, &check)) << check.error;
        EXPECT_EQ(read_file(path), expected);
    }
    std::string fresh = dir.path + "\\new.reg";
    output_check check;
    ASSERT_TRUE(write_file_replacing(fresh.c_str(), pieces, 2, &check)) << check.error;
    EXPECT_EQ(read_file(fresh), expected);

    std::string nowhere = dir.path + "\\missing\\out.reg";
    EXPECT_FALSE(write_file_replacing(nowhere.c_str(), pieces, 2, &check));
    EXPECT_EQ(check.refusal, output_refusal::SYSTEM_ERROR);
    EXPECT_EQ(check.error, ERROR_PATH_NOT_FOUND);

    // A file with an open view is replaced too: ReplaceFileW moves the old
    // file aside, which a view allows, and the view goes on showing the old
    // bytes. (Windows would keep the moved-aside file while the view is
    // open; dovrin-pack unmaps its inputs before it writes.)
    std::string mapped_path = write_file_in(dir, "mapped.reg", "the old bytes");
    mapped_file mapped{};
    int error = 0;
    ASSERT_EQ(map_input_file(mapped_path.c_str(), &mapped, &error), map_status::MAPPED);
    EXPECT_TRUE(write_file_replacing(mapped_path.c_str(), pieces, 2, &check)) << check.error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data), mapped.size),
              "the old bytes");
    unmap_input_file(&mapped);
    EXPECT_EQ(read_file(mapped_path), expected);
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{"mapped.reg", "new.reg", "old.reg", UNICODE_NAME}));
}

TEST(WindowsPlatform, RegBytesGoToStandardOutputUntranslated)
{
    scratch_dir dir;
    std::string path = dir.path + "\\out.reg";
    HANDLE out = create_for_writing(path);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    std::string bytes = text_with_lines_everywhere();
    {
        redirected_handle redirect(STD_OUTPUT_HANDLE, out);
        EXPECT_FALSE(standard_output_is_terminal());
        EXPECT_EQ(write_standard_output_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size()),
                  0);
    }
    CloseHandle(out);
    EXPECT_TRUE(read_file(path) == bytes);
}

TEST(WindowsPlatform, ALargeBufferIsWritableAndGivenBack)
{
    const size_t size = size_t{5} << 20;
    unsigned char* buffer = allocate_large_buffer(size);
    ASSERT_NE(buffer, nullptr);
    buffer[0] = 1;
    buffer[size - 1] = 2;
    EXPECT_EQ(buffer[0] + buffer[size - 1], 3);
    release_large_buffer(buffer, size);
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(buffer, &region, sizeof region), 0u);
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE));
}

// ---------------------------------------------------------------- guard

// What a failing read of the mapping raises: EXCEPTION_IN_PAGE_ERROR with the
// address in its second parameter. Raised here by hand, since this process
// cannot make its own storage fail.
[[noreturn]] void raise_in_page_error(const unsigned char* address)
{
    ULONG_PTR parameters[3] = {0, reinterpret_cast<ULONG_PTR>(address),
                               static_cast<ULONG_PTR>(0xC000009Cu)}; // STATUS_DEVICE_DATA_ERROR
    RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, parameters);
    ADD_FAILURE() << "RaiseException returned";
    ExitProcess(3);
}

struct mapped_regular_file {
    scratch_dir dir;
    mapped_file file{};
    explicit mapped_regular_file(const std::string& bytes)
    {
        int error = 0;
        map_input_file(write_file_in(dir, "in.reg", bytes).c_str(), &file, &error);
    }
    ~mapped_regular_file() { unmap_input_file(&file); }
    mapped_regular_file(const mapped_regular_file&) = delete;
    mapped_regular_file& operator=(const mapped_regular_file&) = delete;
};

struct fault_at {
    const mapped_file* file;
    size_t offset;
};

int fault_inside(void* context)
{
    auto* at = static_cast<fault_at*>(context);
    raise_in_page_error(at->file->data + at->offset);
}

TEST(WindowsPlatform, GuardReportsTheOffsetOfAnInPageErrorOnTheMapping)
{
    mapped_regular_file mapped(std::string(10000, 'x'));
    ASSERT_NE(mapped.file.data, nullptr);
    for (size_t offset : {0u, 4095u, 4096u, 9999u}) {
        fault_at at{&mapped.file, offset};
        int result = -7;
        size_t fault_offset = 0;
        EXPECT_FALSE(run_guarded(&mapped.file, fault_inside, &at, &result, &fault_offset));
        EXPECT_EQ(fault_offset, offset);
        EXPECT_EQ(result, -7);
    }
    // The guard is gone with run_guarded: a later walk completes as usual.
    int result = 0;
    size_t fault_offset = 0;
    EXPECT_TRUE(run_guarded(
        &mapped.file, [](void*) { return 42; }, nullptr, &result, &fault_offset));
    EXPECT_EQ(result, 42);
}

// A REG file whose one string value spans three pages.
std::string reg_with_long_string(size_t string_length)
{
    std::string bytes("\xFB\x3E\xAB\x45\x01\x00" // signature, 1 section
                      "\x00\x00\x0C\x00\x00\x00" // section body at 12
                      "\x01\x00\x01\x00S"        // 1 key, name "S"
                      "\x00\x00\x0B\x00\x00\x00" // key record at 12 + 11
                      "\x02\x01\x00k",           // a string, name "k"
                      27);
    bytes.push_back(static_cast<char>(string_length & 0xFF));
    bytes.push_back(static_cast<char>(string_length >> 8));
    return bytes + std::string(string_length, 'v');
}

TEST(WindowsPlatform, GuardAbandonsAConversionOverAFileCutWhileMapped)
{
    const size_t page = 4096;
    std::string bytes = reg_with_long_string(3 * page);
    scratch_dir dir;
    std::string path = write_file_in(dir, "long_string.reg", bytes);
    mapped_file file{};
    int error = 0;
    ASSERT_EQ(map_input_file(path.c_str(), &file, &error), map_status::MAPPED);
    if (!cut_by_another_program(path, page)) {
        unmap_input_file(&file);
        GTEST_SKIP() << "no program here can cut a mapped file";
    }
    std::string output;
    std::string messages;
    std::vector<char> storage(OUT_BUFFER_SIZE);
    out_buffer out =
        out_buffer_over(storage.data(), storage.size(),
                        out_sink{[](void* context, const char* text, size_t length) {
                                     static_cast<std::string*>(context)->append(text, length);
                                     return 0;
                                 },
                                 &output});
    message_sink sink{[](void* context, const char* text, size_t length) {
                          static_cast<std::string*>(context)->append(text, length);
                      },
                      &messages};
    conversion_tables tables;
    int status = -1;
    size_t fault_offset = 0;
    EXPECT_FALSE(convert_guarded(&file, &tables, &out, sink, &status, &fault_offset));
    EXPECT_GE(fault_offset, page);
    EXPECT_LT(fault_offset, bytes.size());
    EXPECT_EQ(status, -1);
    EXPECT_EQ(messages, "found 1 section(s)\n");
    // Only the section line was complete when the string's bytes vanished.
    out_flush(&out);
    EXPECT_EQ(output, "[S]\n");
    unmap_input_file(&file);
}

// The guard that ends the process, run in a child by the death test: an
// in-page error raised on the second region, and a read of a file that a
// Linux program cut while it was mapped, each write that region's message
// and end the process with status 1.
void fault_under_exit_guard(const scratch_dir& dir, bool cut)
{
    const size_t page = 4096;
    if (dir.path.empty()) {
        ExitProcess(6);
    }
    mapped_file first{};
    mapped_file second{};
    int error = 0;
    map_input_file(write_file_in(dir, "first.reg", std::string(4 * page, 'f')).c_str(), &first,
                   &error);
    std::string second_path = write_file_in(dir, "second.ini", std::string(4 * page, 's'));
    map_input_file(second_path.c_str(), &second, &error);
    const char* messages[2] = {"failed: 'first' shrank while it was being read\n",
                               "failed: 'second' shrank while it was being read\n"};
    const fault_exit_region regions[2] = {
        {first.data, first.size, messages[0], std::strlen(messages[0])},
        {second.data, second.size, messages[1], std::strlen(messages[1])}};
    if (cut && !cut_by_another_program(second_path, page)) {
        ExitProcess(5);
    }
    arm_fault_exit(regions, 2);
    volatile unsigned char sum = first.data[3 * page];
    if (cut) {
        sum = static_cast<unsigned char>(sum + second.data[2 * page + 5]);
    } else {
        raise_in_page_error(second.data + 2 * page);
    }
    ExitProcess(sum == 0 ? 3 : 4); // not reached
}

TEST(WindowsPlatform, TheExitGuardEndsTheProcessWithTheFaultingRegionsMessage)
{
    folder_for_children folder(L"DOVRIN_EXIT_GUARD_TEST_DIR");
    EXPECT_EXIT(fault_under_exit_guard(folder.dir, false), testing::ExitedWithCode(1),
                "failed: 'second' shrank while it was being read");
    if (linux_path_of(std::string(DOVRIN_BINARY)).empty()) {
        GTEST_SKIP() << "no program here can cut a mapped file";
    }
    EXPECT_EXIT(fault_under_exit_guard(folder.dir, true), testing::ExitedWithCode(1),
                "failed: 'second' shrank while it was being read");
}

// Another handler, last in line, stands for the default action: a failed
// read outside the mapping, a write, or any other exception, must reach it.
LONG WINAPI swallow_test_exceptions(EXCEPTION_POINTERS* exception)
{
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_IN_PAGE_ERROR || code == EXCEPTION_ACCESS_VIOLATION ||
        code == 0xE0000001u) {
        return EXCEPTION_CONTINUE_EXECUTION; // RaiseException then returns
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(WindowsPlatform, GuardPassesOnFaultsThatAreNotOnTheMapping)
{
    mapped_regular_file mapped(std::string(100, 'x'));
    ASSERT_NE(mapped.file.data, nullptr);
    void* last = AddVectoredExceptionHandler(0, swallow_test_exceptions);
    auto body = [](void* context) {
        auto* file = static_cast<const mapped_file*>(context);
        ULONG_PTR past_the_end[2] = {0, reinterpret_cast<ULONG_PTR>(file->data + file->size)};
        RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 2, past_the_end);
        ULONG_PTR before[2] = {0, reinterpret_cast<ULONG_PTR>(file->data) - 1};
        RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 2, before);
        ULONG_PTR inside[2] = {0, reinterpret_cast<ULONG_PTR>(file->data)};
        RaiseException(0xE0000001u, 0, 2, inside); // not a failed read
        ULONG_PTR write_inside[2] = {1, reinterpret_cast<ULONG_PTR>(file->data)};
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 2, write_inside); // a write, not a read
        ULONG_PTR read_outside[2] = {0, reinterpret_cast<ULONG_PTR>(file->data) + file->size};
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 2, read_outside);
        return 5;
    };
    int result = 0;
    size_t fault_offset = 0;
    EXPECT_TRUE(run_guarded(&mapped.file, body, &mapped.file, &result, &fault_offset));
    EXPECT_EQ(result, 5);
    RemoveVectoredExceptionHandler(last);
}

} // namespace
