/*
 * Builds the table of conversion cases: each one pairs the bytes that build_reg makes from a
 * file_desc with the exact text expected from them. A case function describes its sections and
 * keys, spells out the expected lines beside them and hands both to converts(), which adds the
 * expected closing message. Long cases grow the description and the expected text in the same
 * loop, so the two must be extended in the same order. golden_cases() gathers the results into one
 * vector.
 */
#include "golden_cases.h"

#include <cstdint>
#include <utility>

std::string found(size_t sections)
{
    return "found " + std::to_string(sections) + " section(s)\n";
}

file_desc file_of(std::vector<section_desc> sections)
{
    file_desc file;
    file.sections = std::move(sections);
    return file;
}

// GoogleTest finds this overload by argument-dependent lookup. Writing the name alone keeps the
// input and output, megabytes long in some cases, out of the test log.
void PrintTo(const golden_case& c, std::ostream* os)
{
    *os << c.name;
}

namespace {

// The section count in the expected message is the number of entries in file.sections, so an entry
// that shares another's body counts again.
golden_case converts(std::string name, const file_desc& file, std::string out)
{
    return golden_case{std::move(name), build_reg(file), std::move(out),
                       found(file.sections.size()) + SUCCESS};
}

golden_case tags_carry_no_meaning()
{
    // The expected text is the same as for WorkedExample, although the section's tag and those of
    // its keys are overwritten.
    file_desc file = worked_example();
    file.sections[0].tag = 0xFFFF;
    for (key_desc& key : file.sections[0].keys) {
        key.tag = 0x8001;
    }
    return converts("TagsCarryNoMeaning", file,
                    "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n");
}

golden_case bodies_stored_in_reverse()
{
    file_desc file = file_of({section("A", {int_key("a", 1)}), section("B", {int_key("b", 2)}),
                              section("C", {int_key("c", 3)})});
    // The indices run backwards while file.sections stays A, B, C; the expected text follows the
    // latter.
    file.body_order = {2, 1, 0};
    return converts("DirectoryOrderNotBodyOrder", file, "[A]\na=1\n[B]\nb=2\n[C]\nc=3\n");
}

golden_case shared_body_visited_twice()
{
    section_desc again;
    // Index 0 is the entry for S. No name or keys are set here, yet the expected text repeats
    // "[S]" and both of its lines.
    again.shares_body_of = 0;
    file_desc file = file_of({section("S", {int_key("x", 5), string_key("s", "v")}), again,
                              section("U", {int_key("u", 1)})});
    return converts("SharedBodyVisitedTwice", file, "[S]\nx=5\ns=v\n[S]\nx=5\ns=v\n[U]\nu=1\n");
}

// The body starts at 24, the 12-byte record of Width at 12: key offset
// 0xFFFFFFF4, which reaches it only if the sum wraps at 32 bits.
golden_case wrapped_key_offset()
{
    file_desc file = file_of({section("S", {int_key("Width", 7)})});
    file.sections[0].records_before_body = true;
    return converts("WrappedKeyOffsetReachesBeforeTheBody", file, "[S]\nWidth=7\n");
}

golden_case array_counts()
{
    // The floats are exact in binary, so their six decimals involve no rounding. Two empty strings
    // still give two "e=" lines, unlike an array with no elements.
    return converts(
        "ArrayCountsAndSingleValues",
        file_of({section("F", {float_array("f", {0.5f, 1.0f, -2.0f}), float_key("g", 3.25f),
                               int_array("i", {7}), string_array("e", {"", ""})})}),
        "[F]\nf=0.500000\nf=1.000000\nf=-2.000000\ng=3.250000\ni=7\ne=\ne=\n");
}

golden_case empty_arrays()
{
    // The key after the three empty arrays shows that reading goes on at the right place once they
    // are passed.
    return converts("CountZeroArraysWriteNothing",
                    file_of({section("E", {string_array("s", {}), int_array("i", {}),
                                           float_array("f", {}), int_key("last", 9)})}),
                    "[E]\nlast=9\n");
}

golden_case empty_names()
{
    return converts("EmptyNames",
                    file_of({section("", {int_key("", 1), string_key("", ""), float_key("", 2)})}),
                    "[]\n=1\n=\n=2.000000\n");
}

// The second element shows that the bytes after the zero were consumed.
golden_case zero_bytes_cut_lines()
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes after an embedded zero; a plain literal would end there when
    // turned into a std::string. The name that starts with a zero byte is expected to come out
    // empty, hence "=4".
    return converts(
        "ZeroBytesCutNamesAndStrings",
        file_of({section("ab\0cd"s, {string_array("k\0x"s, {"x\0yz"s, "after"}),
                                     int_key("\0hidden"s, 4), string_key("z", "\0"s)})}),
        "[ab]\nk=x\nk=after\n=4\nz=\n");
}

golden_case raw_bytes_unchanged()
{
    return converts("RawBytesWrittenUnchanged",
                    file_of({section("a]b[=", {string_key("k=v", "line1\nline2\r"),
                                               string_key("\xC3\x9C", "\xFF\xFE\x01 ;#")})}),
                    "[a]b[=]\nk=v=line1\nline2\r\n\xC3\x9C=\xFF\xFE\x01 ;#\n");
}

golden_case longest_name_and_string()
{
    // 65535 is the largest length a 16-bit field can hold. The expected text is 3 * 65535 + 5 =
    // 196610 bytes.
    std::string name(65535, 'n');
    std::string value(65535, 's');
    return converts("LongestNameAndString", file_of({section(name, {string_key(name, value)})}),
                    "[" + name + "]\n" + name + "=" + value + "\n");
}

// Several megabytes of output: lines keep their order across buffer flushes.
golden_case output_larger_than_the_buffer()
{
    std::vector<key_desc> keys;
    std::string out = "[Big]\n";
    for (int key = 0; key < 6; ++key) {
        std::vector<int32_t> values;
        std::string name = "key" + std::to_string(key);
        for (int32_t i = 0; i < 65535; ++i) {
            // The largest magnitude is 65534 * 7919 + 5 = 518963751, so the int32 arithmetic
            // cannot overflow. Odd positions are negative: key 2 at i = 3 gives -23759.
            int32_t value = (i * 7919 + key) * (i % 2 == 0 ? 1 : -1);
            values.push_back(value);
            out += name + "=" + std::to_string(value) + "\n";
        }
        keys.push_back(int_array(name, values));
    }
    return converts("OutputLargerThanTheBuffer", file_of({section("Big", keys)}), out);
}

// Numeric arrays whose "name=" prefix fits one 16-byte chunk, just passes
// it or spans several, a name cut short by a zero byte, and a long-named
// array that runs past the output buffer: every line repeats the visible
// prefix.
golden_case numeric_array_prefixes()
{
    using namespace std::string_literals;
    std::vector<key_desc> keys;
    std::string out = "[P]\n";
    auto expect_line = [&out](const std::string& prefix, const std::string& value) {
        out.append(prefix).append("=").append(value).append("\n");
    };
    // The '=' adds one byte to the prefix: length 15 fills 16 bytes exactly, 16 needs 17, and 31
    // and 32 do the same around 32 bytes. Each length gets its own letter, so a line taken from
    // the wrong key shows up.
    for (size_t length : {14u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        std::string name(length, static_cast<char>('a' + length % 26));
        keys.push_back(int_array(name, {1, -22, 333}));
        keys.push_back(float_array(name, {0.5f, -2.0f}));
        // The integers come before the floats because the keys were pushed in that order.
        for (const char* value : {"1", "-22", "333", "0.500000", "-2.000000"}) {
            expect_line(name, value);
        }
    }
    // The stored name is 34 bytes long but its visible prefix is only "cut=", so a prefix sized by
    // the stored length would be wrong.
    keys.push_back(int_array("cut\0"s + std::string(30, 'z'), {4, 5}));
    expect_line("cut", "4");
    expect_line("cut", "5");
    std::string long_name(40, 'L');
    std::vector<int32_t> values;
    for (int32_t i = 0; i < 30000; ++i) {
        // The product peaks at 29999 * 71582 = 2147388418, just under the int32 limit; a larger
        // factor or count could overflow. Values run from -1073741824 to 1073646594.
        values.push_back(i * 71582 - 1073741824);
        expect_line(long_name, std::to_string(values.back()));
    }
    keys.push_back(int_array(long_name, values));
    return converts("NumericArrayPrefixes", file_of({section("P", keys)}), out);
}

// Thousands of short-named arrays of 1 to 8 values over several buffers, so
// that keys meet the buffer's end at every offset: a key whose lines do not
// fit what is left takes the batch path, which flushes first.
golden_case short_arrays_across_flushes()
{
    file_desc file;
    std::string out;
    for (int s = 0; s < 3; ++s) {
        std::vector<key_desc> keys;
        std::string section_name = "S";
        section_name += std::to_string(s);
        out.append("[").append(section_name).append("]\n");
        for (uint32_t k = 0; k < 12000; ++k) {
            std::string name = "k";
            name += std::to_string(k);
            std::vector<int32_t> values;
            // The bound is inclusive, giving 1 to 8 values. In section 0, key 0 has one value, key
            // 1 has eight and key 2 has seven; adding s shifts the pattern from section to
            // section.
            for (uint32_t v = 0; v <= (k * 7 + static_cast<uint32_t>(s)) % 8; ++v) {
                // Unsigned arithmetic wraps modulo 2^32, and the cast makes the upper half
                // negative: k = 1, v = 0 gives -1640531535. This mixes signs and line lengths.
                values.push_back(static_cast<int32_t>(k * 2654435761u + v * 40503u));
                out += name + "=" + std::to_string(values.back()) + "\n";
            }
            keys.push_back(int_array(name, values));
        }
        file.sections.push_back(section(section_name, keys));
    }
    return converts("ShortArraysAcrossFlushes", file, out);
}

golden_case most_sections_on_one_body()
{
    file_desc file;
    file.sections.push_back(section("S", {int_key("k", -1)}));
    std::string out = "[S]\nk=-1\n";
    section_desc again;
    again.shares_body_of = 0;
    // Starting at 1 counts the real section above, for 65535 entries in total, the most a 16-bit
    // count can express.
    for (int i = 1; i < 65535; ++i) {
        file.sections.push_back(again);
        out += "[S]\nk=-1\n";
    }
    return converts("MostSectionsOnOneBody", file, out);
}

} // namespace

std::vector<golden_case> golden_cases()
{
    // The case functions have internal linkage, so a new one takes effect only once it is listed
    // here. Every call builds all inputs and expected texts afresh, the large ones included.
    return {
        converts("WorkedExample", worked_example(),
                 "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n"),
        converts("NoSections", file_desc{}, ""),
        converts("SectionWithoutKeys",
                 file_of({section("Empty", {}), section("Next", {int_key("k", 1)})}),
                 "[Empty]\n[Next]\nk=1\n"),
        tags_carry_no_meaning(),
        bodies_stored_in_reverse(),
        shared_body_visited_twice(),
        wrapped_key_offset(),
        array_counts(),
        empty_arrays(),
        empty_names(),
        zero_bytes_cut_lines(),
        raw_bytes_unchanged(),
        longest_name_and_string(),
        output_larger_than_the_buffer(),
        numeric_array_prefixes(),
        short_arrays_across_flushes(),
        most_sections_on_one_body(),
    };
}
