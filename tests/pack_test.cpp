// The pack driver in-process: the three properties that define it over
// generated files (identity with the template, text fidelity, failure),
// a table of edits with the file each must give, and a table of malformed
// texts with the exact message each gives.
#include "convert/driver.h"
#include "ini/ini_reader.h"
#include "ini/number_text.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "random_reg.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ helpers

int append_to_string(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

void ignore_message(void*, const char*, size_t) {}

void message_to_string(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// The converter's own text of a REG file, through its own driver.
std::string convert(const std::string& reg)
{
    std::string text;
    std::vector<char> storage(OUT_BUFFER_SIZE);
    out_buffer out =
        out_buffer_over(storage.data(), storage.size(), out_sink{append_to_string, &text});
    conversion_tables tables;
    int status = convert_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(),
                             &tables, &out, message_sink{ignore_message, nullptr});
    EXPECT_EQ(status, 0);
    return text;
}

struct pack_outcome {
    int status = 1;
    std::string reg;
    std::string message;      // the "failed: " line for a failure
    bool is_template = false; // the pack allowed to give the template back did
};

pack_outcome pack(const std::string* template_reg, const std::string& ini)
{
    packed_reg packed;
    pack_failure failure;
    pack_outcome outcome;
    const auto* template_bytes =
        template_reg ? reinterpret_cast<const unsigned char*>(template_reg->data()) : nullptr;
    outcome.status = pack_reg(template_bytes, template_reg ? template_reg->size() : 0,
                              template_reg != nullptr, ini.data(), ini.size(), &packed, &failure);
    if (outcome.status == 0) {
        std::vector<unsigned char> bytes = packed_reg_bytes(packed);
        outcome.reg.assign(bytes.begin(), bytes.end());
    } else {
        report_pack_failure(message_sink{message_to_string, &outcome.message}, failure, "T.reg");
    }
    // Allowed to give the template itself back, and to leave every copy of
    // its bytes as a hole in the body, the pack gives the same file, or
    // fails the same way.
    packed_reg kept;
    kept.may_be_template = true;
    kept.body.shortest_hole = 1;
    pack_failure kept_failure;
    int kept_status =
        pack_reg(template_bytes, template_reg ? template_reg->size() : 0, template_reg != nullptr,
                 ini.data(), ini.size(), &kept, &kept_failure);
    EXPECT_EQ(kept_status, outcome.status);
    if (kept_status == 0 && outcome.status == 0) {
        std::vector<unsigned char> bytes =
            packed_reg_bytes(kept, template_bytes, template_reg ? template_reg->size() : 0);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), outcome.reg);
        outcome.is_template = kept.is_template;
    }
    return outcome;
}

pack_outcome pack_with(const std::string& template_reg, const std::string& ini)
{
    return pack(&template_reg, ini);
}

pack_outcome pack_new(const std::string& ini)
{
    return pack(nullptr, ini);
}

// What a REG file holds, section by section and key by key, read by a walk
// of its own (valid files only).
struct key_content {
    uint16_t tag;
    uint8_t type_byte;
    std::string name;
    uint16_t count;
    std::string values; // the value bytes as stored
    bool operator==(const key_content&) const = default;
};

struct section_content {
    uint16_t tag;
    std::string name;
    std::vector<key_content> keys;
    bool operator==(const section_content&) const = default;
};

file_desc file_of(std::vector<section_desc> sections)
{
    file_desc file;
    file.sections = std::move(sections);
    return file;
}

uint16_t u16_at(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                 static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

uint32_t u32_at(const std::string& bytes, size_t at)
{
    return uint32_t{u16_at(bytes, at)} | uint32_t{u16_at(bytes, at + 2)} << 16;
}

std::vector<section_content> contents(const std::string& reg)
{
    std::vector<section_content> sections;
    uint16_t section_count = u16_at(reg, 4);
    for (size_t s = 0; s < section_count; ++s) {
        section_content section;
        section.tag = u16_at(reg, 6 + 6 * s);
        uint32_t body = u32_at(reg, 8 + 6 * s);
        uint16_t key_count = u16_at(reg, body);
        uint16_t name_length = u16_at(reg, body + 2);
        section.name = reg.substr(body + 4, name_length);
        size_t directory = body + 4 + name_length;
        for (size_t k = 0; k < key_count; ++k) {
            key_content key;
            key.tag = u16_at(reg, directory + 6 * k);
            uint32_t record = body + u32_at(reg, directory + 6 * k + 2);
            key.type_byte = static_cast<uint8_t>(reg.at(record));
            uint16_t key_name_length = u16_at(reg, record + 1);
            key.name = reg.substr(record + 3, key_name_length);
            size_t values = record + 3 + key_name_length;
            key.count = 1;
            if ((key.type_byte & 0x80) != 0) {
                key.count = u16_at(reg, values);
                values += 2;
            }
            size_t end = values;
            if ((key.type_byte & 0x7F) == 2) {
                for (size_t e = 0; e < key.count; ++e) {
                    end += size_t{2} + u16_at(reg, end);
                }
            } else {
                end += 4 * size_t{key.count};
            }
            key.values = reg.substr(values, end - values);
            section.keys.push_back(key);
        }
        sections.push_back(section);
    }
    return sections;
}

// A description laid out as the writer lays files out: bodies in directory
// order, each followed by its records; no shared bodies.
bool is_canonical(const file_desc& file)
{
    for (size_t i = 0; i < file.sections.size(); ++i) {
        const section_desc& section = file.sections[i];
        if (section.shares_body_of || section.records_before_body) {
            return false;
        }
        if (!file.body_order.empty() && file.body_order[i] != i) {
            return false;
        }
    }
    return true;
}

std::string lf_text(std::string text)
{
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        lf += text[i];
    }
    return lf;
}

std::string crlf_text(const std::string& text)
{
    std::string crlf;
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}

// Lines, each keeping its '\n'.
std::vector<std::string> split_lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// The text without the lines the reader skips: blank ones, and those
// starting with ';' or '#' that hold no '='.
std::string without_skipped_lines(const std::string& text)
{
    std::string kept;
    for (const std::string& line : split_lines_of(text)) {
        bool comment = (line[0] == ';' || line[0] == '#') && line.find('=') == std::string::npos;
        if (line != "\n" && !comment) {
            kept += line;
        }
    }
    return kept;
}

uint32_t below(std::mt19937* rng, uint32_t bound)
{
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*rng);
}

constexpr uint32_t PROPERTY_FILES = 3000;

// Names drawn from a small pool, so that sections and keys share names
// often, beside each other and apart, and hold the bytes the text reader
// cares about: '=', ']', '[', a newline, a zero byte, CR.
void pool_names(file_desc* file, std::mt19937* rng)
{
    static const std::vector<std::string> pool = {
        "", "a", "a=b", "[x]", "n\nm", std::string("a\0b", 3), "=", "]", "a\r", "[", "b",
    };
    auto pick = [&](std::string* name) {
        if (below(rng, 3) != 0) {
            *name = pool[below(rng, static_cast<uint32_t>(pool.size()))];
        }
    };
    for (section_desc& section : file->sections) {
        pick(&section.name);
        for (key_desc& key : section.keys) {
            pick(&key.name);
            for (std::string& text : key.strings) {
                if (below(rng, 4) == 0) {
                    text = pool[below(rng, static_cast<uint32_t>(pool.size()))];
                }
            }
        }
    }
}

// ------------------------------------------------ property 1: identity

// For every valid file T, packing T with its own text gives a file that
// holds, key by key, what T holds and converts to the same text; a T in
// the canonical layout comes back byte for byte, and so does every output.
TEST(PackIdentity, EveryGeneratedFileComesBackWithItsOwnText)
{
    std::mt19937 rng(20261221);
    uint32_t canonical = 0;
    for (uint32_t i = 0; i < PROPERTY_FILES; ++i) {
        file_desc desc = random_file_desc(&rng);
        if (i % 2 == 0) {
            pool_names(&desc, &rng);
        }
        if (i % 3 == 0) {
            // The canonical layout, so that the byte-for-byte rule is met often.
            for (section_desc& section : desc.sections) {
                section.shares_body_of.reset();
                section.records_before_body = false;
            }
            desc.body_order.clear();
        }
        std::string reg = build_reg(desc);
        std::string text = convert(reg);
        SCOPED_TRACE("file " + std::to_string(i));
        pack_outcome packed = pack_with(reg, text);
        ASSERT_EQ(packed.status, 0) << packed.message << text;
        EXPECT_EQ(contents(packed.reg), contents(reg));
        EXPECT_EQ(convert(packed.reg), text);
        if (is_canonical(desc)) {
            ++canonical;
            EXPECT_EQ(packed.reg, reg);
        }
        // The template itself is given back for every file in the canonical
        // layout (one with no section is built as usual), and only where the
        // file built would be the template byte for byte.
        bool kept = is_canonical(desc) && !desc.sections.empty();
        EXPECT_TRUE(packed.is_template || !kept);
        EXPECT_TRUE(!packed.is_template || packed.reg == reg);
        EXPECT_EQ(pack_with(packed.reg, text).reg, packed.reg);
        // The same text in CR LF.
        pack_outcome from_crlf = pack_with(reg, crlf_text(text));
        ASSERT_EQ(from_crlf.status, 0) << from_crlf.message;
        EXPECT_EQ(from_crlf.reg, packed.reg);
        EXPECT_EQ(from_crlf.is_template, packed.is_template);
    }
    EXPECT_GT(canonical, PROPERTY_FILES / 4);
}

// Shapes the generator reaches only by chance, each in one file.
TEST(PackIdentity, ChosenShapesComeBackByteForByte)
{
    const std::vector<file_desc> files = {
        file_of({section("", {int_key("", 5), string_key("", "abc"), int_array("", {}),
                              int_key("", 5), string_array("", {"x", ""})})}),
        // A run of single values whose last line is also the next array's first.
        file_of({section("S", {int_key("a", 1), int_key("a", 2), int_array("a", {2, 3})})}),
        file_of({section("A", {int_key("X", 1), int_key("X", 2), int_array("Y", {}),
                               int_key("X", 3), float_bits_array("X", {0x7FC00001u})})}),
        file_of(
            {section("a]b\nc", {string_key("k=v", "line\n[x]\nz=1"),
                                string_key("n\nm", std::string("cut\0here", 8)),
                                float_bits_key("f", 0x80000000u), float_bits_key("g", 0xFFC12345u),
                                float_bits_key("h", float_bits(0.0078125f))}),
             section(std::string("z\0tail", 6), {}), section("A", {})}),
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        std::string reg = build_reg(files[i]);
        pack_outcome packed = pack_with(reg, convert(reg));
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_EQ(packed.reg, reg);
    }
}

// A template off the writer's layout, however slightly, is never given back
// as it is for its unchanged text: the file is built, as the writer lays it.
TEST(PackIdentity, OnlyTheWritersLayoutIsGivenBackAsItIs)
{
    file_desc tail = file_of({section("A", {int_key("x", 1), string_key("s", "v")})});
    tail.tail = std::string("\0tail", 5);
    // Records in the other order than their directory entries: "[A]" and
    // two 8-byte int records after a 17-byte body.
    file_desc swapped = file_of({section("A", {int_key("x", 1), int_key("y", 2)})});
    swapped.sections[0].keys[0].offset = 25;
    swapped.sections[0].keys[1].offset = 17;
    for (const file_desc& file : {tail, swapped}) {
        std::string reg = build_reg(file);
        std::string text = convert(reg);
        pack_outcome packed = pack_with(reg, text);
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_FALSE(packed.is_template) << text;
        EXPECT_NE(packed.reg, reg);
        EXPECT_EQ(convert(packed.reg), text);
    }
}

void record_progress(void* context, size_t position)
{
    static_cast<std::vector<size_t>*>(context)->push_back(position);
}

// The progress reports go forward through the text in each of a few passes,
// and change nothing.
TEST(PackIdentity, ProgressReportsGoForwardAndChangeNothing)
{
    std::string text;
    for (int s = 0; s < 2000; ++s) {
        text += "[s]\nk=" + std::to_string(s) + "\nv=1.500000\nw=" + std::string(1000, 'x') + "\n";
    }
    packed_reg packed;
    std::vector<size_t> positions;
    packed.progress = pack_progress{record_progress, &positions};
    pack_failure failure;
    ASSERT_EQ(pack_reg(nullptr, 0, false, text.data(), text.size(), &packed, &failure), 0);
    std::vector<unsigned char> bytes = packed_reg_bytes(packed);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pack_new(text).reg);
    ASSERT_GE(positions.size(), 1u);
    size_t passes = 1;
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_LE(positions[i], text.size());
        passes += i != 0 && positions[i] <= positions[i - 1] ? 1u : 0u;
    }
    // The line ends, the section lines and stretches, the blocks, the file.
    EXPECT_LE(passes, 4u);
}

// Over a template whose sections lie in order, the template's reports
// likewise lie within it, a pass at a time, and change nothing.
TEST(PackIdentity, TemplateProgressReportsChangeNothing)
{
    std::string text;
    for (int s = 0; s < 2000; ++s) {
        text += "[s]\nk=" + std::to_string(s) + "\nw=" + std::string(1000, 'x') + "\n";
    }
    std::string reg = pack_new(text).reg;
    std::string edited = text;
    edited.replace(edited.find("k=1000\n"), 7, "k=-1\n");
    packed_reg packed;
    std::vector<size_t> positions;
    packed.progress.template_read_up_to = record_progress;
    packed.progress.template_context = &positions;
    pack_failure failure;
    ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                       edited.data(), edited.size(), &packed, &failure),
              0);
    std::vector<unsigned char> bytes = packed_reg_bytes(packed);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pack_with(reg, edited).reg);
    ASSERT_GE(positions.size(), 2u);
    size_t passes = 1;
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_LE(positions[i], reg.size());
        passes += i != 0 && positions[i] <= positions[i - 1] ? 1u : 0u;
    }
    EXPECT_LE(passes, 5u);
}

// ---------------------------------------------- property 2: fidelity

// Lines made of the bytes that matter to the reader.
std::string random_line_soup(std::mt19937* rng)
{
    static const char alphabet[] = {'[', ']', '=', '\n', '\r', 'a', 'b', '0', '1',
                                    '7', '-', '.', ' ',  '\0', 'n', 'i', 'f'};
    std::string text(below(rng, 60), ' ');
    for (char& c : text) {
        c = alphabet[below(rng, sizeof alphabet)];
    }
    return text;
}

// A text near the converter's: a generated file's text, then a few lines
// dropped, repeated, or cut; sometimes random bytes instead.
std::string random_text(std::mt19937* rng)
{
    if (below(rng, 4) == 0) {
        return "[s]\n" + random_line_soup(rng);
    }
    std::string text = expected_ini(random_file_desc(rng));
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    std::string result;
    for (const std::string& line : lines) {
        uint32_t roll = below(rng, 20);
        if (roll == 0) {
            continue;
        }
        result += line;
        if (roll == 1) {
            result += line;
        }
    }
    if (below(rng, 5) == 0 && !result.empty()) {
        result.pop_back(); // no line end on the last line
    }
    return result;
}

// dovrin of what --new makes of an accepted text is the text, with the line
// end of this platform's converter and one after the last line.
TEST(PackFidelity, EveryAcceptedTextComesBackWithoutATemplate)
{
    std::mt19937 rng(7);
    uint32_t accepted = 0;
    uint32_t rejected = 0;
    for (uint32_t i = 0; i < PROPERTY_FILES * 2; ++i) {
        std::string text = random_text(&rng);
        if (below(&rng, 4) == 0) {
            text = crlf_text(text);
        }
        SCOPED_TRACE("text " + std::to_string(i));
        pack_outcome packed = pack_new(text);
        if (packed.status != 0) {
            ++rejected;
            EXPECT_EQ(packed.message.rfind("failed: line ", 0), 0u) << packed.message;
            continue;
        }
        ++accepted;
        ini_text read = ini_text_over(text.data(), text.size());
        std::string expected = read.crlf ? lf_text(text) : text;
        if (!expected.empty() && expected.back() != '\n') {
            expected += '\n';
        }
        ASSERT_EQ(convert(packed.reg), without_skipped_lines(expected));
    }
    EXPECT_GT(accepted, PROPERTY_FILES / 2);
    EXPECT_GT(rejected, PROPERTY_FILES / 10);
}

// An edited line: a new value of the type the line's key holds, as the
// converter writes it.
std::string random_value(std::mt19937* rng, uint8_t type)
{
    char number[NUMBER_TEXT_ROOM];
    if (type == 0) {
        return std::string(number, write_int32_text(number, static_cast<int32_t>((*rng)())));
    }
    if (type == 1) {
        return std::string(number, write_float32_text(number, static_cast<uint32_t>((*rng)())));
    }
    return std::string(below(rng, 6), static_cast<char>('a' + below(rng, 26)));
}

// The same, for a value line whose value is re-parsed for a float key: the
// edited text comes back except where a float key re-parsed it.
bool same_or_reparsed_float(const std::string& expected, const std::string& got)
{
    // The name may hold '=': any '=' may be where the value starts.
    for (size_t equals = expected.find('='); equals != std::string::npos;
         equals = expected.find('=', equals + 1)) {
        std::string value = expected.substr(equals + 1, expected.size() - equals - 2);
        uint32_t bits;
        if (parse_float32_text(value.data(), value.size(), &bits) != number_parse::OK) {
            continue;
        }
        char number[NUMBER_TEXT_ROOM];
        std::string text(number, write_float32_text(number, bits));
        if (got == expected.substr(0, equals + 1) + text + "\n") {
            return true;
        }
    }
    return false;
}

// With a template: each key's lines edited (values changed, lines dropped
// or added); dovrin of the result is the edited text.
TEST(PackFidelity, EditedTextsComeBackWithTheTemplate)
{
    std::mt19937 rng(99);
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < PROPERTY_FILES; ++i) {
        file_desc desc = random_file_desc(&rng);
        if (i % 2 == 0) {
            pool_names(&desc, &rng);
        }
        std::string reg = build_reg(desc);
        // Edit the description's text key by key, so each line's type is known.
        std::string edited;
        for (size_t s = 0; s < desc.sections.size(); ++s) {
            const section_desc& body = desc.sections[desc.sections[s].shares_body_of.value_or(s)];
            std::string name = body.name.substr(0, body.name.find('\0'));
            edited += "[" + name + "]\n";
            for (const key_desc& key : body.keys) {
                std::string key_name = key.name.substr(0, key.name.find('\0'));
                auto type = static_cast<uint8_t>(key.type_byte & 0x7F);
                file_desc one = file_of({section("", {key})});
                std::string lines = expected_ini(one).substr(3);
                // A multi-line name or string is one unit of several lines:
                // once one is edited all are read as ordinary lines, and a
                // blank one is skipped. The table of edits covers those.
                size_t elements = type == 2 ? key.strings.size() : key.numbers.size();
                bool multi_line =
                    static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) != elements;
                if (multi_line) {
                    edited += lines;
                    continue;
                }
                size_t at = 0;
                while (at < lines.size()) {
                    size_t end = lines.find('\n', at);
                    std::string line = lines.substr(at, end + 1 - at);
                    at = end + 1;
                    uint32_t roll = below(&rng, 10);
                    if (roll == 0) {
                        continue;
                    }
                    if (roll == 1) {
                        line = key_name + "=" + random_value(&rng, type) + "\n";
                    }
                    edited += line;
                    if (roll == 2) {
                        edited += key_name + "=" + random_value(&rng, type) + "\n";
                    }
                }
            }
        }
        SCOPED_TRACE("file " + std::to_string(i));
        pack_outcome packed = pack_with(reg, edited);
        if (packed.status != 0) {
            continue; // a line that went to a key of another type
        }
        ++accepted;
        std::string back = convert(packed.reg);
        std::vector<std::string> want = split_lines_of(edited);
        std::vector<std::string> got = split_lines_of(back);
        ASSERT_EQ(got.size(), want.size()) << edited << "----\n" << back;
        for (size_t l = 0; l < want.size(); ++l) {
            ASSERT_TRUE(want[l] == got[l] || same_or_reparsed_float(want[l], got[l]))
                << "line " << l + 1 << ": " << want[l] << " became " << got[l];
        }
    }
    EXPECT_GT(accepted, PROPERTY_FILES * 3 / 4);
}

// ------------------------------------------------- property 3: failure

// Every malformed line and every value over a limit fails with one line
// naming the line number; no bytes come out.
TEST(PackFailure, MalformedTextsGiveTheirMessage)
{
    struct malformed_case {
        std::string ini;
        bool with_template;
        std::string message;
    };
    const std::string template_reg = build_reg(file_of({section(
        "Main", {int_key("Width", 640), float_key("Scale", 1.5f), string_key("Name", "ab")})}));
    const std::string big_name(65536, 'n');
    const std::string big_value(65536, 'v');
    const std::vector<malformed_case> cases = {
        {"Width=1\n", false, "failed: line 1: a value line before the first section line\n"},
        {"[Main]\nWidth\n", false,
         "failed: line 2: neither a section line nor a name=value line\n"},
        {"[Main]\n \n", false, "failed: line 2: neither a section line nor a name=value line\n"},
        {"[Main]\n;x\n[", false, "failed: line 3: a section line without its closing ']'\n"},
        {"[Main]\n[Other\n", false, "failed: line 2: a section line without its closing ']'\n"},
        {"[Main]\n[Other] x\n", false,
         "failed: line 2: text after the closing ']' of a section line\n"},
        {"[Main]\nk=a" + std::string(1, '\0') + "b\n", false,
         "failed: line 2: a zero byte in a name or value\n"},
        {"[Main]\nk" + std::string(1, '\0') + "=1\n", false,
         "failed: line 2: a zero byte in a name or value\n"},
        {"[M" + std::string(1, '\0') + "]\n", false,
         "failed: line 1: a zero byte in a name or value\n"},
        {"[Main]\nWidth=abc\n", true,
         "failed: line 2: not an int32 in decimal, as this integer key needs\n"},
        {"[Main]\nWidth=07\n", true,
         "failed: line 2: not an int32 in decimal, as this integer key needs\n"},
        {"[Main]\nWidth=+7\n", true,
         "failed: line 2: not an int32 in decimal, as this integer key needs\n"},
        {"[Main]\nWidth=640\nWidth=-0\n", true,
         "failed: line 3: not an int32 in decimal, as this integer key needs\n"},
        {"[Main]\nWidth=2147483648\n", true,
         "failed: line 2: integer out of the int32 range -2147483648 to 2147483647\n"},
        {"[Main]\nWidth=-2147483649\n", true,
         "failed: line 2: integer out of the int32 range -2147483648 to 2147483647\n"},
        {"[Main]\nScale=1,5\n", true,
         "failed: line 2: not a decimal number, as this float32 key needs\n"},
        {"[Main]\nScale=\n", true,
         "failed: line 2: not a decimal number, as this float32 key needs\n"},
        {"[Main]\nScale=1e39\n", true, "failed: line 2: number too large for a float32\n"},
        {"[Main]\r\nWidth=x\r\n", true,
         "failed: line 2: not an int32 in decimal, as this integer key needs\n"},
        {"[Main]\n" + big_name + "=1\n", false, "failed: line 2: a name longer than 65535 bytes\n"},
        {"[" + big_name + "]\n", false, "failed: line 1: a name longer than 65535 bytes\n"},
        {"[Main]\nName=" + big_value + "\n", true,
         "failed: line 2: a string longer than 65535 bytes\n"},
        {"[Main]\nk=" + big_value + "\n", false,
         "failed: line 2: a string longer than 65535 bytes\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const malformed_case& c = cases[i];
        pack_outcome packed = c.with_template ? pack_with(template_reg, c.ini) : pack_new(c.ini);
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(packed.message, c.message);
    }
}

std::string repeated(const std::string& line, size_t times)
{
    std::string text;
    text.reserve(line.size() * times);
    for (size_t i = 0; i < times; ++i) {
        text += line;
    }
    return text;
}

// The 16-bit counts: 65,535 of each is a file, one more an error at the
// line that would make it wrap.
TEST(PackFailure, CountsStopAtTheirFieldWidth)
{
    struct limit_case {
        std::string head;
        std::string line;
        std::string message;
    };
    const std::vector<limit_case> cases = {
        {"", "[s]\n", "failed: line 65536: more than 65535 sections\n"},
        {"[s]\n", "=1\n", "failed: line 65537: more than 65535 values for one key\n"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.message);
        pack_outcome at_limit = pack_new(c.head + repeated(c.line, 65535));
        ASSERT_EQ(at_limit.status, 0) << at_limit.message;
        EXPECT_EQ(contents(at_limit.reg).size(), c.head.empty() ? 65535u : 1u);
        pack_outcome over = pack_new(c.head + repeated(c.line, 65536));
        EXPECT_EQ(over.status, 1);
        EXPECT_EQ(over.message, c.message);
    }
    // Keys: alternate two names so that each line starts a key.
    std::string keys = "[s]\n";
    for (size_t i = 0; i < 65536; ++i) {
        keys += i % 2 == 0 ? "a=1\n" : "b=1\n";
    }
    pack_outcome over = pack_new(keys);
    EXPECT_EQ(over.message, "failed: line 65537: more than 65535 keys in one section\n");
    keys.resize(keys.size() - 4);
    pack_outcome at_limit = pack_new(keys);
    ASSERT_EQ(at_limit.status, 0);
    EXPECT_EQ(contents(at_limit.reg)[0].keys.size(), 65535u);
}

// Whatever bytes the text holds: status 1 with one "failed: line " line,
// or a file the converter reads.
TEST(PackFailure, AnyBytesGiveAFileOrOneFailedLine)
{
    std::mt19937 rng(3);
    const std::string template_reg = build_reg(random_file_desc(&rng));
    for (uint32_t i = 0; i < PROPERTY_FILES; ++i) {
        std::string text = random_line_soup(&rng);
        if (below(&rng, 2) == 0) {
            text = convert(template_reg) + text;
        }
        SCOPED_TRACE("text " + std::to_string(i));
        pack_outcome packed = below(&rng, 2) ? pack_with(template_reg, text) : pack_new(text);
        if (packed.status == 0) {
            convert(packed.reg);
            continue;
        }
        const std::string unshared = "failed: the text shares no section line with the "
                                     "template (use --new to write a file from the text alone)\n";
        if (packed.message != unshared) {
            EXPECT_EQ(packed.message.rfind("failed: line ", 0), 0u) << packed.message;
        }
        EXPECT_EQ(packed.message.find('\n'), packed.message.size() - 1);
    }
}

TEST(PackFailure, ADamagedTemplateIsNamedInTheMessage)
{
    std::string reg = build_reg(worked_example());
    struct template_case {
        std::string reg;
        std::string message;
    };
    std::string unknown_type = reg;
    unknown_type[38] = 5;
    const std::vector<template_case> cases = {
        {"", "failed: template 'T.reg' is not a REG file (wrong REG signature)\n"},
        {"REGF" + reg.substr(4),
         "failed: template 'T.reg' is not a REG file (wrong REG signature)\n"},
        {reg.substr(0, 60),
         "failed: template 'T.reg' is damaged: file ends at offset 60 while reading the values "
         "of a key at offset 58\n"},
        {unknown_type, "failed: template 'T.reg' is damaged: unknown type code 5 in the key "
                       "record at offset 38\n"},
    };
    for (const template_case& c : cases) {
        pack_outcome packed = pack_with(c.reg, "[Main]\n");
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(packed.message, c.message);
    }
}

// ------------------------------------------------------------ edits

// A template, an edited text, and the file the edit must give (in the
// canonical layout the builder also writes).
struct edit_case {
    const char* what;
    file_desc before;
    std::string ini;
    file_desc after;
};

key_desc as_array(key_desc key)
{
    key.type_byte = static_cast<uint8_t>(key.type_byte | BUILDER_ARRAY_FLAG);
    return key;
}

TEST(PackEdits, EachEditGivesItsFile)
{
    const file_desc main = file_of({tagged(
        section("Main", {tagged(int_key("Width", 640), 1), tagged(float_key("Scale", 1.5f), 2),
                         tagged(string_array("Tags", {"ab", ""}), 3)}),
        9)});
    auto main_with = [&](std::vector<key_desc> keys) {
        return file_of({tagged(section("Main", std::move(keys)), 9)});
    };
    const key_desc width = tagged(int_key("Width", 640), 1);
    const key_desc scale = tagged(float_key("Scale", 1.5f), 2);
    const key_desc tags = tagged(string_array("Tags", {"ab", ""}), 3);
    const std::vector<edit_case> cases = {
        {"an int changed", main, "[Main]\nWidth=800\nScale=1.500000\nTags=ab\nTags=\n",
         main_with({tagged(int_key("Width", 800), 1), scale, tags})},
        {"a float changed, correctly rounded", main,
         "[Main]\nWidth=640\nScale=0.1\nTags=ab\nTags=\n",
         main_with({width, tagged(float_key("Scale", 0.1f), 2), tags})},
        {"float text in exponent form and inf", main,
         "[Main]\nWidth=640\nScale=-2.5e3\nScale=inf\nTags=ab\nTags=\n",
         main_with({width, tagged(as_array(float_array("Scale", {-2500.0f, INFINITY})), 2),
                    tags})},
        {"a string element grown and one shrunk away", main,
         "[Main]\nWidth=640\nScale=1.500000\nTags=x=y\nTags=c\nTags=d\n",
         main_with({width, scale, tagged(string_array("Tags", {"x=y", "c", "d"}), 3)})},
        {"an array emptied stays an empty array", main, "[Main]\nWidth=640\nScale=1.500000\n",
         main_with({width, scale, tagged(string_array("Tags", {}), 3)})},
        {"a single value removed", main, "[Main]\nScale=1.500000\nTags=ab\nTags=\n",
         main_with({scale, tags})},
        {"a single value grown into an array, its tag kept", main,
         "[Main]\nWidth=640\nWidth=480\nScale=1.500000\nTags=ab\nTags=\n",
         main_with({tagged(int_array("Width", {640, 480}), 1), scale, tags})},
        {"new keys typed from their text", main,
         "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\nN=7\nF=1.500000\nS=07\n"
         "M=7\nM=1.500000\nE=\n",
         main_with({width, scale, tags, int_key("N", 7), float_key("F", 1.5f),
                    string_key("S", "07"), string_array("M", {"7", "1.500000"}),
                    string_key("E", "")})},
        {"a moved line is a deletion plus an insertion: new keys, typed from the text", main,
         "[Main]\nTags=ab\nTags=\nScale=2.000000\nWidth=640\n",
         main_with({tags, float_key("Scale", 2.0f), int_key("Width", 640)})},
        {"a new section beside the template's", main,
         "[Other]\nk=1\n[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n",
         file_of({section("Other", {int_key("k", 1)}),
                  tagged(section("Main", {width, scale, tags}), 9)})},
        {"sections matched by name in order of appearance",
         file_of({tagged(section("A", {int_key("x", 1)}), 1),
                    tagged(section("B", {string_key("x", "s")}), 2),
                    tagged(section("A", {float_key("x", 2.0f)}), 3)}),
         "[B]\nx=t\n[A]\nx=5\n[A]\nx=0.5\n",
         file_of({tagged(section("B", {string_key("x", "t")}), 2),
                    tagged(section("A", {int_key("x", 5)}), 1),
                    tagged(section("A", {float_key("x", 0.5f)}), 3)})},
        {"a run of single values keeps its shape",
         main_with({int_key("X", 1), string_key("X", "a")}), "[Main]\nX=2\nX=b\n",
         main_with({int_key("X", 2), string_key("X", "b")})},
        {"adjacent keys of one name keep their slots; a line after them joins the one above",
         main_with({tagged(int_key("X", 1), 4), tagged(int_key("X", 2), 5)}),
         "[Main]\nX=1\nX=2\nX=3\n",
         main_with({tagged(int_key("X", 1), 4), tagged(int_array("X", {2, 3}), 5)})},
        {"a float whose text is unchanged keeps its bits; an edited neighbour does not",
         main_with({float_bits_array("F", {float_bits(0.0078125f), 0x7FC00001u, 0u})}),
         "[Main]\nF=0.007812\nF=nan\nF=0.007812\n",
         main_with({float_bits_array("F", {float_bits(0.0078125f), 0x7FC00001u,
                                            float_bits(0.007812f)})})},
        {"a string cut at a zero byte kept while unchanged",
         main_with({string_array("S", {std::string("a\0b", 3), std::string("c\0d", 3)})}),
         "[Main]\nS=a\nS=e\n", main_with({string_array("S", {std::string("a\0b", 3), "e"})})},
        {"a name holding '=', edited", main_with({string_key("a=b", "1"), string_key("n", "2")}),
         "[Main]\na=b=3\nn=4\n", main_with({string_key("a=b", "3"), string_key("n", "4")})},
        {"an empty array the text passes over stays in its place",
         main_with({int_key("a", 1), int_array("e", {}), int_key("b", 2)}),
         "[Main]\na=1\nb=3\n", main_with({int_key("a", 1), int_array("e", {}), int_key("b", 3)})},
        {"lines added for an empty array", main_with({int_array("e", {}), int_key("b", 2)}),
         "[Main]\ne=5\nb=2\n", main_with({int_array("e", {5}), int_key("b", 2)})},
        {"CR LF text", main, "[Main]\r\nWidth=1\r\nScale=1.500000\r\nTags=ab\r\nTags=\r\n",
         main_with({tagged(int_key("Width", 1), 1), scale, tags})},
        {"the last line without its line end", main, "[Main]\nWidth=640\nScale=1.500000\nTags=z",
         main_with({width, scale, tagged(string_array("Tags", {"z"}), 3)})},
        {"edits at the head and the tail of each section keep every byte between them",
         file_of({section("A", {int_key("h", 1),
                                float_bits_array("F", {0x7FC00001u, float_bits(0.0078125f), 1u}),
                                string_array("S", {std::string("x\0y", 3), "z"}),
                                int_key("t", 2)}),
                  section("B", {string_array("S", {std::string("p\0q", 3), std::string("r\0x", 3), std::string("s\0", 2),
                                                   "v"})}),
                  section("C", {int_key("h", 3), string_array("S", {"m", "n"}), int_key("t", 4)})}),
         "[A]\nh=10\nF=nan\nF=0.007812\nF=0.000000\nS=x\nS=z\nt=20\n"
         "[B]\nS=p2\nS=r\nS=s\nS=w\n[C]\nh=30\nS=m\nS=n\nt=40\n",
         file_of({section("A", {int_key("h", 10),
                                float_bits_array("F", {0x7FC00001u, float_bits(0.0078125f), 1u}),
                                string_array("S", {std::string("x\0y", 3), "z"}),
                                int_key("t", 20)}),
                  section("B", {string_array("S", {"p2", std::string("r\0x", 3), std::string("s\0", 2), "w"})}),
                  section("C", {int_key("h", 30), string_array("S", {"m", "n"}), int_key("t", 40)})})},
        {"a directory entry sharing a body is written as a body of its own",
         [] {
             file_desc shared = file_of({section("A", {int_key("k", 1)}), section("B", {})});
             shared.sections[1].shares_body_of = 0;
             return shared;
         }(),
         "[A]\nk=1\n[A]\nk=2\n",
         file_of({section("A", {int_key("k", 1)}), section("A", {int_key("k", 2)})})},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        pack_outcome packed = pack_with(build_reg(c.before), c.ini);
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_EQ(contents(packed.reg), contents(build_reg(c.after)));
        EXPECT_EQ(packed.reg, build_reg(c.after));
    }
}

} // namespace
