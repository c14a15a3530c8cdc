// End to end through the built program: standard output, standard error and
// the exit status, compared byte for byte. Only the sink failing at each
// flush in turn is driven in-process, where the failure can be placed.
#include "convert/driver.h"
#include "golden_cases.h"
#include "random_reg.h"
#include "reg_builder.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- arguments

const std::string BANNER_LINE_1 = "dovrin - REG to INI file converter\n";
const std::string BANNER_LINE_4 =
    "It's a small tool from reverse engineering REG file format for project Morvath.\n";

// Line 2 is this project's own authorship notice: any one non-empty line.
void expect_banner(const run_result& run, const std::string& name)
{
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = split_lines(run.err);
    ASSERT_EQ(lines.size(), 7u) << run.err;
    EXPECT_EQ(lines[0], BANNER_LINE_1);
    EXPECT_GT(lines[1].size(), 1u);
    EXPECT_EQ(lines[1].back(), '\n');
    EXPECT_EQ(lines[2], "\n");
    EXPECT_EQ(lines[3], BANNER_LINE_4);
    EXPECT_EQ(lines[4], "\n");
    EXPECT_EQ(lines[5], "usage: " + name + " file.reg\n");
    EXPECT_EQ(lines[6], "       " + name + " file.reg > file.ini\n");
}

run_result run_with_argv(std::vector<std::string> argv)
{
    run_options options;
    options.program = DOVRIN_BINARY;
    options.argv = std::move(argv);
    return run_program(options);
}

TEST(Arguments, NoArgumentShowsTheBannerWithTheInvocationName)
{
    expect_banner(run_dovrin({}), DOVRIN_BINARY);
    expect_banner(run_with_argv({"regconv"}), "regconv");
}

// Linux hands a program started with no argv at all the vector {""}; either
// way there is no name to show, and "dovrin" stands in for it.
TEST(Arguments, EmptyArgumentVectorShowsDovrinAsTheName)
{
    expect_banner(run_with_argv({}), "dovrin");
}

TEST(Arguments, MoreThanOneArgumentShowsTheBannerAndOpensNothing)
{
    scratch_dir dir;
    std::string valid = write_file_in(dir, "a.reg", build_reg(worked_example()));
    expect_banner(run_dovrin({valid, valid}), DOVRIN_BINARY);
    expect_banner(run_dovrin({"missing1", "missing2", "missing3"}), DOVRIN_BINARY);
}

// ------------------------------------------------------------ opening input

void expect_only_stderr(const run_result& run, const std::string& err)
{
    EXPECT_TRUE(run.exited) << "signal " << run.signal << (run.timed_out ? " (timed out)" : "");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err);
}

void expect_one_failed_line(const run_result& run)
{
    EXPECT_TRUE(run.exited) << "signal " << run.signal << (run.timed_out ? " (timed out)" : "");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = split_lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("failed: ", 0), 0u) << run.err;
    EXPECT_EQ(lines[0].back(), '\n');
}

TEST(OpenInput, MissingPathIsQuotedInTheMessage)
{
    scratch_dir dir;
    std::string path = dir.path + "/no such 'file'.reg";
    expect_only_stderr(run_dovrin_on(path), "could not open file '" + path + "'\n");
    expect_only_stderr(run_dovrin_on(""), "could not open file ''\n");
}

TEST(OpenInput, DirectoryCannotBeOpenedAsAFile)
{
    scratch_dir dir;
    expect_only_stderr(run_dovrin_on(dir.path), "could not open file '" + dir.path + "'\n");
}

TEST(OpenInput, DevicesFailWithOneLineAndDoNotHang)
{
    expect_one_failed_line(run_dovrin_on("/dev/null"));
}

TEST(OpenInput, WrongSignatureIsOneMessageAndNothingElse)
{
    scratch_dir dir;
    const std::string wrong = "failed: wrong REG signature\n";
    const std::vector<std::string> files = {
        "",
        std::string("\xFB\x3E\xAB", 3),                 // too short for the signature
        std::string("\x45\xAB\x3E\xFB\x00\x00", 6),     // byte order reversed
        std::string("\xFB\x3E\xAB\x44\x01\x00", 6),     // one bit off
        "REGF" + build_reg(worked_example()).substr(4), // a valid body behind it
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        std::string path = write_file_in(dir, "f" + std::to_string(i), files[i]);
        expect_only_stderr(run_dovrin_on(path), wrong);
    }
}

// --------------------------------------------------- golden conversions

class Golden : public testing::TestWithParam<golden_case> {};

TEST_P(Golden, ConvertsExactly)
{
    const golden_case& c = GetParam();
    scratch_dir dir;
    run_result run = run_dovrin_on(write_file_in(dir, "in.reg", c.reg));
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, c.err);
    // Large outputs: compare without printing megabytes on a mismatch.
    if (c.out.size() > 4096) {
        EXPECT_EQ(run.out.size(), c.out.size());
        EXPECT_TRUE(run.out == c.out);
    } else {
        EXPECT_EQ(run.out, c.out);
    }
}

// The same bytes through a pipe, read in whatever pieces the pipe gives.
TEST_P(Golden, ConvertsExactlyThroughAPipe)
{
    const golden_case& c = GetParam();
    input_feed feed;
    feed.bytes = c.reg;
    feed.chunk = 4093; // a prime: pieces that end anywhere in a field
    run_result run = run_dovrin_fed("/dev/stdin", feed);
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.size(), c.out.size());
    EXPECT_TRUE(run.out == c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<golden_case>& param) {
                             return param.param.name;
                         });

// Seeded random files of every valid shape, against the INI text worked out
// from their descriptions.
TEST(RandomShapes, ConvertExactly)
{
    std::mt19937 rng(1220);
    scratch_dir dir;
    for (int i = 0; i < 200; ++i) {
        file_desc file = random_file_desc(&rng);
        SCOPED_TRACE("random file " + std::to_string(i));
        run_result run = run_dovrin_on(write_file_in(dir, "r.reg", build_reg(file)));
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, found(file.sections.size()) + SUCCESS);
        EXPECT_EQ(run.out, expected_ini(file));
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

// ----------------------------------------------------------- number text

struct number_case {
    uint8_t type_byte; // 0 int32, 1 float32
    uint32_t bits;
    const char* text;
};

uint32_t int_bits(int32_t value)
{
    return static_cast<uint32_t>(value);
}

const number_case NUMBER_CASES[] = {
    {0, 0xFFFFFFFFu, "-1"},
    {0, 0x80000000u, "-2147483648"},
    {0, 0x7FFFFFFFu, "2147483647"},
    {0, 0, "0"},
    {0, int_bits(1000000000), "1000000000"},
    {0, int_bits(-999999999), "-999999999"},
    {0, int_bits(42), "42"},
    {1, float_bits(1.5f), "1.500000"},
    {1, float_bits(16777216.0f), "16777216.000000"},
    {1, float_bits(FLT_MAX), "340282346638528859811704183484516925440.000000"},
    {1, float_bits(-FLT_MAX), "-340282346638528859811704183484516925440.000000"},
    {1, float_bits(123456.789f), "123456.789062"},
    {1, float_bits(0.0078125f), "0.007812"},
    {1, float_bits(0.0234375f), "0.023438"},
    {1, float_bits(0.0390625f), "0.039062"},
    {1, float_bits(1.0078125f), "1.007812"},
    {1, float_bits(0.9999995f), "1.000000"},
    {1, float_bits(0.0000001f), "0.000000"},
    {1, float_bits(-0.0000001f), "-0.000000"},
    {1, 0x80000000u, "-0.000000"},
    {1, 0, "0.000000"},
    {1, 0x00000001u, "0.000000"}, // smallest subnormal
    {1, 0x80000001u, "-0.000000"},
    {1, float_bits(0.1f), "0.100000"},
    {1, float_bits(-9.81f), "-9.810000"},
    {1, float_bits(1e10f), "10000000000.000000"},
    {1, 0x7F800000u, "inf"},
    {1, 0xFF800000u, "-inf"},
    {1, 0x7FC00000u, "nan"},
    {1, 0xFFC00000u, "nan"},
    {1, 0x7F800001u, "nan"},
    {1, 0xFFFFFFFFu, "nan"},
};

// One file, one key per case, so the whole table is a single run; each line
// is checked against its own case.
TEST(NumberTextEndToEnd, EveryCaseInOneFile)
{
    std::vector<key_desc> keys;
    for (size_t i = 0; i < std::size(NUMBER_CASES); ++i) {
        // Appended rather than "v" + to_string: GCC 12 at -O3 takes that
        // for an overlapping copy (-Wrestrict) once it is inlined here.
        key_desc key = int_key(std::string("v").append(std::to_string(i)), 0);
        key.type_byte = NUMBER_CASES[i].type_byte;
        key.numbers = {NUMBER_CASES[i].bits};
        keys.push_back(key);
    }
    scratch_dir dir;
    run_result run =
        run_dovrin_on(write_file_in(dir, "n.reg", build_reg(file_of({section("N", keys)}))));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, found(1) + SUCCESS);
    std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), std::size(NUMBER_CASES) + 1) << run.out;
    EXPECT_EQ(lines[0], "[N]\n");
    for (size_t i = 0; i < std::size(NUMBER_CASES); ++i) {
        EXPECT_EQ(lines[i + 1], "v" + std::to_string(i) + "=" + NUMBER_CASES[i].text + "\n")
            << "bits 0x" << std::hex << NUMBER_CASES[i].bits;
    }
}

// ---------------------------------------------------------- write failures

// The INI text did not arrive: "success" would be a lie.
void expect_write_failure(const run_result& run)
{
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exit_status, 1);
    std::vector<std::string> lines = split_lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], found(1));
    EXPECT_EQ(lines[1].rfind("failed: ", 0), 0u) << run.err;
    EXPECT_EQ(lines[1].back(), '\n');
}

// About 4.8 MB of INI text: the sink fails at the first flush of many.
std::string large_file()
{
    return build_reg(file_of({section(
        "Big", {int_array("k", std::vector<int32_t>(65535, -5)),
                int_array("l", std::vector<int32_t>(65535, 77)),
                string_array("s", std::vector<std::string>(20000, std::string(200, 'x')))})}));
}

TEST(WriteFailure, FullDeviceIsOneFailedLine)
{
    scratch_dir dir;
    for (const std::string& reg : {build_reg(worked_example()), large_file()}) {
        SCOPED_TRACE(reg.size());
        std::string path = write_file_in(dir, "in.reg", reg);
        expect_write_failure(run_dovrin_on(path, stdout_mode::TO_FILE, "/dev/full"));
    }
}

TEST(WriteFailure, ClosedPipeWithSigpipeIgnoredIsOneFailedLine)
{
    scratch_dir dir;
    for (const std::string& reg : {build_reg(worked_example()), large_file()}) {
        SCOPED_TRACE(reg.size());
        std::string path = write_file_in(dir, "in.reg", reg);
        expect_write_failure(run_dovrin_on(path, stdout_mode::CLOSED_PIPE));
    }
}

TEST(WriteFailure, ClosedStandardOutputIsOneFailedLine)
{
    scratch_dir dir;
    std::string path = write_file_in(dir, "in.reg", build_reg(worked_example()));
    expect_write_failure(run_dovrin_on(path, stdout_mode::CLOSED));
}

// In-process, so the failure can strike at every flush in turn: the first,
// one in the middle of the walk, or the last one after the walk.
struct failing_sink {
    int fail_at_call; // 1-based; 0 never fails
    int calls = 0;
    std::string written;
};

int write_until_failure(void* context, const char* bytes, size_t length)
{
    auto* sink = static_cast<failing_sink*>(context);
    if (++sink->calls == sink->fail_at_call) {
        return ENOSPC;
    }
    sink->written.append(bytes, length);
    return 0;
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

int convert_into(const std::string& reg, failing_sink* sink, std::string* err)
{
    std::vector<char> storage(OUT_BUFFER_SIZE);
    conversion_tables tables;
    out_buffer out =
        out_buffer_over(storage.data(), storage.size(), out_sink{write_until_failure, sink});
    return convert_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), &tables,
                       &out, message_sink{append_message, err});
}

TEST(WriteFailure, SinkFailingAtAnyFlushStopsTheWalk)
{
    std::string reg = large_file();
    failing_sink whole{0, 0, ""};
    std::string err;
    ASSERT_EQ(convert_into(reg, &whole, &err), 0);
    ASSERT_GE(whole.calls, 3);
    for (int k = 1; k <= whole.calls; ++k) {
        SCOPED_TRACE("failing at write " + std::to_string(k));
        failing_sink sink{k, 0, ""};
        err.clear();
        EXPECT_EQ(convert_into(reg, &sink, &err), 1);
        EXPECT_EQ(sink.calls, k); // nothing is handed over after the failure
        EXPECT_TRUE(whole.written.starts_with(sink.written));
        std::vector<std::string> lines = split_lines(err);
        ASSERT_EQ(lines.size(), 2u) << err;
        EXPECT_EQ(lines[0], found(1));
        EXPECT_TRUE(lines[1].starts_with("failed: ")) << err;
    }
}

// The walk stops after the key whose lines met the failed write: a damaged
// key after it in the same section is never reached, so the write failure is
// what is reported. Damage within that key itself, found after the failure,
// is still reported as the damage.
TEST(WriteFailure, WalkStopsAfterTheKeyThatMetTheFailure)
{
    key_desc unknown_type = int_key("t", 1);
    unknown_type.type_byte = 3;
    key_desc out_of_range = int_key("r", 1);
    out_of_range.offset = 0x7FFFFFF0u;
    std::string long_name(30, 'n');
    key_desc cut_strings =
        string_array("s", std::vector<std::string>(20000, std::string(200, 'x')));
    cut_strings.count = 20001; // the file ends where the last string's length would be
    struct failure_case {
        const char* what;
        std::vector<key_desc> keys; // the first key's lines cross the first flush
        const char* message;
        bool cut_by_the_end = false;
    };
    const failure_case cases[] = {
        {"int array, then an unknown type",
         {int_array(long_name, std::vector<int32_t>(65535, INT32_MIN)), unknown_type},
         "failed: cannot write the INI text: "},
        {"float array, then a key record out of range",
         {float_array(long_name, std::vector<float>(65535, -1.5f)), out_of_range},
         "failed: cannot write the INI text: "},
        {"string array, then an unknown type",
         {string_array("s", std::vector<std::string>(20000, std::string(200, 'x'))), unknown_type},
         "failed: cannot write the INI text: "},
        {"short strings, then an unknown type",
         {string_array("s", std::vector<std::string>(65535, std::string(60, 'x'))), unknown_type},
         "failed: cannot write the INI text: "},
        {"string array cut after the failure", {cut_strings}, "failed: file ends at offset ", true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_desc file = file_of({section("S", c.keys)});
        if (!c.cut_by_the_end) {
            file.tail = std::string(1 << 20, '\0'); // no key lies near the end of the file
        }
        std::string reg = build_reg(file);
        failing_sink sink{1, 0, ""};
        std::string err;
        EXPECT_EQ(convert_into(reg, &sink, &err), 1);
        EXPECT_EQ(sink.calls, 1);
        std::vector<std::string> lines = split_lines(err);
        ASSERT_EQ(lines.size(), 2u) << err;
        EXPECT_TRUE(lines[1].starts_with(c.message)) << err;
    }
}

} // namespace
