// dovrin-pack.exe end to end, beside dovrin.exe: its messages, --help and
// --version in CR LF, the REG bytes exactly as made whether they go to a
// file or to standard output (no CR before an 0x0A byte), the CR LF text
// that dovrin.exe writes read back, and the file replaced only whole.
#include "golden_cases.h"
#include "platform/system_error.h"
#include "platform/windows_text.h"
#include "random_reg.h"
#include "reg_builder.h"
#include "run_program.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// A UTF-8 name outside every ANSI code page: Cyrillic, CJK and an emoji.
const std::string UNICODE_STEM = "\xD0\xBD\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9-"
                                 "\xE8\xA8\xAD\xE5\xAE\x9A-\xF0\x9F\x8E\xAE";

const std::string EXAMPLE_TEXT = "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n";

// The summary line of a pack that changed nothing.
const std::string NOTHING_CHANGED = "changed: nothing\r\n";

// A canonical file whose bytes hold many 0x0A: the value 10, names and
// strings of 10 bytes, LF and CR LF inside strings. Through a text-mode
// stream each would gain a CR.
file_desc file_with_line_feed_bytes()
{
    return file_of({section("Line\nfeeds",
                            {int_key("ten", 10), int_array("tens", {10, 0x0A0A0A0A}),
                             string_key("ten bytes!", "0123456789"), string_key("lf", "one\ntwo\n"),
                             string_key("crlf", "one\r\ntwo"), float_key("f", 1.0e-38f)})});
}

TEST(WindowsPack, TheBannerHelpAndVersionAreCrLfText)
{
    run_result wrong = run_dovrin_pack({"only.reg"});
    expect_exit(wrong, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "failed: expected TEMPLATE.reg FILE.ini, or --new FILE.ini (see "
                         "'dovrin-pack --help')\r\n");
    for (const char* help : {"-h", "--help"}) {
        run_result run = run_dovrin_pack({help});
        expect_exit(run, 0);
        EXPECT_EQ(run.err, "");
        std::vector<std::string> lines = split_lines(run.out);
        ASSERT_GE(lines.size(), 6u) << run.out;
        EXPECT_EQ(lines[0], "dovrin-pack - INI to REG file packer, the way back of dovrin\r\n");
        EXPECT_EQ(lines[3], std::string("usage: ") + DOVRIN_PACK_BINARY +
                                " TEMPLATE.reg FILE.ini -o OUT.reg\r\n");
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.ends_with("\r\n")) << line;
            EXPECT_EQ(line.find('\r'), line.size() - 2) << line;
        }
    }
    run_result version = run_dovrin_pack({"--version"});
    expect_exit(version, 0);
    EXPECT_EQ(version.out, "dovrin-pack " DOVRIN_VERSION "\r\n");
}

// dovrin.exe T > T.ini, then dovrin-pack.exe T T.ini: the template's very
// bytes, to a file and to standard output alike.
TEST(WindowsPack, TheTextOfDovrinExeGivesTheTemplateBackByteForByte)
{
    for (const file_desc& file : {worked_example(), file_with_line_feed_bytes()}) {
        scratch_dir dir;
        std::string reg = build_reg(file);
        std::string t = write_file_in(dir, "t.reg", reg);
        run_result converted = run_dovrin_on(t);
        expect_exit(converted, 0);
        ASSERT_EQ(converted.out, crlf(expected_ini(file)));
        std::string ini = write_file_in(dir, "t.ini", converted.out);
        std::string out = dir.path + "\\out.reg";

        run_result to_file = run_dovrin_pack({t, ini, "-o", out});
        expect_exit(to_file, 0);
        EXPECT_EQ(to_file.out, "");
        EXPECT_EQ(to_file.err, NOTHING_CHANGED);
        EXPECT_TRUE(read_file(out) == reg);

        run_result to_stdout = run_dovrin_pack({t, ini});
        expect_exit(to_stdout, 0);
        EXPECT_EQ(to_stdout.err, NOTHING_CHANGED);
        EXPECT_EQ(to_stdout.out.size(), reg.size());
        EXPECT_TRUE(to_stdout.out == reg);

        std::string piped = dir.path + "\\piped.reg";
        write_file_in(dir, "piped.reg", "");
        expect_exit(run_dovrin_pack({t, ini}, stdout_mode::TO_FILE, piped), 0);
        EXPECT_TRUE(read_file(piped) == reg);
        EXPECT_EQ(names_in(dir.path),
                  (std::vector<std::string>{"out.reg", "piped.reg", "t.ini", "t.reg"}));
    }
    // Every 0x0A of that file stays one byte.
    std::string reg = build_reg(file_with_line_feed_bytes());
    EXPECT_GE(std::count(reg.begin(), reg.end(), '\n'), 10);
    EXPECT_EQ(reg.find("\r\n\n"), std::string::npos);
}

// An edit in CR LF text, as a Windows editor saves the text of dovrin.exe.
TEST(WindowsPack, AnEditedCrLfTextIsPackedAndConvertsBack)
{
    scratch_dir dir;
    std::string t = write_file_in(dir, "t.reg", build_reg(worked_example()));
    std::string edited = "[Main]\nWidth=800\nScale=0.25\nTags=ab\nTags=c\nTags=\nNew=x y\n";
    std::string ini = write_file_in(dir, "t.ini", crlf(edited));
    std::string out = dir.path + "\\out.reg";
    expect_exit(run_dovrin_pack({t, ini, "-o", out}), 0);
    run_result back = run_dovrin_on(out);
    expect_exit(back, 0);
    EXPECT_EQ(back.out,
              crlf("[Main]\nWidth=800\nScale=0.250000\nTags=ab\nTags=c\nTags=\nNew=x y\n"));
    // Matched keys keep their tags; the new one has tag 0.
    file_desc expected = worked_example();
    expected.sections[0].keys[0].numbers = {800};
    expected.sections[0].keys[1].numbers = {0x3E800000u}; // 0.25f
    expected.sections[0].keys[2].strings = {"ab", "c", ""};
    expected.sections[0].keys.push_back(string_key("New", "x y"));
    EXPECT_TRUE(read_file(out) == build_reg(expected));
}

// A failure writes nothing: one "failed: " line in CR LF, status 1, OUT as
// it was and no temporary file beside it.
TEST(WindowsPack, AFailureLeavesTheOldFileWhole)
{
    struct failing_case {
        std::vector<std::string> args; // -o OUT is appended
        std::string err;
    };
    scratch_dir dir;
    std::string t = write_file_in(dir, "t.reg", build_reg(worked_example()));
    std::string bad = write_file_in(dir, "bad.ini", "[Main]\r\nWidth=wide\r\n");
    std::string damaged =
        write_file_in(dir, "damaged.reg", build_reg(worked_example()).substr(0, 30));
    std::string ini = write_file_in(dir, "t.ini", crlf(EXAMPLE_TEXT));
    std::string out = write_file_in(dir, "out.reg", "the old bytes");
    const std::vector<failing_case> cases = {
        {{t, bad}, "failed: line 2: not an int32 in decimal, as this integer key needs\n"},
        {{"--new", bad + ".missing"}, "failed: could not open file '" + bad + ".missing'\n"},
        {{damaged, ini},
         "failed: template '" + damaged +
             "' is damaged: file ends at offset 30 while reading the key directory of a "
             "section at offset 28\n"},
        {{"NUL", ini}, "failed: cannot map 'NUL' into memory: not a regular file\n"},
    };
    std::vector<std::string> before = names_in(dir.path);
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out});
        run_result run = run_dovrin_pack(args);
        expect_exit(run, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, crlf(c.err));
        EXPECT_EQ(read_file(out), "the old bytes");
        EXPECT_EQ(names_in(dir.path), before);
    }
}

TEST(WindowsPack, OutputThatCannotBeWrittenIsReportedInTheSystemsWords)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", crlf(EXAMPLE_TEXT));
    std::string nowhere = dir.path + "\\no such folder\\out.reg";
    run_result missing = run_dovrin_pack({"--new", ini, "-o", nowhere});
    expect_exit(missing, 1);
    EXPECT_EQ(missing.err, "failed: cannot write '" + nowhere +
                               "': " + system_error_text(ERROR_PATH_NOT_FOUND) + "\r\n");
    run_result closed = run_dovrin_pack({"--new", ini}, stdout_mode::CLOSED);
    expect_exit(closed, 1);
    EXPECT_EQ(closed.err, "failed: cannot write the REG bytes: " +
                              system_error_text(ERROR_INVALID_HANDLE) + "\r\n");
    // NUL is a character device but no console: the bytes may go there.
    run_result to_nul = run_dovrin_pack({"--new", ini}, stdout_mode::TO_FILE, "NUL");
    expect_exit(to_nul, 0);
    EXPECT_EQ(to_nul.err, "changed: 0 value(s), +0/-0 element(s), +3/-0 key(s), +1/-0 "
                          "section(s)\r\n");
}

// -o naming what is no file to replace: one line naming OUT as typed and
// the cause, status 1, nothing written, and OUT as it was.
TEST(WindowsPack, AnOutThatIsNoReplaceableFileIsRefusedNamingItAndTheCause)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", crlf(EXAMPLE_TEXT));
    std::string read_only = write_file_in(dir, "read-only.reg", "the old bytes");
    ASSERT_TRUE(
        SetFileAttributesW(wide_from_utf8(read_only.c_str()).c_str(), FILE_ATTRIBUTE_READONLY));
    pipe_server server("dovrin-pack-test-" + std::to_string(GetCurrentProcessId()));
    ASSERT_NE(server.handle, INVALID_HANDLE_VALUE);
    struct refused_case {
        std::string out;
        std::string cause;
    };
    const std::vector<refused_case> cases = {
        {"NUL", "it is a device, not a regular file (left as it is)"},
        {dir.path + "\\con.reg", "it is a device, not a regular file (left as it is)"},
        {server.name, "it is a FIFO, not a regular file (left as it is)"},
        {dir.path, "Is a folder, not a file"},
        {read_only, "it is read-only (no write permission for this user)"},
    };
    std::vector<std::string> before = names_in(dir.path);
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.out);
        // A dry run makes the same checks and fails the same way.
        for (bool dry : {false, true}) {
            run_result run = dry ? run_dovrin_pack({"-n", "--new", ini, "-o", c.out})
                                 : run_dovrin_pack({"--new", ini, "-o", c.out});
            expect_exit(run, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "failed: cannot write '" + c.out + "': " + c.cause + "\r\n");
        }
    }
    EXPECT_EQ(names_in(dir.path), before);
    EXPECT_EQ(read_file(read_only), "the old bytes");
    EXPECT_FALSE(server.saw_a_client());
    SetFileAttributesW(wide_from_utf8(read_only.c_str()).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A dry run over CR LF text: every change, then the summary, as CR LF lines;
// no REG bytes, OUT (the template itself or a new name) untouched, no file
// made.
TEST(WindowsPack, ADryRunListsTheChangesInCrLfAndWritesNothing)
{
    scratch_dir dir;
    std::string reg = build_reg(worked_example());
    std::string t = write_file_in(dir, "t.reg", reg);
    std::string ini = write_file_in(
        dir, "t.ini", crlf("[Main]\nWidth=800\nTags=ab\nTags=c\\d\x01\nTags=x\nNew=5\n"));
    const std::string expected = crlf("line 2: [Main] Width: 640 -> 800\n"
                                      "line 4: [Main] Tags:  -> c\\\\d\\x01\n"
                                      "line 5: [Main] Tags: (none) -> x\n"
                                      "line 6: [Main] New: (none) -> 5\n"
                                      "template line 3: [Main] Scale: 1.500000 -> (none)\n"
                                      "changed: 2 value(s), +1/-0 element(s), +1/-1 key(s), "
                                      "+0/-0 section(s)\n");
    std::vector<std::string> before = names_in(dir.path);
    for (const std::vector<std::string>& out :
         {std::vector<std::string>{}, {"-o", t}, {"-o", dir.path + "\\new.reg"}}) {
        std::vector<std::string> args = {"--dry-run", t, ini};
        args.insert(args.end(), out.begin(), out.end());
        SCOPED_TRACE(out.empty() ? "standard output" : out[1]);
        run_result run = run_dovrin_pack(args);
        expect_exit(run, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, expected);
        EXPECT_TRUE(read_file(t) == reg);
        EXPECT_EQ(names_in(dir.path), before);
    }
}

// An OUT with another name (a hard link): the note says that name keeps the
// old bytes, and it does; a dry run writes nothing and says the same.
TEST(WindowsPack, AnOutWithAnotherNameIsReplacedWithANote)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", crlf(EXAMPLE_TEXT));
    std::string out = write_file_in(dir, "out.reg", "the old bytes");
    std::string other = dir.path + "\\other.reg";
    if (!CreateHardLinkW(wide_from_utf8(other.c_str()).c_str(), wide_from_utf8(out.c_str()).c_str(),
                         nullptr)) {
        GTEST_SKIP() << "no hard link here: " << GetLastError();
    }
    const std::string note =
        "note: '" + out + "' has 1 other name(s) (hard links), which keep the old bytes\r\n";
    run_result dry = run_dovrin_pack({"-n", "--new", ini, "-o", out});
    expect_exit(dry, 0);
    EXPECT_EQ(read_file(out), "the old bytes");
    run_result run = run_dovrin_pack({"--new", ini, "-o", out});
    expect_exit(run, 0);
    EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
    EXPECT_NE(read_file(out), "the old bytes");
    EXPECT_EQ(read_file(other), "the old bytes");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"other.reg", "out.reg", "t.ini"}));
}

// -o through a link writes the link's target and keeps the link; -o with a
// name of 255 characters, the longest there is, is made and then replaced.
TEST(WindowsPack, OutThroughALinkAndOutOfTheLongestNameAreWritten)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", crlf(EXAMPLE_TEXT));
    run_result packed = run_dovrin_pack({"--new", ini});
    expect_exit(packed, 0);
    const std::string& reg = packed.out;
    std::string target = write_file_in(dir, "target.reg", "the old bytes");
    std::string longest = dir.path + "\\" + std::string(251, 'n') + ".reg";
    for (int run = 0; run < 2; ++run) {
        expect_exit(run_dovrin_pack({"--new", ini, "-o", longest}), 0);
        EXPECT_TRUE(read_file(longest) == reg);
    }
    // Wine's CreateSymbolicLinkW makes nothing; a Linux link stands for it.
    linux_link link_made(dir.path + "\\link.reg", "target.reg");
    const std::string& link = link_made.path;
    if (!link_made.made) {
        GTEST_SKIP() << "no program here can make a symbolic link";
    }
    run_result through_link = run_dovrin_pack({"--new", ini, "-o", link});
    expect_exit(through_link, 0);
    EXPECT_TRUE(read_file(target) == reg);
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{"link.reg", std::string(251, 'n') + ".reg", "t.ini",
                                        "target.reg"}));
    // Still a link: the next bytes of the target show through it.
    write_file_in(dir, "target.reg", "next");
    EXPECT_EQ(read_file(link), "next");
}

// -o naming the template: its view is closed before the file is replaced,
// which Windows requires.
TEST(WindowsPack, TheTemplateItselfIsReplaced)
{
    scratch_dir dir;
    std::string t = write_file_in(dir, "t.reg", build_reg(worked_example()));
    std::string ini =
        write_file_in(dir, "t.ini", crlf("[Main]\nWidth=1024\nScale=1.500000\nTags=ab\nTags=\n"));
    run_result run = run_dovrin_pack({"-o", t, t, ini});
    expect_exit(run, 0);
    EXPECT_EQ(run.err, "changed: 1 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 "
                       "section(s)\r\n");
    file_desc edited = worked_example();
    edited.sections[0].keys[0].numbers = {1024};
    EXPECT_TRUE(read_file(t) == build_reg(edited));
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"t.ini", "t.reg"}));
    // The text as OUT: it too is unmapped first.
    run_result onto_text = run_dovrin_pack({"-o", ini, t, ini});
    expect_exit(onto_text, 0);
    EXPECT_TRUE(read_file(ini) == build_reg(edited));
}

TEST(WindowsPack, PathsOutsideTheAnsiCodePageOpenAndAreQuotedAsUtf8)
{
    scratch_dir dir;
    std::string reg = build_reg(worked_example());
    std::string t = write_file_in(dir, UNICODE_STEM + ".reg", reg);
    std::string ini = write_file_in(dir, UNICODE_STEM + ".ini", crlf(EXAMPLE_TEXT));
    std::string out = dir.path + "\\" + UNICODE_STEM + "-out.reg";
    expect_exit(run_dovrin_pack({t, ini, "-o", out}), 0);
    EXPECT_TRUE(read_file(out) == reg);
    std::string missing = dir.path + "\\" + UNICODE_STEM + "-missing.ini";
    run_result run = run_dovrin_pack({t, missing, "-o", out});
    expect_exit(run, 1);
    EXPECT_EQ(run.err, "failed: could not open file '" + missing + "'\r\n");
}

// The C runtime expands the patterns in the current folder before wmain, as
// for dovrin.exe: one match each is the file, no match is passed on as typed.
TEST(WindowsPack, WildcardsAreExpandedInTheCurrentFolder)
{
    std::wstring wide = wide_from_utf8(DOVRIN_PACK_BINARY);
    wchar_t program[MAX_PATH + 1];
    DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH + 1, program, nullptr);
    ASSERT_TRUE(length > 0 && length <= MAX_PATH);
    scratch_dir dir;
    std::string reg = build_reg(worked_example());
    write_file_in(dir, "settings.reg", reg);
    write_file_in(dir, "settings.ini", crlf(EXAMPLE_TEXT));
    wchar_t here[MAX_PATH + 1];
    DWORD here_length = GetCurrentDirectoryW(MAX_PATH + 1, here);
    ASSERT_TRUE(here_length > 0 && here_length <= MAX_PATH);
    ASSERT_TRUE(SetCurrentDirectoryW(wide_from_utf8(dir.path.c_str()).c_str()));
    run_options options;
    options.program = utf8_from_wide(program, length);
    options.argv = {"dovrin-pack", "*.reg", "set*.in?", "-o", "out.reg"};
    run_result matched = run_program(options);
    // out.reg exists now: "*.reg" would match two files.
    options.argv = {"dovrin-pack", "s*.reg", "*.txt", "-o", "other.reg"};
    run_result unmatched = run_program(options);
    SetCurrentDirectoryW(here);
    expect_exit(matched, 0);
    EXPECT_EQ(matched.err, NOTHING_CHANGED);
    EXPECT_TRUE(read_file(dir.path + "\\out.reg") == reg);
    expect_exit(unmatched, 1);
    EXPECT_EQ(unmatched.err, "failed: could not open file '*.txt'\r\n");
}

} // namespace
