// End to end through the built program, with its input in a pipe or a FIFO:
// however the bytes arrive, standard output, standard error and the exit
// status are those of the same bytes in a regular file. A pipe that ends
// early is a file cut there; a device is refused.
#include "reg_builder.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string WORKED_OUT = "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n";
const std::string WORKED_ERR = "found 1 section(s)\nsuccess\n";

void expect_same_run(const run_result& run, const run_result& expected)
{
    ASSERT_TRUE(run.exited) << "signal " << run.signal << (run.timed_out ? " (timed out)" : "")
                            << " " << run.setup_error;
    EXPECT_EQ(run.exit_status, expected.exit_status);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_TRUE(run.out == expected.out)
        << run.out.size() << " bytes against " << expected.out.size();
}

void expect_worked_example(const run_result& run)
{
    run_result expected;
    expected.exit_status = 0;
    expected.out = WORKED_OUT;
    expected.err = WORKED_ERR;
    expect_same_run(run, expected);
}

input_feed feed_of(std::string bytes, size_t chunk = 65536)
{
    input_feed feed;
    feed.bytes = std::move(bytes);
    feed.chunk = chunk;
    return feed;
}

TEST(PipeInput, ProcessSubstitution)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    scratch_dir dir;
    std::string path = write_file_in(dir, "in.reg", build_reg(worked_example()));
    run_options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "-c", "exec \"$0\" <(cat \"$1\")", DOVRIN_BINARY, path};
    expect_worked_example(run_program(options));
}

TEST(PipeInput, StandardInputOnAPipe)
{
    expect_worked_example(run_dovrin_fed("/dev/stdin", feed_of(build_reg(worked_example()))));
}

TEST(PipeInput, OneBytePerWrite)
{
    expect_worked_example(run_dovrin_fed("/dev/stdin", feed_of(build_reg(worked_example()), 1)));
}

// dovrin opens the FIFO first; its writer comes a moment later, one byte per
// write. An open that did not wait would see an empty input and report a
// wrong signature.
TEST(PipeInput, FifoWaitsForAWriterStartedLater)
{
    scratch_dir dir;
    std::string fifo = dir.path + "/settings.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    input_feed feed = feed_of(build_reg(worked_example()), 1);
    feed.fifo_path = fifo;
    feed.delay_ms = 300;
    expect_worked_example(run_dovrin_fed(fifo, feed));
}

// A writer that stops early leaves the bytes it sent: for every length the
// run through a pipe is the run over a regular file of that length, the
// damaged-file output included.
TEST(PipeInput, AWriterThatStopsMidwayIsAFileCutThere)
{
    std::string full = build_reg(worked_example());
    scratch_dir dir;
    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        std::string cut = full.substr(0, length);
        run_result from_file = run_dovrin_on(write_file_in(dir, "cut.reg", cut));
        ASSERT_EQ(from_file.exit_status, 1);
        expect_same_run(run_dovrin_fed("/dev/stdin", feed_of(cut, 7)), from_file);
    }
    run_result in_values = run_dovrin_fed("/dev/stdin", feed_of(full.substr(0, 48)));
    EXPECT_EQ(in_values.out, "[Main]\n");
    EXPECT_EQ(in_values.err, "found 1 section(s)\n"
                             "failed: file ends at offset 48 while reading the values of a key "
                             "at offset 46\n");
}

// /dev/zero would never end: devices are refused, not read.
TEST(PipeInput, DevicesAreRefused)
{
    run_result run = run_dovrin_on("/dev/zero");
    ASSERT_TRUE(run.exited) << (run.timed_out ? "timed out" : "signal");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "failed: cannot map '/dev/zero' into memory: not a regular file\n");
}

// The sanitizers' runtime reserves terabytes of address space and keeps
// shadow memory, so that neither a limit on it nor the peak below means the
// same there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// More input than a 64 MiB address space can hold: one failed line, no
// output, status 1, and no abort.
TEST(PipeInput, RunningOutOfMemoryIsOneFailedLine)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    if (SANITIZED) {
        GTEST_SKIP() << "address space limits do not apply under the sanitizers";
    }
    run_options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "-c",
                    "ulimit -v 65536 && head -c 134217728 /dev/zero | exec \"$0\" /dev/stdin",
                    DOVRIN_BINARY};
    run_result run = run_program(options);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "failed: cannot read '/dev/stdin': Cannot allocate memory\n");
}

// The input is held once: 40 MiB through a pipe (the worked example and
// trailing bytes that nothing points at) peak within the input's size plus
// 16 MiB, as a mapped file does. /usr/bin/time measures the peak, since a
// child forked from this test process would count the test's own pages too.
TEST(PipeInput, PeakMemoryIsTheInputPlusLittle)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "/usr/bin/time cannot start the cross-built program";
    }
    if (SANITIZED) {
        GTEST_SKIP() << "the sanitizers' shadow memory counts as resident";
    }
    const char* time_program = "/usr/bin/time";
    if (access(time_program, X_OK) != 0) {
        GTEST_SKIP() << "no " << time_program;
    }
    const size_t size = size_t{40} << 20;
    std::string bytes = build_reg(worked_example());
    bytes.resize(size, 'x');
    run_options options;
    options.program = time_program;
    options.argv = {time_program, "-f", "%M", DOVRIN_BINARY, "/dev/stdin"};
    options.fed = true;
    options.feed = feed_of(bytes, size_t{1} << 20);
    run_result run = run_program(options);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, WORKED_OUT);
    ASSERT_EQ(run.err.rfind(WORKED_ERR, 0), 0u) << run.err;
    long peak_kib = std::stol(run.err.substr(WORKED_ERR.size()));
    EXPECT_GE(peak_kib * 1024, static_cast<long>(size));
    EXPECT_LE(peak_kib * 1024, static_cast<long>(size + (size_t{16} << 20)));
}

} // namespace
