// dovrin_walk against the converter: for golden, generated and damaged files,
// the text rebuilt from the walk's items alone, each element read from the
// file at the offset the walk gives, is exactly the converter's text, every
// section and element on the line where the converter wrote it; the walk's
// message is the converter's failed line, and its fault item lies at the
// offset that message names, in the field that message names.
#include "convert/driver.h"
#include "golden_cases.h"
#include "include/dovrin.h"
#include "ini/number_text.h"
#include "random_reg.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds a REG file both to convert_reg and to dovrin_walk and requires that the two agree on
// status, text and failure message. convert collects the converter's output and messages in
// strings. take_item, the walk's callback, rebuilds the same text in a rebuilt struct and records
// each misplaced item as a problem instead of stopping. expect_walk_matches_converter runs both
// sides over the same bytes, compares them and passes a failing run's last item to
// expect_fault_matches. The tests mostly supply files to that helper: golden, cut, altered and
// hand-made ones; the last two pin the items of one known file and the early stop.
struct conversion {
    int status = 1;
    std::string out;
    std::string err;
};

int append_out(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

// Appends because one run's messages are later searched as a whole: a "found " line at the start
// and the last "failed: " line.
void append_err(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

conversion convert(const unsigned char* data, size_t size)
{
    // Reused from one conversion to the next, as the program sizes it.
    static std::vector<char> storage(OUT_BUFFER_SIZE);
    // Static like the storage, so convert is not reentrant and must not be called from two threads
    // at once. The result itself is a fresh local on each call, so no text carries over from the
    // previous file.
    static conversion_tables tables;
    conversion result;
    out_buffer out =
        out_buffer_over(storage.data(), storage.size(), out_sink{append_out, &result.out});
    result.status = convert_reg(data, size, &tables, &out, message_sink{append_err, &result.err});
    return result;
}

// The bytes up to the first zero byte, or all of them when there is none: the bytes a, b, 0, c
// give "ab". Names and string values both pass through here before they are compared with the
// converter's text.
std::string visible(const unsigned char* bytes, size_t length)
{
    const void* zero = std::memchr(bytes, 0, length);
    return std::string(reinterpret_cast<const char*>(bytes),
                       zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes)
                            : length);
}

size_t line_count(const std::string& text)
{
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1u : 0u;
    }
    return lines;
}

// Rebuilds the converter's text from the items, checking each item's place
// in the file as it goes.
struct rebuilt {
    const unsigned char* data = nullptr;
    size_t size = 0;
    std::string text;
    size_t text_lines = 0; // the newlines in text
    // text_lines is right only for the first lines_upto bytes of text. expect_line moves both
    // forward together, so each call scans only what was added since the last one.
    size_t lines_upto = 0; // of text, counted so far
    std::string key_name;
    std::vector<dovrin_walk_item> items;
    std::vector<std::string> problems;
};

void note(rebuilt* r, const dovrin_walk_item& item, const std::string& what)
{
    r->problems.push_back("item of kind " + std::to_string(item.kind) + " at offset " +
                          std::to_string(item.offset) + ": " + what);
}

void expect_line(rebuilt* r, const dovrin_walk_item& item)
{
    r->text_lines += line_count(r->text.substr(r->lines_upto));
    r->lines_upto = r->text.size();
    if (item.line != r->text_lines + 1) {
        note(r, item,
             "on line " + std::to_string(item.line) + ", the text is at line " +
                 std::to_string(r->text_lines + 1));
    }
}

// Returns 0 even after noting a problem, so the walk goes on and the caller sees every item. It
// relies on order: a key's name must come before its elements, and a string's element item before
// its bytes.
int take_item(void* context, const dovrin_walk_item* item)
{
    auto* r = static_cast<rebuilt*>(context);
    r->items.push_back(*item);
    if (item->item_size != sizeof(dovrin_walk_item)) {
        note(r, *item, "item_size");
    }
    // A fault item is kept in items for the caller but adds no text, and its bytes are not looked
    // at.
    if (item->fault) {
        return 0;
    }
    // The offset is tested first, so the subtraction after it cannot wrap, and offset plus size is
    // never formed, so it cannot overflow. An empty string at the very end passes: in a 77-byte
    // file, offset 77 with size 0 compares 0 with 0.
    if (item->offset > r->size || item->size > r->size - item->offset ||
        item->bytes != r->data + item->offset) {
        note(r, *item, "bytes outside the file or not at the offset");
        return 0;
    }
    const unsigned char* bytes = item->bytes;
    char number[NUMBER_TEXT_ROOM];
    switch (item->kind) {
    case DOVRIN_WALK_SECTION:
        expect_line(r, *item);
        // A section item covers its key count and name length, two bytes each, and then the name.
        // Skipping four bytes leaves the name: an item of size 8 holds a name of 4.
        r->text += "[" + visible(bytes + 4, item->size - 4) + "]\n";
        break;
    case DOVRIN_WALK_KEY_NAME:
        // Kept until the next key name, since every element of an array is written as its own
        // "name=value" line.
        r->key_name = visible(bytes, item->size);
        break;
    case DOVRIN_WALK_ELEMENT:
        expect_line(r, *item);
        if (item->type == TYPE_STRING) {
            break; // its text follows with its bytes
        }
        // Checked before the load below, which takes a 32-bit value from these bytes.
        if (item->size != 4) {
            note(r, *item, "a numeric element not 4 bytes");
            break;
        }
        // The writers' return value is used as the text's length, so number needs no terminating
        // zero. A float is passed as its raw bits, not converted to a float here.
        r->text +=
            r->key_name + "=" +
            std::string(number,
                        item->type == TYPE_INT32
                            ? write_int32_text(number, static_cast<int32_t>(reg_load_u32(bytes)))
                            : write_float32_text(number, reg_load_u32(bytes))) +
            "\n";
        break;
    case DOVRIN_WALK_STRING_BYTES:
        r->text += r->key_name + "=" + visible(bytes, item->size) + "\n";
        break;
    default:
        break;
    }
    return 0;
}

// The converter's words for the field of each fault kind.
const std::map<int, std::string>& item_words()
{
    static const std::map<int, std::string> words = {
        {DOVRIN_WALK_SECTION_COUNT, "the section count"},
        {DOVRIN_WALK_SECTION_ENTRY_TAG, "the section directory"},
        {DOVRIN_WALK_SECTION_ENTRY_OFFSET, "the section directory"},
        {DOVRIN_WALK_SECTION, "the body of a section"},
        {DOVRIN_WALK_SECTION_KEY_COUNT, "the key count of a section"},
        {DOVRIN_WALK_SECTION_NAME_LENGTH, "the name length of a section"},
        {DOVRIN_WALK_SECTION_NAME, "the name of a section"},
        {DOVRIN_WALK_KEY_ENTRY_TAG, "the key directory of a section"},
        {DOVRIN_WALK_KEY_ENTRY_OFFSET, "the key directory of a section"},
        {DOVRIN_WALK_KEY, "the record of a key"},
        {DOVRIN_WALK_KEY_TYPE, "the type byte of a key"},
        {DOVRIN_WALK_KEY_NAME_LENGTH, "the name length of a key"},
        {DOVRIN_WALK_KEY_NAME, "the name of a key"},
        {DOVRIN_WALK_KEY_ELEMENT_COUNT, "the element count of a key"},
        {DOVRIN_WALK_VALUES, "the values of a key"},
        {DOVRIN_WALK_STRING_LENGTH, "the length of a string value"},
        {DOVRIN_WALK_STRING_BYTES, "the bytes of a string value"},
    };
    return words;
}

// The fault item against the converter's message: the field it names and
// the offset it gives ("... ITEM at offset N", "... in the key record at
// offset N").
void expect_fault_matches(const dovrin_walk_item& fault, uint64_t directory_start,
                          const std::string& message)
{
    // This message gives no offset, so the kind is all there is to compare.
    if (message == "wrong REG signature") {
        EXPECT_EQ(fault.kind, DOVRIN_WALK_SIGNATURE);
        return;
    }
    std::string offset = "at offset " + std::to_string(fault.offset);
    if (message.rfind("unknown type code ", 0) == 0) {
        EXPECT_EQ(fault.kind, DOVRIN_WALK_KEY_TYPE) << message;
        EXPECT_NE(message.find("key record " + offset), std::string::npos) << message;
        return;
    }
    // A directory's fault lies in the tag or the offset of the entry cut.
    if (fault.kind == DOVRIN_WALK_SECTION_ENTRY_TAG ||
        fault.kind == DOVRIN_WALK_SECTION_ENTRY_OFFSET || fault.kind == DOVRIN_WALK_KEY_ENTRY_TAG ||
        fault.kind == DOVRIN_WALK_KEY_ENTRY_OFFSET) {
        bool tag =
            fault.kind == DOVRIN_WALK_SECTION_ENTRY_TAG || fault.kind == DOVRIN_WALK_KEY_ENTRY_TAG;
        // An entry is a two-byte tag followed by a four-byte offset. With the section directory at
        // 6, a fault at 8 gives (8 - 6) % 6 = 2, the offset field; a fault at 12 gives 0, the tag
        // of the second entry.
        EXPECT_EQ((fault.offset - directory_start) % 6, tag ? 0u : 2u) << message;
    }
    auto words = item_words().find(fault.kind);
    // Has to end the function on failure, because the next check dereferences words.
    ASSERT_NE(words, item_words().end()) << "fault of kind " << fault.kind << ": " << message;
    EXPECT_NE(message.find(words->second + " " + offset), std::string::npos)
        << "kind " << fault.kind << " at " << fault.offset << ": " << message;
}

void expect_walk_matches_converter(const std::string& file)
{
    // An exactly sized copy, so that the sanitizers see any read past it.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[file.size() + 1]);
    std::memcpy(exact.get(), file.data(), file.size());
    conversion expected = convert(exact.get(), file.size());
    rebuilt r;
    // Must be the same pointer that the walk is given, since take_item compares addresses and not
    // contents.
    r.data = exact.get();
    r.size = file.size();
    dovrin_report report;
    int status = dovrin_walk(exact.get(), file.size(), take_item, &r, &report);
    EXPECT_EQ(status, expected.status);
    EXPECT_EQ(report.status, expected.status);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.text, expected.out);
    // Even an empty file must yield an item, its fault; items.back() below depends on there being
    // one.
    ASSERT_FALSE(r.items.empty());
    size_t faults = 0;
    for (const dovrin_walk_item& item : r.items) {
        faults += item.fault ? 1u : 0u;
    }
    if (expected.status == 0) {
        EXPECT_EQ(faults, 0u);
        EXPECT_STREQ(report.message, "");
        return;
    }
    ASSERT_EQ(faults, 1u);
    ASSERT_TRUE(r.items.back().fault);
    std::string last_line = expected.err.substr(expected.err.rfind("failed: "));
    // Drops the 8 characters of "failed: " and the final newline, 9 in all: "failed: wrong REG
    // signature\n" has 28 characters and leaves 19.
    std::string message = last_line.substr(8, last_line.size() - 9);
    EXPECT_EQ(report.message, message);
    // The directory the fault may lie in: the section directory, or the key
    // directory after the last section body read.
    uint64_t directory_start = 6;
    for (const dovrin_walk_item& item : r.items) {
        if (item.kind == DOVRIN_WALK_SECTION && !item.fault) {
            directory_start = item.offset + item.size;
        }
    }
    expect_fault_matches(r.items.back(), directory_start, message);
    // Compared only when the converter got far enough to print its count.
    if (expected.err.rfind("found ", 0) == 0) {
        EXPECT_EQ("found " + std::to_string(report.section_count) + " section(s)\n",
                  expected.err.substr(0, expected.err.find('\n') + 1));
    }
}

std::vector<std::string> generated_files()
{
    std::vector<std::string> files;
    // The fixed seed gives the same number sequence on each call, so a failing case can be met
    // again.
    std::mt19937 rng(20261221);
    for (int i = 0; i < 24; ++i) {
        files.push_back(build_reg(random_file_desc(&rng)));
    }
    return files;
}

TEST(Walk, GoldenFilesGiveTheConvertersText)
{
    for (const golden_case& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        expect_walk_matches_converter(c.reg);
    }
}

TEST(Walk, EveryCutOfAFileFaultsWhereTheConverterDoes)
{
    for (const std::string& file : generated_files()) {
        // Starts with the empty file and stops one byte short of the whole one.
        for (size_t length = 0; length < file.size(); ++length) {
            SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(file.size()));
            expect_walk_matches_converter(file.substr(0, length));
        }
    }
}

TEST(Walk, EveryChangedByteFaultsWhereTheConverterDoes)
{
    std::mt19937 rng(7);
    for (const std::string& file : generated_files()) {
        for (size_t at = 0; at < file.size(); ++at) {
            // A value may equal the byte already there; the file is then unchanged and must simply
            // convert alike on both sides. The generator is seeded once, outside the loops, so the
            // fourth value varies from byte to byte.
            for (unsigned value : {0x00u, 0xFFu, 0x80u, static_cast<unsigned>(rng() & 0xFF)}) {
                std::string changed = file;
                changed[at] = static_cast<char>(value);
                SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
                expect_walk_matches_converter(changed);
            }
        }
    }
}

// Faults no cut or single byte reaches: seeks at 2 GiB and beyond, a record
// past the end, unknown type codes, counts beyond the end.
TEST(Walk, SeekAndTypeFaultsFaultWhereTheConverterDoes)
{
    auto two_sections = [] {
        return file_of({section("A", {int_key("a", 1)}), section("B", {int_key("b", 2)})});
    };
    std::vector<file_desc> files;
    // 0x7FFFFFFF is the largest offset that fits a signed 32-bit integer and 0x80000000 the first
    // that does not; 100000 is an ordinary offset, but far past the end of these small files.
    for (uint32_t offset : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 100000u}) {
        file_desc file = two_sections();
        file.sections[1].offset = offset;
        files.push_back(file);
        file = two_sections();
        file.sections[1].keys[0].offset = offset;
        files.push_back(file);
    }
    for (uint8_t type : std::vector<uint8_t>{0x03, 0x7F, 0x83, 0xFF}) {
        file_desc file = two_sections();
        file.sections[1].keys[0].type_byte = type;
        files.push_back(file);
    }
    file_desc counts = two_sections();
    counts.sections[0].keys[0] = string_array("s", {"x", "y"});
    // The count claims one element more than the key holds, so a reader goes on into the bytes
    // that follow. The changes below pile up: each push_back stores a copy, and the next file
    // keeps the earlier wrong counts and adds another.
    counts.sections[0].keys[0].count = 3;
    counts.sections[1].keys[0] = int_array("b", {2, 3});
    counts.sections[1].keys[0].count = 3;
    files.push_back(counts);
    counts.sections[0].key_count = 40;
    files.push_back(counts);
    counts.section_count = 9;
    files.push_back(counts);
    for (const file_desc& file : files) {
        expect_walk_matches_converter(build_reg(file));
    }
}

// The fields of the worked example (77 bytes: Main with Width=640,
// Scale=1.5 and Tags "ab", ""), by kind, offset, size and value: the map a
// hex view draws.
TEST(Walk, TheWorkedExamplesFieldsLieWhereTheFormatPutsThem)
{
    std::string file = build_reg(worked_example());
    rebuilt r;
    r.data = reinterpret_cast<const unsigned char*>(file.data());
    r.size = file.size();
    dovrin_report report;
    ASSERT_EQ(dovrin_walk(file.data(), file.size(), take_item, &r, &report), 0);
    struct expected_item {
        int kind;
        uint64_t offset;
        uint64_t size;
        uint64_t value;
    };
    // Items overlap: a section, key or string element comes first, then its parts. Key entry
    // offsets count from the section's start: 12 + 26 = 38, where the first key lies. A string
    // element's size includes its two length bytes, so "ab" takes 4. The value of a float is its
    // bits: 0x3FC00000 is 1.5.
    const std::vector<expected_item> expected = {
        {DOVRIN_WALK_SIGNATURE, 0, 4, 0x45AB3EFBu},
        {DOVRIN_WALK_SECTION_COUNT, 4, 2, 1},
        {DOVRIN_WALK_SECTION_ENTRY_TAG, 6, 2, 0},
        {DOVRIN_WALK_SECTION_ENTRY_OFFSET, 8, 4, 12},
        {DOVRIN_WALK_SECTION, 12, 8, 3},
        {DOVRIN_WALK_SECTION_KEY_COUNT, 12, 2, 3},
        {DOVRIN_WALK_SECTION_NAME_LENGTH, 14, 2, 4},
        {DOVRIN_WALK_SECTION_NAME, 16, 4, 4},
        {DOVRIN_WALK_KEY_ENTRY_TAG, 20, 2, 1},
        {DOVRIN_WALK_KEY_ENTRY_OFFSET, 22, 4, 26},
        {DOVRIN_WALK_KEY_ENTRY_TAG, 26, 2, 2},
        {DOVRIN_WALK_KEY_ENTRY_OFFSET, 28, 4, 38},
        {DOVRIN_WALK_KEY_ENTRY_TAG, 32, 2, 3},
        {DOVRIN_WALK_KEY_ENTRY_OFFSET, 34, 4, 50},
        {DOVRIN_WALK_KEY, 38, 8, 1},
        {DOVRIN_WALK_KEY_TYPE, 38, 1, 0},
        {DOVRIN_WALK_KEY_NAME_LENGTH, 39, 2, 5},
        {DOVRIN_WALK_KEY_NAME, 41, 5, 5},
        {DOVRIN_WALK_ELEMENT, 46, 4, 640},
        {DOVRIN_WALK_KEY, 50, 8, 1},
        {DOVRIN_WALK_KEY_TYPE, 50, 1, 1},
        {DOVRIN_WALK_KEY_NAME_LENGTH, 51, 2, 5},
        {DOVRIN_WALK_KEY_NAME, 53, 5, 5},
        {DOVRIN_WALK_ELEMENT, 58, 4, 0x3FC00000u},
        {DOVRIN_WALK_KEY, 62, 9, 2},
        {DOVRIN_WALK_KEY_TYPE, 62, 1, 0x82},
        {DOVRIN_WALK_KEY_NAME_LENGTH, 63, 2, 4},
        {DOVRIN_WALK_KEY_NAME, 65, 4, 4},
        {DOVRIN_WALK_KEY_ELEMENT_COUNT, 69, 2, 2},
        {DOVRIN_WALK_ELEMENT, 71, 4, 2},
        {DOVRIN_WALK_STRING_LENGTH, 71, 2, 2},
        {DOVRIN_WALK_STRING_BYTES, 73, 2, 2},
        {DOVRIN_WALK_ELEMENT, 75, 2, 0},
        {DOVRIN_WALK_STRING_LENGTH, 75, 2, 0},
        {DOVRIN_WALK_STRING_BYTES, 77, 0, 0},
    };
    // Stops here on a mismatch, since the loop and the fixed indexes below need the full list.
    ASSERT_EQ(r.items.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(r.items[i].kind, expected[i].kind);
        EXPECT_EQ(r.items[i].offset, expected[i].offset);
        EXPECT_EQ(r.items[i].size, expected[i].size);
        EXPECT_EQ(r.items[i].value, expected[i].value);
    }
    EXPECT_EQ(r.items[4].line, 1u);
    EXPECT_EQ(r.items.back().line, 0u);
    EXPECT_EQ(r.items[32].line, 5u);
    EXPECT_EQ(r.items[32].element, 1u);
    EXPECT_EQ(r.items[32].key, 2u);
    EXPECT_EQ(r.items[32].section, 0u);
}

int stop_at_third(void* context, const dovrin_walk_item*)
{
    // Nonzero only on the third call, so a walk that ignored the answer would go on and push the
    // count past 3.
    return ++*static_cast<int*>(context) == 3 ? 1 : 0;
}

TEST(Walk, TheCallerMayStopTheWalk)
{
    std::string file = build_reg(worked_example());
    int calls = 0;
    dovrin_report report;
    EXPECT_EQ(dovrin_walk(file.data(), file.size(), stop_at_third, &calls, &report), 1);
    EXPECT_EQ(calls, 3);
    EXPECT_STREQ(report.message, "stopped by the caller");
}

} // namespace
