// dovrin.exe end to end: the same cases as the POSIX program's, every
// message and every line of INI text in CR LF, plus what only Windows does:
// wildcards expanded by the C runtime, paths in UTF-16, devices and pipes
// refused, and write failures in the system's own words.
#include "convert/driver.h"
#include "golden_cases.h"
#include "platform/system_error.h"
#include "platform/windows_text.h"
#include "random_reg.h"
#include "reg_builder.h"
#include "run_program.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

namespace {

// `err` is given with plain LF and turned into CR LF here, so text that already holds CR LF, such
// as banner()'s, must be compared directly instead. An empty standard output is part of the check:
// a refused input must not leave even a section header behind.
void expect_only_stderr(const run_result& run, const std::string& err)
{
    expect_exit(run, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, crlf(err));
}

// ---------------------------------------------------------------- banner

std::string banner(const std::string& name)
{
    // The line ends are CR LF already. The second usage line starts with seven spaces, the width
    // of "usage: ", so that both commands line up whatever the name is.
    return "dovrin - REG to INI file converter\r\n"
           "Written by the dovrin developers; free to use, study and share.\r\n"
           "\r\n"
           "It's a small tool from reverse engineering REG file format for project Morvath.\r\n"
           "\r\n"
           "usage: " +
           name + " file.reg\r\n       " + name + " file.reg > file.ini\r\n";
}

// The program started is DOVRIN_BINARY whatever argv[0] says, so a test can hand it any name, even
// one that no file has.
run_result run_with_argv(std::vector<std::string> argv)
{
    run_options options;
    options.program = DOVRIN_BINARY;
    options.argv = std::move(argv);
    return run_program(options);
}

TEST(WindowsArguments, WrongArgumentCountsShowTheBannerWithTheNameAsGiven)
{
    scratch_dir dir;
    std::string valid = write_file_in(dir, "a.reg", build_reg(worked_example()));
    // Counts of one, three and four arguments, the name included; two is the valid count and is
    // left out. The paths in the third case are a valid file, and those in the fourth do not
    // exist: both must give the banner, so the count is judged before any path is opened.
    const std::vector<std::vector<std::string>> argvs = {
        {DOVRIN_BINARY},
        {"regconv"},
        {"C:\\Tools\\dovrin.exe", valid, valid},
        {"dovrin", "missing1", "missing2", "missing3"},
        {"\xD0\xB4\xD0\xBE\xD0\xB2\xD1\x80\xD0\xB8\xD0\xBD.exe"}, // as Windows delivers it, UTF-8
    };
    for (const std::vector<std::string>& argv : argvs) {
        SCOPED_TRACE(argv[0]);
        run_result run = run_with_argv(argv);
        expect_exit(run, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, banner(argv[0]));
    }
}

// ------------------------------------------------------------ opening input

// A UTF-8 name outside every ANSI code page: Cyrillic, CJK and an emoji.
const std::string UNICODE_NAME = "\xD0\xBD\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9-"
                                 "\xE8\xA8\xAD\xE5\xAE\x9A-\xF0\x9F\x8E\xAE.reg";

TEST(WindowsOpenInput, MissingPathsAndDirectoriesAreQuotedAsGiven)
{
    scratch_dir dir;
    // The empty path must come back as a pair of quotes with nothing between them. A directory,
    // with or without its closing backslash, gets the same message as a missing file.
    for (const std::string& path :
         {dir.path + "\\no such 'file'.reg", dir.path + "\\" + UNICODE_NAME, std::string(),
          dir.path, dir.path + "\\"}) {
        SCOPED_TRACE(path);
        expect_only_stderr(run_dovrin_on(path), "could not open file '" + path + "'\n");
    }
}

TEST(WindowsOpenInput, DevicesAndPipesAreRefusedWithoutWaiting)
{
    // The process id keeps two runs of this test at the same time from sharing one pipe.
    std::string pipe_name = "\\\\.\\pipe\\dovrin-cli-test-" + std::to_string(GetCurrentProcessId());
    // The server end stays open and writes nothing, so a program that opened the pipe and read
    // from it would wait without end. A refusal has to come before any read.
    HANDLE server = CreateNamedPipeW(wide_from_utf8(pipe_name.c_str()).c_str(),
                                     PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    for (const std::string& path : {std::string("NUL"), std::string("nul"), std::string("CON"),
                                    std::string("COM1"), pipe_name}) {
        SCOPED_TRACE(path);
        expect_only_stderr(run_dovrin_on(path),
                           "failed: cannot map '" + path + "' into memory: not a regular file\n");
    }
    CloseHandle(server);
}

TEST(WindowsOpenInput, WrongSignatureIsOneMessageAndNothingElse)
{
    scratch_dir dir;
    // The lengths are passed explicitly because the third string holds zero bytes, at which a
    // plain C string would end. The last file is valid but for its first four bytes, so nothing
    // except the signature can be the cause. The empty file must give the same message, although
    // Windows cannot map a file of zero length.
    const std::vector<std::string> files = {
        "",
        std::string("\xFB\x3E\xAB", 3),
        std::string("\x45\xAB\x3E\xFB\x00\x00", 6),
        "REGF" + build_reg(worked_example()).substr(4),
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        std::string path = write_file_in(dir, "f" + std::to_string(i), files[i]);
        expect_only_stderr(run_dovrin_on(path), "failed: wrong REG signature\n");
    }
}

// ------------------------------------------------------ golden conversions

class WindowsGolden : public testing::TestWithParam<golden_case> {};

TEST_P(WindowsGolden, ConvertsExactlyInCrLf)
{
    const golden_case& c = GetParam();
    scratch_dir dir;
    run_result run = run_dovrin_on(write_file_in(dir, "in.reg", c.reg));
    expect_exit(run, 0);
    EXPECT_EQ(run.err, crlf(c.err));
    std::string expected = crlf(c.out);
    // Long texts are compared inside EXPECT_TRUE, which prints neither side on failure; the sizes
    // are compared first to give at least one hint of what went wrong.
    if (expected.size() > 4096) {
        EXPECT_EQ(run.out.size(), expected.size());
        EXPECT_TRUE(run.out == expected);
    } else {
        EXPECT_EQ(run.out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsGolden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<golden_case>& param) {
                             // The case's name becomes part of the test's name, so it must be
                             // unique and made of letters, digits and underscores, as GoogleTest
                             // requires.
                             return param.param.name;
                         });

TEST(WindowsRandomShapes, ConvertExactlyInCrLf)
{
    // A fixed seed gives the same 60 files on every run. They all draw from this one generator, so
    // to replay file 17 alone the 17 before it must still be generated.
    std::mt19937 rng(1220);
    scratch_dir dir;
    for (int i = 0; i < 60; ++i) {
        file_desc file = random_file_desc(&rng);
        SCOPED_TRACE("random file " + std::to_string(i));
        run_result run = run_dovrin_on(write_file_in(dir, "r.reg", build_reg(file)));
        expect_exit(run, 0);
        EXPECT_EQ(run.err, crlf(found(file.sections.size()) + SUCCESS));
        EXPECT_EQ(run.out, crlf(expected_ini(file)));
        // Stops at the first file that fails, since EXPECT failures alone would let the loop go on
        // and bury it under later ones.
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

// Newlines and carriage returns that the file itself holds, in names and in
// values: each LF becomes CR LF like any other, each CR stays single.
TEST(WindowsLineEnds, NewlinesInsideNamesAndValuesBecomeCrLfToo)
{
    file_desc file = file_of({section(
        "a\nb", {string_key("lf", "one\ntwo"), string_key("crlf", "one\r\ntwo"),
                 string_key("cr", "one\rtwo\r"), string_array("k\n", {"\n", "\r\n", ""})})});
    scratch_dir dir;
    run_result run = run_dovrin_on(write_file_in(dir, "lines.reg", build_reg(file)));
    expect_exit(run, 0);
    // In "crlf" the value's own CR stays and its LF gains another, giving CR CR LF. In "cr" the
    // value's last CR stands before the line's own CR LF, with the same result. An array repeats
    // its key on each element's line, so the LF in "k\n" is converted three times, and the empty
    // third element still gets a line.
    EXPECT_EQ(run.out, "[a\r\nb]\r\n"
                       "lf=one\r\ntwo\r\n"
                       "crlf=one\r\r\ntwo\r\n"
                       "cr=one\rtwo\r\r\n"
                       "k\r\n=\r\n\r\n"
                       "k\r\n=\r\r\n\r\n"
                       "k\r\n=\r\n");
    EXPECT_EQ(run.err, "found 1 section(s)\r\nsuccess\r\n");
}

// ---------------------------------------------- the worked example, cut

struct conversion {
    int status = 1;
    std::string out;
    std::string err;
};

// The INI text and messages the converter's own walk gives for `reg`: what
// the POSIX program prints, the reference for the Windows one.
conversion convert_in_process(const std::string& reg)
{
    conversion result;
    std::vector<char> storage(OUT_BUFFER_SIZE);
    conversion_tables tables;
    // Text collects in `storage` and reaches result.out through the sink. The sinks are lambdas
    // without captures, used as plain functions, so the string to append to travels as the context
    // pointer. `storage` and `result` must therefore outlive the conversion.
    out_buffer out =
        out_buffer_over(storage.data(), storage.size(),
                        out_sink{[](void* context, const char* bytes, size_t length) {
                                     static_cast<std::string*>(context)->append(bytes, length);
                                     return 0;
                                 },
                                 &result.out});
    message_sink messages{[](void* context, const char* text, size_t length) {
                              static_cast<std::string*>(context)->append(text, length);
                          },
                          &result.err};
    result.status = convert_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(),
                                &tables, &out, messages);
    return result;
}

TEST(WindowsWorkedExampleCut, EveryLengthGivesThePosixTextInCrLf)
{
    std::string full = build_reg(worked_example());
    // The offsets 46 and 48 in the last check rest on this exact layout, so a change to the worked
    // example stops the test here.
    ASSERT_EQ(full.size(), 77u);
    scratch_dir dir;
    // The bound is inclusive: 78 runs, from the empty file to the whole one.
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        std::string reg = full.substr(0, length);
        conversion expected = convert_in_process(reg);
        // Checks the reference itself before it is trusted: every cut from 0 to 76 must fail and
        // only the full 77 bytes may succeed.
        ASSERT_EQ(expected.status, length == full.size() ? 0 : 1);
        run_result run = run_dovrin_on(write_file_in(dir, "cut.reg", reg));
        expect_exit(run, expected.status);
        // Holds for failing cuts too: the INI text written before the error must match the
        // reference, not just the message.
        EXPECT_EQ(run.out, crlf(expected.out));
        EXPECT_EQ(run.err, crlf(expected.err));
    }
    // One message is spelled out in full, because an error in the walk would show alike in the
    // reference and in the program and pass the loop above. The file is cut to 48 bytes, and 48 is
    // the offset at which it is said to end.
    run_result in_values = run_dovrin_on(write_file_in(dir, "a.reg", full.substr(0, 48)));
    EXPECT_EQ(in_values.err, "found 1 section(s)\r\n"
                             "failed: file ends at offset 48 while reading the values of a key "
                             "at offset 46\r\n");
}

// ------------------------------------------------------------- wildcards

// The C runtime expands a pattern in the current directory before wmain.
struct in_directory {
    std::wstring previous;
    explicit in_directory(const std::string& path)
    {
        // On success the call returns the length without the terminator, at most MAX_PATH. A
        // larger result is the size it would need and 0 is a failure; neither leaves a path in
        // `here`, so `previous` stays empty.
        wchar_t here[MAX_PATH + 1];
        DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, here);
        previous.assign(here, length <= MAX_PATH ? length : 0);
        SetCurrentDirectoryW(wide_from_utf8(path.c_str()).c_str());
    }
    // The current directory belongs to the whole process, and Windows will not delete a directory
    // that is some process's current one. It has to be left before the scratch_dir it points to is
    // removed.
    ~in_directory() { SetCurrentDirectoryW(previous.c_str()); }
    // A copy would change the directory back a second time, at whatever moment it was destroyed.
    in_directory(const in_directory&) = delete;
    in_directory& operator=(const in_directory&) = delete;
};

// DOVRIN_BINARY in the Windows form, taken before any test changes directory.
const std::string PROGRAM = [] {
    // A relative path is resolved against the current directory at this moment; inside
    // in_directory it would point into the scratch directory. If the full path cannot be had or
    // does not fit the buffer, DOVRIN_BINARY is used unchanged.
    std::wstring wide = wide_from_utf8(DOVRIN_BINARY);
    wchar_t full[MAX_PATH + 1];
    DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH + 1, full, nullptr);
    return length > 0 && length <= MAX_PATH ? utf8_from_wide(full, length)
                                            : std::string(DOVRIN_BINARY);
}();

run_result run_in(const std::string& directory, const std::string& argument)
{
    // Must come before the program is started, since a child takes its current directory from its
    // parent at creation.
    in_directory here(directory);
    run_options options;
    options.program = PROGRAM;
    options.argv = {"dovrin", argument};
    return run_program(options);
}

// The second "Tags=" line is an array element that is an empty string.
const std::string WORKED_OUT = "[Main]\r\nWidth=640\r\nScale=1.500000\r\nTags=ab\r\nTags=\r\n";
const std::string WORKED_ERR = "found 1 section(s)\r\nsuccess\r\n";

TEST(WindowsWildcards, APatternMatchingOneFileConvertsIt)
{
    scratch_dir dir;
    write_file_in(dir, "settings.reg", build_reg(worked_example()));
    // A file the patterns must not match: if it were taken too, the program would get two paths
    // and show the banner with status 1.
    write_file_in(dir, "notes.txt", "not a REG file");
    for (const char* pattern : {"*.reg", "set*.reg", "settings.re?"}) {
        SCOPED_TRACE(pattern);
        run_result run = run_in(dir.path, pattern);
        expect_exit(run, 0);
        EXPECT_EQ(run.out, WORKED_OUT);
        EXPECT_EQ(run.err, WORKED_ERR);
    }
}

TEST(WindowsWildcards, APatternMatchingTwoFilesShowsTheBanner)
{
    scratch_dir dir;
    write_file_in(dir, "a.reg", build_reg(worked_example()));
    write_file_in(dir, "b.reg", build_reg(worked_example()));
    // The pattern becomes "a.reg b.reg", three arguments with the name. Both files convert on
    // their own, so the banner can only come from the count.
    run_result run = run_in(dir.path, "*.reg");
    expect_exit(run, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner("dovrin"));
}

TEST(WindowsWildcards, APatternMatchingNothingIsPassedOnAsTyped)
{
    scratch_dir dir;
    write_file_in(dir, "notes.txt", "not a REG file");
    // With no match the pattern itself arrives as the path. No Windows file name can hold "*" or
    // "?", so opening it fails and the message quotes the pattern.
    for (const std::string pattern : {"*.reg", "?.reg", "missing*"}) {
        SCOPED_TRACE(pattern);
        expect_only_stderr(run_in(dir.path, pattern), "could not open file '" + pattern + "'\n");
    }
}

// ---------------------------------------------------------- Unicode paths

TEST(WindowsUnicodePaths, AFileNamedOutsideTheAnsiCodePageConverts)
{
    scratch_dir dir;
    std::string path = write_file_in(dir, UNICODE_NAME, build_reg(worked_example()));
    run_result run = run_dovrin_on(path);
    expect_exit(run, 0);
    EXPECT_EQ(run.out, WORKED_OUT);
    EXPECT_EQ(run.err, WORKED_ERR);
    // The same file found by a pattern, and a directory of such a name.
    write_file_in(dir, "other.txt", "");
    // This run needs exactly one .reg file in the directory, so the second one is written only
    // after it; with both there the program would show the banner.
    run_result by_pattern = run_in(dir.path, "*.reg");
    expect_exit(by_pattern, 0);
    EXPECT_EQ(by_pattern.out, WORKED_OUT);
    std::string bad = write_file_in(dir, "\xE8\xA8\xAD\xE5\xAE\x9A.reg", "REGF");
    expect_only_stderr(run_dovrin_on(bad), "failed: wrong REG signature\n");
}

// ---------------------------------------------------------- write failures

// About 4.8 MB of INI text: the write fails at the first flush of many.
std::string large_file()
{
    // The size adds up from the lines: "k=-5" and "l=77" take 6 bytes each with CR LF, 65535 times
    // each, or 786420 together; each "s=" line takes 2 + 200 + 2 = 204 bytes, 20000 times, or
    // 4080000.
    return build_reg(file_of({section(
        "Big", {int_array("k", std::vector<int32_t>(65535, -5)),
                int_array("l", std::vector<int32_t>(65535, 77)),
                string_array("s", std::vector<std::string>(20000, std::string(200, 'x')))})}));
}

void expect_write_failure(const run_result& run, const std::string& reason)
{
    // The whole of standard error is compared, so a failed write must be reported once, after the
    // section count, and "success" must not follow.
    expect_exit(run, 1);
    EXPECT_EQ(run.err,
              "found 1 section(s)\r\nfailed: cannot write the INI text: " + reason + "\r\n");
}

TEST(WindowsWriteFailure, APipeWithNoReaderGivesTheSystemsWords)
{
    scratch_dir dir;
    for (const std::string& reg : {build_reg(worked_example()), large_file()}) {
        SCOPED_TRACE(reg.size());
        run_result run = run_dovrin_on(write_file_in(dir, "in.reg", reg), stdout_mode::CLOSED_PIPE);
        std::vector<std::string> lines = split_lines(run.err);
        // An ASSERT, because the lines are indexed below.
        ASSERT_EQ(lines.size(), 2u) << run.err;
        // Windows can report a pipe whose reader is gone with either of two codes, so the text of
        // each is accepted.
        bool known =
            lines[1] ==
                "failed: cannot write the INI text: " + system_error_text(ERROR_NO_DATA) + "\r\n" ||
            lines[1] == "failed: cannot write the INI text: " +
                            system_error_text(ERROR_BROKEN_PIPE) + "\r\n";
        EXPECT_TRUE(known) << run.err;
        expect_exit(run, 1);
        EXPECT_EQ(lines[0], "found 1 section(s)\r\n");
    }
}

TEST(WindowsWriteFailure, NoStandardOutputAtAllGivesTheSystemsWords)
{
    scratch_dir dir;
    run_result run = run_dovrin_on(write_file_in(dir, "in.reg", build_reg(worked_example())),
                                   stdout_mode::CLOSED);
    expect_write_failure(run, system_error_text(ERROR_INVALID_HANDLE));
}

// Under wine the root of the Linux file system is drive Z:, so its full
// device is there to fill; Windows itself has no such device.
TEST(WindowsWriteFailure, AFullDeviceGivesTheSystemsWords)
{
    const std::string full_device = "Z:\\dev\\full";
    // OPEN_EXISTING keeps the probe from creating a file where there is no such device.
    HANDLE device = CreateFileW(wide_from_utf8(full_device.c_str()).c_str(), GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "no full device at " << full_device;
    }
    // The probe was opened with no sharing, so the program could not open the device while this
    // handle is held.
    CloseHandle(device);
    scratch_dir dir;
    for (const std::string& reg : {build_reg(worked_example()), large_file()}) {
        SCOPED_TRACE(reg.size());
        run_result run =
            run_dovrin_on(write_file_in(dir, "in.reg", reg), stdout_mode::TO_FILE, full_device);
        expect_write_failure(run, system_error_text(ERROR_DISK_FULL));
    }
}

// ------------------------------------------------- a file cut while read

std::string read_all(HANDLE pipe)
{
    std::string text;
    char block[65536];
    DWORD got = 0;
    // Once every handle to the write end is closed and the pipe is empty, ReadFile fails and the
    // loop ends. The caller must have closed its own copy of the write end first, or this waits
    // forever.
    while (ReadFile(pipe, block, sizeof block, &got, nullptr) && got != 0) {
        text.append(block, got);
    }
    return text;
}

// dovrin.exe converts a file of about 8 MB into a pipe that nobody reads
// yet, so that it waits in a write with most of the file still to read; the
// file is then cut to about half its size, and the pipe drained. The program must
// end with one "failed: " line and status 1, keeping whole lines before it.
TEST(WindowsFileCut, AFileCutWhileConvertedEndsWithOneFailedLine)
{
    scratch_dir dir;
    std::vector<std::string> strings(40000, std::string(200, 's'));
    file_desc file = file_of({section("Cut", {string_array("s", strings)})});
    std::string reg = build_reg(file);
    std::string path = write_file_in(dir, "cut.reg", reg);
    // Windows refuses to shorten a file while it is mapped, so the cut has to be made from the
    // Linux side, which needs a Linux path.
    if (linux_path_of(path).empty()) {
        GTEST_SKIP() << "no program here can cut a mapped file";
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 4096));
    ASSERT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 4096));
    // Both ends were created inheritable, and the child is started with handle inheritance on.
    // This leaves the read ends to the test alone, and the child with only the write ends.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    // The path is quoted so that a space in it does not split the argument. CreateProcessW may
    // write into the command line, so it is passed as a modifiable buffer.
    std::wstring command = L"dovrin \"" + wide_from_utf8(path.c_str()) + L"\"";
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(wide_from_utf8(PROGRAM.c_str()).c_str(), command.data(), nullptr,
                               nullptr, TRUE, 0, nullptr, nullptr, &startup, &child));
    CloseHandle(child.hThread);
    // The child now has its own copies. Were these kept open, read_all would never see the end of
    // either pipe.
    CloseHandle(out_write);
    CloseHandle(err_write);
    // The first flush, 1 MiB of text, cannot pass a pipe that is not read.
    Sleep(500);
    // A timeout means the child is still running: it is held in its write, and the cut comes while
    // there is more of the file to read.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // At a page boundary: the rest of a page past the end would read as zeros.
    bool cut = cut_by_another_program(path, (reg.size() / 2) & ~uint64_t{4095});
    std::string err;
    std::pair<HANDLE, std::string*> err_job{err_read, &err};
    // Standard error is drained on a thread of its own while this one drains standard output. Read
    // one after the other, a full pipe could block the child while the test waited on the other.
    // The thread uses `err` and `err_job` on this stack, so it must end before the function
    // returns.
    HANDLE err_reader = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto* job = static_cast<std::pair<HANDLE, std::string*>*>(context);
            *job->second = read_all(job->first);
            return 0;
        },
        &err_job, 0, nullptr);
    std::string out = read_all(out_read);
    WaitForSingleObject(err_reader, 30000);
    WaitForSingleObject(child.hProcess, 30000);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(err_reader);
    CloseHandle(child.hProcess);
    CloseHandle(out_read);
    CloseHandle(err_read);
    // Checked only here because a failed ASSERT returns at once; earlier it would have left the
    // child running, the handles open and the reader thread using dead locals.
    ASSERT_TRUE(cut);

    EXPECT_EQ(status, 1u);
    std::vector<std::string> lines = split_lines(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[0], "found 1 section(s)\r\n");
    EXPECT_TRUE(lines[1].starts_with("failed: the file shrank while it was being read (no data "
                                     "at offset "))
        << err;
    EXPECT_TRUE(lines[1].ends_with(")\r\n")) << err;
    // The full text would be 40000 lines of 204 bytes and the 7 of "[Cut]" with its CR LF, 8160007
    // bytes. What arrived must be more than about the first flush and less than all of it, end on
    // a whole line, and match the full text from the start, so no zeros or torn values from past
    // the cut got in.
    std::string expected = crlf(expected_ini(file));
    EXPECT_GT(out.size(), 1000000u);
    EXPECT_LT(out.size(), expected.size());
    EXPECT_TRUE(out.ends_with("\r\n"));
    EXPECT_TRUE(expected.starts_with(out));
}

} // namespace
