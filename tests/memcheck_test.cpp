// The built program under valgrind's memcheck (its dynamically linked twin:
// valgrind cannot watch malloc in the static one): no invalid read, no use of
// uninitialised bytes and no leak, on the shipped example, on damaged files,
// on input read from a pipe and when the output cannot be written. Valgrind's own exit status 99
// marks an error; otherwise the program's status comes through unchanged.
#include "reg_builder.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int VALGRIND_ERROR_STATUS = 99;

run_result run_under_memcheck(const std::string& path, stdout_mode output = stdout_mode::CAPTURE,
                              const std::string& stdout_path = "", const input_feed* feed = nullptr)
{
    run_options options;
    options.program = DOVRIN_VALGRIND;
    options.argv = {DOVRIN_VALGRIND,
                    "--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS),
                    "--leak-check=full",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    "--quiet",
                    DOVRIN_MEMCHECK_BINARY,
                    path};
    options.output = output;
    options.stdout_path = stdout_path;
    if (feed != nullptr) {
        options.fed = true;
        options.feed = *feed;
    }
    options.time_limit_seconds = 120;
    return run_program(options);
}

void expect_clean(const run_result& run, int program_status)
{
    ASSERT_TRUE(run.setup_error.empty()) << run.setup_error;
    ASSERT_TRUE(run.exited) << "signal " << run.signal << (run.timed_out ? " (timed out)" : "");
    EXPECT_NE(run.exit_status, VALGRIND_ERROR_STATUS) << run.err;
    EXPECT_EQ(run.exit_status, program_status) << run.err;
    // --quiet leaves only the program's own lines: any "==pid==" line is a report.
    EXPECT_EQ(run.err.find("=="), std::string::npos) << run.err;
}

TEST(Memcheck, ShippedExampleConverts)
{
    run_result run = run_under_memcheck(std::string(DOVRIN_SOURCE_DIR) + "/examples/example.reg");
    expect_clean(run, 0);
    EXPECT_NE(run.out.find("[Display]"), std::string::npos);
}

TEST(Memcheck, DamagedFilesFailCleanly)
{
    std::string worked = build_reg(worked_example());
    file_desc unknown_type = worked_example();
    unknown_type.sections[0].keys[1].type_byte = 0x83;
    file_desc far_seek = worked_example();
    far_seek.sections[0].keys[2].offset = 0x80000000u;
    scratch_dir dir;
    for (const std::string& reg : {worked.substr(0, 48), worked.substr(0, 74),
                                   build_reg(unknown_type), build_reg(far_seek)}) {
        SCOPED_TRACE(reg.size());
        expect_clean(run_under_memcheck(write_file_in(dir, "damaged.reg", reg)), 1);
    }
}

TEST(Memcheck, WriteFailureFailsCleanly)
{
    scratch_dir dir;
    std::string path = write_file_in(dir, "in.reg", build_reg(worked_example()));
    expect_clean(run_under_memcheck(path, stdout_mode::TO_FILE, "/dev/full"), 1);
}

// Read whole from a pipe: a file large enough to grow the memory several
// times, and one cut short.
TEST(Memcheck, PipedInputConvertsCleanly)
{
    std::string worked = build_reg(worked_example());
    input_feed large;
    large.bytes = worked + std::string(size_t{3} << 20, 'x');
    expect_clean(run_under_memcheck("/dev/stdin", stdout_mode::CAPTURE, "", &large), 0);
    input_feed cut;
    cut.bytes = worked.substr(0, 48);
    expect_clean(run_under_memcheck("/dev/stdin", stdout_mode::CAPTURE, "", &cut), 1);
}

} // namespace
