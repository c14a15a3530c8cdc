// Damaged files: the file ends early, a seek goes out of range or beyond the
// end, or a type code is unknown. Each must end with exactly one "failed: "
// line, exit status 1, never "success", and the INI text of everything read
// in full before the fault kept, in whole lines.
//
// The worked example and the fault table run through the built program; the
// property tests (every cut, every flipped byte, over several files) call
// convert_reg in-process for speed, each input copied into a heap block of
// exactly its size so that the sanitizer build sees any read past it.
//
// dovrin-pack refuses every one of these files as a template with the
// converter's own words: "failed: template 'PATH' is damaged: " and the
// fault dovrin names, or "is not a REG file (wrong REG signature)", status
// 1, nothing written, never a crash. In-process over every cut and flip,
// through the built dovrin-pack over the worked example's cuts and the
// fault table.
#include "convert/driver.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "random_reg.h"
#include "reg_builder.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool is_whole_lines(const std::string& text)
{
    return text.empty() || text.back() == '\n';
}

size_t count_failed_lines(const std::vector<std::string>& lines)
{
    size_t failed = 0;
    for (const std::string& line : lines) {
        failed += starts_with(line, "failed: ") ? 1u : 0u;
    }
    return failed;
}

// ------------------------------------------------ in-process conversion

struct conversion {
    int status;
    std::string out;
    std::string err;
};

int append_out(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

void append_err(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// Storage reused from one conversion to the next, as main sizes it.
struct converter {
    std::vector<char> storage = std::vector<char>(OUT_BUFFER_SIZE);
    conversion_tables tables;
};

conversion convert(converter* c, const std::string& bytes)
{
    std::unique_ptr<unsigned char[]> exact;
    if (!bytes.empty()) {
        exact.reset(new unsigned char[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    }
    conversion result{1, "", ""};
    out_buffer out =
        out_buffer_over(c->storage.data(), c->storage.size(), out_sink{append_out, &result.out});
    result.status = convert_reg(exact.get(), bytes.size(), &c->tables, &out,
                                message_sink{append_err, &result.err});
    return result;
}

// ------------------------------------------------------ the property

// A file cut to `length` bytes of a valid one.
void expect_clean_cut(const conversion& cut, size_t length, const conversion& full)
{
    EXPECT_EQ(cut.status, 1);
    std::vector<std::string> lines = split_lines(cut.err);
    if (length < 4) {
        EXPECT_EQ(cut.err, "failed: wrong REG signature\n");
        EXPECT_EQ(cut.out, "");
        return;
    }
    size_t expected_lines = length < 6 ? 1 : 2;
    ASSERT_EQ(lines.size(), expected_lines) << cut.err;
    if (length >= 6) {
        EXPECT_EQ(lines[0], split_lines(full.err)[0]); // the same section count
    }
    EXPECT_TRUE(starts_with(lines.back(), "failed: ")) << cut.err;
    EXPECT_TRUE(is_whole_lines(cut.out));
    EXPECT_TRUE(starts_with(full.out, cut.out)) << cut.out;
}

// Any single-byte change: a clean conversion or one clean failure.
void expect_clean_outcome(const conversion& run)
{
    std::vector<std::string> lines = split_lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(is_whole_lines(run.err));
    EXPECT_TRUE(is_whole_lines(run.out));
    if (run.status == 0) {
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_TRUE(starts_with(lines[0], "found "));
        EXPECT_EQ(lines[1], "success\n");
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_LE(lines.size(), 2u) << run.err;
    EXPECT_EQ(count_failed_lines(lines), 1u) << run.err;
    EXPECT_TRUE(starts_with(lines.back(), "failed: ")) << run.err;
    if (lines.size() == 2) {
        EXPECT_TRUE(starts_with(lines[0], "found "));
    }
}

void check_every_cut(converter* c, const std::string& file)
{
    conversion full = convert(c, file);
    ASSERT_EQ(full.status, 0) << full.err;
    std::string previous_out;
    for (size_t length = 0; length < file.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        conversion cut = convert(c, file.substr(0, length));
        expect_clean_cut(cut, length, full);
        // A longer cut reads everything a shorter one did, and maybe more.
        EXPECT_TRUE(starts_with(cut.out, previous_out));
        previous_out = cut.out;
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

void check_every_flip(converter* c, const std::string& file)
{
    for (size_t at = 0; at < file.size(); ++at) {
        auto original = static_cast<unsigned char>(file[at]);
        const unsigned char changed[] = {
            static_cast<unsigned char>(original ^ 0x01u),
            static_cast<unsigned char>(original ^ 0x80u),
            0x00,
            0xFF,
        };
        for (unsigned char value : changed) {
            std::string damaged = file;
            damaged[at] = static_cast<char>(value);
            SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
            expect_clean_outcome(convert(c, damaged));
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// ------------------------------------------------------- valid files

file_desc many_sections()
{
    file_desc file;
    for (int i = 0; i < 12; ++i) {
        std::string n = std::to_string(i);
        section_desc s = section("Section" + n, {int_key("i" + n, i * -1000),
                                                 float_key("f", 0.25f * static_cast<float>(i)),
                                                 string_key("s", "value " + n)});
        s.tag = static_cast<uint16_t>(i * 4099);
        file.sections.push_back(s);
        file.body_order.push_back(static_cast<size_t>((i * 5) % 12)); // 5 is coprime to 12
    }
    file.sections[3].keys.clear();
    return file;
}

file_desc arrays()
{
    using namespace std::string_literals;
    file_desc file;
    file.sections.push_back(
        section("Arrays", {int_array("ints", {0, -1, 2147483647, -2147483647 - 1, 65536}),
                           float_bits_array("floats", {0x3FC00000u, 0x7F800000u, 0xFF800000u,
                                                       0xFFC00001u, 0x80000000u, 0x7F7FFFFFu}),
                           string_array("strings", {"", "a", "with\0zero"s, "", "last"}),
                           int_array("none", {}), string_array("no strings", {}),
                           float_array("f", {-0.5f})}));
    return file;
}

file_desc wrapped_and_shared()
{
    file_desc file;
    section_desc before = section("Before", {int_key("Width", 7), string_array("t", {"x", "yz"})});
    before.records_before_body = true;
    section_desc shared;
    shared.shares_body_of = 0;
    section_desc after = section("After", {float_array("v", {1.0f, 2.0f}), int_key("n", 3)});
    after.records_before_body = true;
    file.sections = {before, shared, after, shared};
    file.body_order = {2, 0};
    return file;
}

std::string example_file()
{
    std::ifstream in(std::string(DOVRIN_SOURCE_DIR) + "/examples/example.reg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::pair<std::string, std::string>> valid_files()
{
    return {
        {"worked example", build_reg(worked_example())},
        {"many sections", build_reg(many_sections())},
        {"arrays", build_reg(arrays())},
        {"wrapped and shared", build_reg(wrapped_and_shared())},
        {"examples/example.reg", example_file()},
    };
}

// Shapes nobody thought of: seeded, so a failure names a file that can be
// rebuilt.
std::vector<std::pair<std::string, std::string>> all_valid_files()
{
    std::vector<std::pair<std::string, std::string>> files = valid_files();
    std::mt19937 rng(20261220);
    for (int i = 0; i < 16; ++i) {
        files.emplace_back("random file " + std::to_string(i), build_reg(random_file_desc(&rng)));
    }
    return files;
}

// ------------------------------------- dovrin-pack on damaged templates

const std::string FAILED = "failed: ";

// The converter's fault line for a file it refuses.
std::string fault_line(const conversion& refused)
{
    std::vector<std::string> lines = split_lines(refused.err);
    return lines.empty() ? std::string() : lines.back();
}

// What dovrin-pack must say of `path` as a template that dovrin refused
// with `fault` (its "failed: " line).
std::string template_refusal(const std::string& path, const std::string& fault)
{
    if (fault == "failed: wrong REG signature\n") {
        return "failed: template '" + path + "' is not a REG file (wrong REG signature)\n";
    }
    return "failed: template '" + path + "' is damaged: " + fault.substr(FAILED.size());
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// A text that shares a section line with no template here: whatever it
// says, a template that cannot be read must fail first.
const std::string PACKED_TEXT = "[x]\n";

// pack_reg over an exactly sized copy of the template, and its message.
std::string pack_message(const std::string& template_reg, int* status)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[template_reg.size() + 1]);
    std::memcpy(exact.get(), template_reg.data(), template_reg.size());
    packed_reg packed;
    pack_failure failure;
    *status = pack_reg(exact.get(), template_reg.size(), true, PACKED_TEXT.data(),
                       PACKED_TEXT.size(), &packed, &failure);
    std::string message;
    if (*status != 0) {
        report_pack_failure(message_sink{append_message, &message}, failure, "T.reg");
    }
    return message;
}

// dovrin and pack_reg agree on `file`: a file dovrin refuses is refused as
// a template with its fault; one it converts is no template fault.
void expect_pack_agrees(converter* c, const std::string& file)
{
    conversion converted = convert(c, file);
    int status;
    std::string message = pack_message(file, &status);
    if (converted.status == 0) {
        EXPECT_NE(message.rfind("failed: template '", 0), 0u) << message;
        return;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(message, template_refusal("T.reg", fault_line(converted)));
}

TEST(DamagedTemplate, EveryCutAndFlipIsRefusedWithTheConvertersFault)
{
    converter c;
    for (const auto& [name, file] : all_valid_files()) {
        SCOPED_TRACE(name);
        for (size_t length = 0; length < file.size(); ++length) {
            SCOPED_TRACE("cut at " + std::to_string(length));
            expect_pack_agrees(&c, file.substr(0, length));
        }
        for (size_t at = 0; at < file.size(); ++at) {
            auto original = static_cast<unsigned char>(file[at]);
            for (unsigned char value :
                 {static_cast<unsigned char>(original ^ 0x01u),
                  static_cast<unsigned char>(original ^ 0x80u), static_cast<unsigned char>(0x00),
                  static_cast<unsigned char>(0xFF)}) {
                std::string damaged = file;
                damaged[at] = static_cast<char>(value);
                SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
                expect_pack_agrees(&c, damaged);
            }
        }
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

// Through the program: one line, status 1, no REG bytes on standard output.
// The converter's fault comes from its driver in-process, as dovrin words it.
void expect_program_refuses(converter* c, const scratch_dir& dir, const std::string& file)
{
    std::string t = write_file_in(dir, "t.reg", file);
    std::string ini = write_file_in(dir, "x.ini", PACKED_TEXT);
    conversion converted = convert(c, file);
    ASSERT_EQ(converted.status, 1);
    run_result packed = run_dovrin_pack({t, ini});
    ASSERT_TRUE(packed.exited) << "signal " << packed.signal;
    EXPECT_EQ(packed.exit_status, 1);
    EXPECT_EQ(packed.out, "");
    EXPECT_EQ(packed.err, template_refusal(t, fault_line(converted)));
}

TEST(DamagedTemplate, TheProgramRefusesEachCutOfTheWorkedExample)
{
    std::string full = build_reg(worked_example());
    scratch_dir dir;
    converter c;
    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        expect_program_refuses(&c, dir, full.substr(0, length));
    }
}

TEST(DamageProperty, EveryCutOfAValidFileFailsCleanlyAndKeepsAPrefix)
{
    converter c;
    for (const auto& [name, file] : all_valid_files()) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(file.empty());
        check_every_cut(&c, file);
    }
}

TEST(DamageProperty, EveryFlippedByteConvertsOrFailsCleanly)
{
    converter c;
    for (const auto& [name, file] : all_valid_files()) {
        SCOPED_TRACE(name);
        check_every_flip(&c, file);
    }
}

// A numeric key's values are one read: a cut anywhere inside them leaves no
// line of that key, while a string array keeps the elements read in full.
TEST(DamageProperty, NumericKeysWriteAllTheirLinesOrNone)
{
    file_desc file;
    file.sections.push_back(section("S", {int_array("n", {1, 2, 3, 4, 5})}));
    std::string reg = build_reg(file);
    size_t values_start = reg.size() - 20;
    converter c;
    for (size_t length = values_start; length < reg.size(); ++length) {
        SCOPED_TRACE(length);
        conversion cut = convert(&c, reg.substr(0, length));
        EXPECT_EQ(cut.status, 1);
        EXPECT_EQ(cut.out, "[S]\n");
    }
    file.sections[0].keys[0] = float_array("f", {1.0f, 2.0f, 3.0f});
    reg = build_reg(file);
    EXPECT_EQ(convert(&c, reg.substr(0, reg.size() - 1)).out, "[S]\n");
}

// ------------------------------------ the worked example, real binary

const std::string WORKED_OUT = "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n";

// Where each output line's last byte ends: [Main] after the name (20),
// Width's and Scale's values (50, 62), Tags' first string (75). The last
// line needs the whole file.
size_t lines_complete_at(size_t length)
{
    const size_t ends[] = {20, 50, 62, 75};
    size_t lines = 0;
    for (size_t end : ends) {
        lines += length >= end ? 1u : 0u;
    }
    return lines;
}

std::string first_lines(const std::string& text, size_t count)
{
    std::string out;
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < count && i < lines.size(); ++i) {
        out += lines[i];
    }
    return out;
}

TEST(WorkedExampleCut, EveryLengthThroughTheProgram)
{
    std::string full = build_reg(worked_example());
    ASSERT_EQ(full.size(), 77u);
    scratch_dir dir;
    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        run_result run = run_dovrin_on(write_file_in(dir, "cut.reg", full.substr(0, length)));
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, first_lines(WORKED_OUT, lines_complete_at(length)));
        std::vector<std::string> lines = split_lines(run.err);
        ASSERT_EQ(lines.size(), length >= 6 ? 2u : 1u) << run.err;
        if (length >= 6) {
            EXPECT_EQ(lines[0], "found 1 section(s)\n");
        }
        EXPECT_TRUE(starts_with(lines.back(), "failed: ")) << run.err;
        EXPECT_EQ(run.err.find("success"), std::string::npos);
    }
}

// The message says what was being read and where, without quoting names.
TEST(WorkedExampleCut, FileEndsMessageNamesTheFieldAndTheOffsets)
{
    std::string full = build_reg(worked_example());
    scratch_dir dir;
    run_result in_values = run_dovrin_on(write_file_in(dir, "a.reg", full.substr(0, 48)));
    EXPECT_EQ(in_values.err, "found 1 section(s)\n"
                             "failed: file ends at offset 48 while reading the values of a key "
                             "at offset 46\n");
    run_result in_count = run_dovrin_on(write_file_in(dir, "b.reg", full.substr(0, 5)));
    EXPECT_EQ(in_count.err,
              "failed: file ends at offset 5 while reading the section count at offset 4\n");
}

// ------------------------------------- faults beyond the cut, real binary

struct fault_case {
    std::string name;
    file_desc file;
    std::string out;      // exactly what was read in full before the fault
    std::string mentions; // text the "failed: " line must contain: the offset
};

void PrintTo(const fault_case& c, std::ostream* os)
{
    *os << c.name;
}

file_desc two_sections()
{
    file_desc file;
    file.sections = {section("A", {int_key("a", 1)}), section("B", {int_key("b", 2)})};
    return file;
}

fault_case section_offset(std::string name, uint32_t offset, std::string mentions)
{
    file_desc file = two_sections();
    file.sections[1].offset = offset;
    return {std::move(name), file, "[A]\na=1\n", std::move(mentions)};
}

fault_case key_offset(std::string name, uint32_t offset, std::string mentions)
{
    file_desc file = two_sections();
    file.sections[1].keys.push_back(int_key("c", 3));
    file.sections[1].keys[1].offset = offset;
    return {std::move(name), file, "[A]\na=1\n[B]\nb=2\n", std::move(mentions)};
}

fault_case type_byte(std::string name, uint8_t type)
{
    file_desc file = two_sections();
    key_desc bad = int_key("bad", 9);
    bad.type_byte = type;
    file.sections[1].keys.push_back(bad);
    file.sections[1].keys.push_back(int_key("never", 4));
    return {std::move(name), file, "[A]\na=1\n[B]\nb=2\n",
            "type code " + std::to_string(type & 0x7F)};
}

// Section B's body follows the header, the two directory entries, A's body
// and A's one 8-byte record.
constexpr uint32_t SECOND_BODY = 6 + 12 + 4 + 1 + 6 + 8;

std::vector<fault_case> fault_cases()
{
    file_desc short_values = two_sections();
    short_values.sections[1].keys[0] = int_array("b", {2, 3});
    short_values.sections[1].keys[0].count = 3;
    file_desc short_strings = two_sections();
    short_strings.sections[1].keys[0] = string_array("s", {"x", "y"});
    short_strings.sections[1].keys[0].count = 3;
    return {
        section_offset("SectionOffsetAt2GiB", 0x80000000u, "2147483648"),
        section_offset("SectionOffsetMax", 0xFFFFFFFFu, "4294967295"),
        section_offset("SectionBeyondTheEnd", 100000, "100000"),
        key_offset("KeySumAt2GiB", 0x80000000u - SECOND_BODY, "2147483648"),
        // The last position a seek accepts: the read after it comes up short.
        key_offset("KeySumAtLastSeekablePosition", 0x7FFFFFFFu - SECOND_BODY,
                   "file ends at offset"),
        key_offset("KeyBeyondTheEnd", 5000, std::to_string(5000 + SECOND_BODY)),
        type_byte("TypeCode3", 0x03),
        type_byte("TypeCode127", 0x7F),
        type_byte("ArrayOfTypeCode3", 0x83),
        type_byte("ArrayOfTypeCode127", 0xFF),
        {"NumericCountBeyondTheEnd", short_values, "[A]\na=1\n[B]\n", "values of a key"},
        {"StringCountBeyondTheEnd", short_strings, "[A]\na=1\n[B]\ns=x\ns=y\n", "string"},
    };
}

class Fault : public testing::TestWithParam<fault_case> {};

TEST_P(Fault, OneFailedLineAndTheOutputBeforeItKept)
{
    const fault_case& c = GetParam();
    scratch_dir dir;
    run_result run = run_dovrin_on(write_file_in(dir, "in.reg", build_reg(c.file)));
    ASSERT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, c.out);
    std::vector<std::string> lines = split_lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "found 2 section(s)\n");
    EXPECT_TRUE(starts_with(lines[1], "failed: ")) << run.err;
    EXPECT_NE(lines[1].find(c.mentions), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Fault, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<fault_case>& param) {
                             return param.param.name;
                         });

// The fault table's files as templates, through the program.
TEST(DamagedTemplate, TheProgramRefusesEachFaultOfTheTable)
{
    scratch_dir dir;
    converter c;
    for (const fault_case& fault : fault_cases()) {
        SCOPED_TRACE(fault.name);
        expect_program_refuses(&c, dir, build_reg(fault.file));
    }
}

} // namespace
