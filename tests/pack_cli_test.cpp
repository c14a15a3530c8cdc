// dovrin-pack end to end through the built program: arguments, the files it
// writes, what standard output and standard error receive, the exit status.
#include "pack_program_support.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string EXAMPLE_TEXT = "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n";
// The summary of a pack of EXAMPLE_TEXT with --new, and of an unchanged text.
const std::string EXAMPLE_NEW =
    "changed: 0 value(s), +0/-0 element(s), +3/-0 key(s), +1/-0 section(s)\n";
const std::string NOTHING = "changed: nothing\n";

// Each wrong command line is one line that names the problem and points to
// --help, status 1, nothing on standard output and no banner.
TEST(PackArguments, WrongArgumentsNameTheProblem)
{
    const std::string files =
        "failed: expected TEMPLATE.reg FILE.ini, or --new FILE.ini (see 'dovrin-pack --help')\n";
    const std::string needs_name = "failed: -o needs a file name (see 'dovrin-pack --help')\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, files},
        {{"only.reg"}, files},
        {{"a.reg", "b.ini", "c"}, files},
        {{"--new"}, files},
        {{"--new", "a.ini", "b.ini"}, files},
        {{"--", "a.reg"}, files},
        {{"a.reg", "b.ini", "-o"}, needs_name},
        {{"a.reg", "b.ini", "-o", ""}, needs_name},
        {{"a.reg", "b.ini", "-x"}, "failed: unknown option '-x' (see 'dovrin-pack --help')\n"},
        {{"--bogus", "a.reg", "b.ini"},
         "failed: unknown option '--bogus' (see 'dovrin-pack --help')\n"},
        {{"a", "b", "-o", "x", "-o", "y"},
         "failed: -o given more than once (see 'dovrin-pack --help')\n"},
    };
    for (const auto& c : cases) {
        run_result run = run_dovrin_pack(c.args);
        expect_status(run, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(PackArguments, HelpAndVersionGoToStandardOutput)
{
    for (const char* help : {"-h", "--help"}) {
        run_result run = run_dovrin_pack({help});
        expect_status(run, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("dovrin-pack - INI to REG file packer", 0), 0u);
    }
    run_result version = run_dovrin_pack({"--version"});
    expect_status(version, 0);
    EXPECT_EQ(version.out, "dovrin-pack " DOVRIN_VERSION "\n");
}

// A help or version text that cannot be written is a failure, not a
// silent success.
TEST(PackArguments, HelpAndVersionFailWhenTheirTextCannotBeWritten)
{
    for (const char* option : {"--help", "--version"}) {
        run_result full = run_dovrin_pack({option}, stdout_mode::TO_FILE, "/dev/full");
        expect_status(full, 1);
        EXPECT_EQ(full.err, "failed: cannot write to standard output: No space left on device\n");
        run_result closed = run_dovrin_pack({option}, stdout_mode::CLOSED_PIPE);
        expect_status(closed, 1);
        EXPECT_EQ(closed.err, "failed: cannot write to standard output: Broken pipe\n");
    }
}

TEST(PackOutput, TheTemplatesOwnTextGivesItBackThroughEveryOutput)
{
    scratch_dir dir;
    std::string reg = build_reg(worked_example());
    std::string t = write_file_in(dir, "t.reg", reg);
    std::string ini = write_file_in(dir, "t.ini", EXAMPLE_TEXT);
    std::string out = dir.path + "/out.reg";

    run_result to_file = run_dovrin_pack({t, ini, "-o", out});
    expect_status(to_file, 0);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, NOTHING);
    EXPECT_EQ(read_file(out), reg);

    run_result to_stdout = run_dovrin_pack({t, ini});
    expect_status(to_stdout, 0);
    EXPECT_EQ(to_stdout.out, reg);
    EXPECT_EQ(to_stdout.err, NOTHING);

    run_result onto_template = run_dovrin_pack({"-o", t, t, ini});
    expect_status(onto_template, 0);
    EXPECT_EQ(read_file(t), reg);

    run_result fresh = run_dovrin_pack({"--new", ini, "-o", out});
    expect_status(fresh, 0);
    EXPECT_EQ(fresh.err, EXAMPLE_NEW);
    EXPECT_EQ(read_file(out),
              build_reg(file_desc{{section("Main", {int_key("Width", 640), float_key("Scale", 1.5f),
                                                    string_array("Tags", {"ab", ""})})},
                                  {},
                                  BUILDER_SIGNATURE,
                                  {},
                                  ""}));
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.reg", "t.ini", "t.reg"}));
}

// A section of several hundred kilobytes with one line edited: the long
// runs of its bytes left alone are written from the template itself to
// standard output, and copied before a file is written, the template
// included, so that every output holds the same file.
TEST(PackOutput, LongRunsLeftAloneGoToEveryOutputWhole)
{
    scratch_dir dir;
    std::vector<std::string> values;
    for (int i = 0; i < 20000; ++i) {
        values.push_back("value " + std::to_string(i) +
                         (i % 7 == 0 ? std::string("\0hidden", 7) : std::string()));
    }
    auto file = [](std::vector<std::string> strings) {
        file_desc f;
        f.sections = {section("Head", {int_key("n", 1)}),
                      section("Big", {float_bits_key("F", 0x7FC00001u),
                                      string_array("S", std::move(strings)), int_key("t", 2)})};
        return f;
    };
    std::string reg = build_reg(file(values));
    ASSERT_GT(reg.size(), size_t{256} << 10);
    std::string t = write_file_in(dir, "t.reg", reg);
    run_result text = run_dovrin_on(t);
    expect_status(text, 0);
    const std::string line = "\nS=value 10000\n";
    size_t at = text.out.find(line);
    ASSERT_NE(at, std::string::npos);
    std::string edited = text.out;
    edited.replace(at, line.size(), "\nS=changed\n");
    std::string ini = write_file_in(dir, "t.ini", edited);
    values[10000] = "changed";
    const std::string expected = build_reg(file(values));

    run_result to_stdout = run_dovrin_pack({t, ini});
    expect_status(to_stdout, 0);
    EXPECT_TRUE(to_stdout.out == expected);
    std::string out = dir.path + "/out.reg";
    expect_status(run_dovrin_pack({t, ini, "-o", out}), 0);
    EXPECT_TRUE(read_file(out) == expected);
    expect_status(run_dovrin_pack({"-o", t, t, ini}), 0);
    EXPECT_TRUE(read_file(t) == expected);
}

// A text of several megabytes, whose pages the program hands back to the
// kernel as it goes: the file made converts back to the very text.
TEST(PackOutput, ALargeTextComesBackWhole)
{
    scratch_dir dir;
    std::string text;
    for (int s = 0; s < 8000; ++s) {
        text += "[section " + std::to_string(s) + "]\n";
        for (int k = 0; k < 40; ++k) {
            text += "key" + std::to_string(k) + "=" + std::to_string(s * 40 + k) + "\n";
        }
    }
    ASSERT_GT(text.size(), size_t{3} << 20);
    std::string ini = write_file_in(dir, "big.ini", text);
    std::string out = dir.path + "/big.reg";
    expect_status(run_dovrin_pack({"--new", ini, "-o", out}), 0);
    run_result back = run_dovrin_on(out);
    expect_status(back, 0);
    EXPECT_TRUE(back.out == text);
}

TEST(PackOutput, AReplacedFileKeepsItsPermissions)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", EXAMPLE_TEXT);
    std::string out = write_file_in(dir, "out.reg", "old");
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    expect_status(run_dovrin_pack({"--new", ini, "-o", out}), 0);
    struct stat status;
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// A failure writes nothing: one "failed: " line, status 1, the old OUT
// exactly as it was and no temporary file left beside it.
TEST(PackOutput, AFailureLeavesTheOldFileWhole)
{
    struct failing_case {
        std::vector<std::string> args; // OUT is appended with -o
        std::string err;
    };
    scratch_dir dir;
    std::string t = write_file_in(dir, "t.reg", build_reg(worked_example()));
    std::string bad = write_file_in(dir, "bad.ini", "[Main]\nWidth=wide\n");
    std::string damaged =
        write_file_in(dir, "damaged.reg", build_reg(worked_example()).substr(0, 30));
    std::string ini = write_file_in(dir, "t.ini", EXAMPLE_TEXT);
    std::string out = write_file_in(dir, "out.reg", "the old bytes");
    const std::vector<failing_case> cases = {
        {{t, bad}, "failed: line 2: not an int32 in decimal, as this integer key needs\n"},
        {{"--new", bad + ".missing"}, "failed: could not open file '" + bad + ".missing'\n"},
        {{damaged, ini},
         "failed: template '" + damaged +
             "' is damaged: file ends at offset 30 while reading the key directory of a "
             "section at offset 28\n"},
        {{ini, ini}, "failed: template '" + ini + "' is not a REG file (wrong REG signature)\n"},
    };
    std::vector<std::string> before = names_in(dir.path);
    for (const failing_case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out});
        run_result run = run_dovrin_pack(args);
        expect_status(run, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(read_file(out), "the old bytes");
        EXPECT_EQ(names_in(dir.path), before);
    }
}

TEST(PackOutput, UnwritableOutputsAreReported)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", EXAMPLE_TEXT);
    std::string nowhere = dir.path + "/no/such/dir/out.reg";
    run_result missing_dir = run_dovrin_pack({"--new", ini, "-o", nowhere});
    expect_status(missing_dir, 1);
    EXPECT_EQ(missing_dir.err,
              "failed: cannot write '" + nowhere + "': No such file or directory\n");

    run_result full = run_dovrin_pack({"--new", ini}, stdout_mode::TO_FILE, "/dev/full");
    expect_status(full, 1);
    EXPECT_EQ(full.err, "failed: cannot write the REG bytes: No space left on device\n");
}

// The child's standard output and standard error.
struct terminal_streams {
    int out;
    int err;
};

void take_streams(void* context)
{
    auto* streams = static_cast<terminal_streams*>(context);
    dup2(streams->out, 1);
    dup2(streams->err, 2);
}

// Runs dovrin-pack with a terminal (a pseudo-terminal) as its standard
// output and returns what it wrote to standard error, with its exit status.
std::string run_pack_on_terminal(const std::vector<std::string>& args, int* status)
{
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        return "no pseudo-terminal";
    }
    int terminal_side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    int err[2];
    if (terminal_side < 0 || pipe(err) != 0) {
        return "no pseudo-terminal";
    }
    terminal_streams streams{terminal_side, err[1]};
    pid_t child = start_dovrin_pack(args, take_streams, &streams);
    close(err[1]);
    close(terminal_side);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(err[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(err[0]);
    waitpid(child, status, 0);
    close(terminal);
    return text;
}

TEST(PackOutput, ATerminalIsRefusedAsStandardOutput)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "the cross-built program is started here without its emulator";
    }
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", EXAMPLE_TEXT);
    int status = 0;
    std::string err = run_pack_on_terminal({"--new", ini}, &status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "failed: standard output is a terminal; write the REG bytes with -o OUT.reg "
                   "or redirect them\n");
    // With -o, or in a dry run, the terminal is not written to and nothing
    // is refused.
    err = run_pack_on_terminal({"--new", ini, "-o", dir.path + "/out.reg"}, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, EXAMPLE_NEW);
    err = run_pack_on_terminal({"--new", ini, "--dry-run"}, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, "line 1: [Main] (section added)\n"
                   "line 2: [Main] Width: (none) -> 640\n"
                   "line 3: [Main] Scale: (none) -> 1.500000\n"
                   "line 4: [Main] Tags: (none) -> ab\n"
                   "line 5: [Main] Tags: (none) -> \n" +
                       EXAMPLE_NEW);
}

// A template cut while dovrin-pack has it mapped. The text comes through a
// FIFO: the shell's open for writing returns only once dovrin-pack has
// opened it, which it does after mapping the template, and dovrin-pack
// reads the text to its end before it reads a byte of the template. So the
// cut falls between the mapping and the first read, every run: one
// "failed: " line, status 1, OUT as it was and no temporary file beside it.
TEST(PackOutput, ATemplateThatShrinksWhileMappedFailsCleanly)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    std::vector<std::string> strings(400, std::string(200, 's'));
    std::string reg = build_reg(
        file_desc{{section("Big", {string_array("s", strings)})}, {}, BUILDER_SIGNATURE, {}, ""});
    for (size_t cut : {size_t{0}, size_t{4096}, reg.size() / 2 / 4096 * 4096}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        scratch_dir dir;
        std::string t = write_file_in(dir, "t.reg", reg);
        std::string text = write_file_in(dir, "t.txt", run_dovrin_on(t).out);
        std::string out = write_file_in(dir, "out.reg", "the old bytes");
        std::string fifo = dir.path + "/t.ini";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        run_options options;
        options.program = "/bin/bash";
        options.argv = {"bash",
                        "-c",
                        "\"$0\" \"$1\" \"$2\" -o \"$3\" & exec 3>\"$2\" && "
                        "truncate -s \"$5\" \"$1\" && cat \"$4\" >&3 && exec 3>&- && wait $!",
                        DOVRIN_PACK_BINARY,
                        t,
                        fifo,
                        out,
                        text,
                        std::to_string(cut)};
        run_result run = run_program(options);
        expect_status(run, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "failed: '" + t + "' shrank while it was being read\n");
        EXPECT_EQ(read_file(out), "the old bytes");
        EXPECT_EQ(names_in(dir.path),
                  (std::vector<std::string>{"out.reg", "t.ini", "t.reg", "t.txt"}));
    }
}

// An unchanged text over a template in the writer's layout sends the
// template's own mapped bytes to standard output. Standard output is a FIFO
// that the shell reads 1 MiB of, so dovrin-pack is amid that write when the
// template is cut: the cut is the fault named, not the output, and nothing
// is left beside the template.
TEST(PackOutput, ATemplateCutWhileItsBytesGoToStandardOutputIsNamed)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    std::vector<key_desc> keys;
    for (int k = 0; k < 8; ++k) {
        keys.push_back(string_array("s" + std::to_string(k),
                                    std::vector<std::string>(4096, std::string(250, 's'))));
    }
    scratch_dir dir;
    std::string t = write_file_in(
        dir, "t.reg", build_reg(file_desc{{section("Big", keys)}, {}, BUILDER_SIGNATURE, {}, ""}));
    std::string text = write_file_in(dir, "t.ini", run_dovrin_on(t).out);
    std::string fifo = dir.path + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_options options;
    options.program = "/bin/bash";
    options.argv = {
        "bash",
        "-c",
        "\"$0\" \"$1\" \"$2\" >\"$3\" & exec 3<\"$3\" && head -c 1048576 <&3 >/dev/null "
        "&& truncate -s 1048576 \"$1\" && cat <&3 >/dev/null && wait $!",
        DOVRIN_PACK_BINARY,
        t,
        text,
        fifo};
    run_result run = run_program(options);
    expect_status(run, 1);
    EXPECT_EQ(run.err, "failed: '" + t + "' shrank while it was being read\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out", "t.ini", "t.reg"}));
}

// ---- --dry-run and the summary line.

// A template and an edit of its text that changes, adds and removes values,
// elements, keys and sections, with a byte to escape.
struct edit_fixture {
    scratch_dir dir;
    std::string reg = build_reg(worked_example());
    std::string t = write_file_in(dir, "t.reg", reg);
    std::string ini = write_file_in(dir, "t.ini",
                                    "[Main]\nWidth=800\nTags=ab\nTags=c\\d\x01\nTags=x\nNew=5\n"
                                    "[Extra]\nk=v\n");
};

const std::string EDIT_CHANGES = "line 2: [Main] Width: 640 -> 800\n"
                                 "line 4: [Main] Tags:  -> c\\\\d\\x01\n"
                                 "line 5: [Main] Tags: (none) -> x\n"
                                 "line 6: [Main] New: (none) -> 5\n"
                                 "template line 3: [Main] Scale: 1.500000 -> (none)\n"
                                 "line 7: [Extra] (section added)\n"
                                 "line 8: [Extra] k: (none) -> v\n";
const std::string EDIT_SUMMARY =
    "changed: 2 value(s), +1/-0 element(s), +2/-1 key(s), +1/-0 section(s)\n";

// A dry run lists every change, then the summary the real run prints, and
// writes nothing: no REG bytes on standard output, OUT (the template
// itself, another file or a new name) untouched, no file made.
TEST(PackDryRun, ListsEveryChangeAndWritesNothing)
{
    edit_fixture f;
    std::string other = write_file_in(f.dir, "other.reg", "the old bytes");
    const std::vector<std::string> before = names_in(f.dir.path);
    for (const char* option : {"-n", "--dry-run"}) {
        for (const std::vector<std::string>& out : {std::vector<std::string>{},
                                                    {"-o", "-"},
                                                    {"-o", f.t},
                                                    {"-o", other},
                                                    {"-o", f.dir.path + "/new.reg"}}) {
            SCOPED_TRACE(std::string(option) + (out.empty() ? "" : " -o " + out[1]));
            std::vector<std::string> args = {option, f.t, f.ini};
            args.insert(args.end(), out.begin(), out.end());
            run_result run = run_dovrin_pack(args);
            expect_status(run, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, EDIT_CHANGES + EDIT_SUMMARY);
            EXPECT_EQ(read_file(f.t), f.reg);
            EXPECT_EQ(read_file(other), "the old bytes");
            EXPECT_EQ(names_in(f.dir.path), before);
        }
    }
    run_result real = run_dovrin_pack({f.t, f.ini, "-o", other});
    expect_status(real, 0);
    EXPECT_EQ(real.err, EDIT_SUMMARY);
    EXPECT_NE(read_file(other), "the old bytes");
}

// A dry run fails where the real run fails, with the same one line and
// status, whether the text, the template or OUT is at fault; and a hard
// link's note comes in both.
TEST(PackDryRun, FailsAsTheRealRunWould)
{
    edit_fixture f;
    std::string bad_value = write_file_in(f.dir, "bad.ini", "[Main]\nWidth=641\nScale=x\n");
    std::string read_only = write_file_in(f.dir, "read-only.reg", "the old bytes");
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    std::string folder = f.dir.path + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> cases = {
        {f.t, bad_value},
        {f.ini, f.ini},
        {f.t, f.ini, "-o", "/dev/null"},
        {f.t, f.ini, "-o", read_only},
        {f.t, f.ini, "-o", folder},
        {f.t, f.ini, "-o", f.dir.path + "/missing/out.reg"},
        {f.t, f.ini + ".missing"},
    };
    const std::vector<std::string> before = names_in(f.dir.path);
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        run_result real = run_dovrin_pack(args);
        std::vector<std::string> dry_args = args;
        dry_args.insert(dry_args.begin(), "-n");
        run_result dry = run_dovrin_pack(dry_args);
        expect_status(real, 1);
        expect_status(dry, 1);
        EXPECT_EQ(split_lines(real.err).size(), 1u) << real.err;
        EXPECT_EQ(dry.err, real.err);
        EXPECT_EQ(dry.out, "");
        EXPECT_EQ(read_file(read_only), "the old bytes");
        EXPECT_EQ(read_file(f.t), f.reg);
        EXPECT_EQ(names_in(f.dir.path), before);
    }
    std::string linked = f.dir.path + "/linked.reg";
    ASSERT_EQ(link(f.t.c_str(), linked.c_str()), 0);
    const std::string note =
        "note: '" + linked + "' has 1 other name(s) (hard links), which keep the old bytes\n";
    run_result dry = run_dovrin_pack({"-n", f.t, f.ini, "-o", linked});
    expect_status(dry, 0);
    EXPECT_EQ(dry.err, EDIT_CHANGES + note + EDIT_SUMMARY);
    run_result real = run_dovrin_pack({f.t, f.ini, "-o", linked});
    expect_status(real, 0);
    EXPECT_EQ(real.err, note + EDIT_SUMMARY);
}

// The sanitizers' runtime reserves terabytes of address space, so that a
// limit on it means nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Address space that runs out at every point of a pack, with a template and
// without: the limit grows in 1 MiB steps from where the inputs cannot even
// be mapped to where everything fits. Each run packs the file, or gives one
// failed line with status 1 and OUT as it was, never an abort.
TEST(PackOutput, RunningOutOfMemoryIsOneFailedLine)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    if (SANITIZED) {
        GTEST_SKIP() << "address space limits do not apply under the sanitizers";
    }
    scratch_dir dir;
    std::string text;
    for (int i = 0; i < 400000; ++i) {
        if (i % 1000 == 0) {
            text.append("[S").append(std::to_string(i)).append("]\n");
        }
        text.append("k")
            .append(std::to_string(i))
            .append("=")
            .append(std::to_string(i))
            .append("\n");
    }
    std::string ini = write_file_in(dir, "big.ini", text);
    std::string t = dir.path + "/t.reg";
    expect_status(run_dovrin_pack({"--new", ini, "-o", t}), 0);
    const std::string packed = read_file(t);
    const std::string out_of_memory = "failed: not enough memory to pack the text\n";
    int packed_count = 0;
    int short_of_memory = 0;
    for (bool with_template : {false, true}) {
        for (int mib = 4; mib <= 40; ++mib) {
            SCOPED_TRACE(std::to_string(mib) + " MiB" + (with_template ? ", template" : ""));
            std::string out = write_file_in(dir, "out.reg", "the old bytes");
            run_options options;
            options.program = "/bin/bash";
            options.argv = {"bash",
                            "-c",
                            std::string("ulimit -v ")
                                .append(std::to_string(mib * 1024))
                                .append(" && exec \"$0\" \"$1\" \"$2\" -o \"$3\""),
                            DOVRIN_PACK_BINARY,
                            with_template ? t : "--new",
                            ini,
                            out};
            run_result run = run_program(options);
            ASSERT_TRUE(run.exited) << "signal " << run.signal;
            if (run.exit_status == 0) {
                ++packed_count;
                EXPECT_TRUE(read_file(out) == packed);
                continue;
            }
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_EQ(read_file(out), "the old bytes");
            short_of_memory += run.err == out_of_memory;
            bool unmappable =
                run.err.rfind("failed: cannot map '", 0) == 0 &&
                run.err.find("' into memory: Cannot allocate memory\n") != std::string::npos &&
                split_lines(run.err).size() == 1;
            EXPECT_TRUE(run.err == out_of_memory || unmappable) << run.err;
        }
    }
    EXPECT_GT(packed_count, 0);
    EXPECT_GT(short_of_memory, 0);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"big.ini", "out.reg", "t.reg"}));
}

} // namespace
