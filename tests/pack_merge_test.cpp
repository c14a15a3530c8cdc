// The merge as a diff: the alignment of two texts, and each merge rule
// through pack_reg on a small template full of bits the text hides (floats
// whose six decimals hide digits, NaN payloads of both signs, denormals,
// bytes after a zero byte, adjacent keys of one name, a multi-line string),
// checking that every element the edit left alone keeps its bytes, its
// key's type byte and tag and its section's tag.
#include "convert/driver.h"
#include "lib/messages.h"
#include "pack/pack_align.h"
#include "pack/pack_driver.h"
#include "pack/template_text.h"
#include "random_reg.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ alignment

// The lines of each run, as "t_line:e_line" pairs (0-based), for a table.
// `same_bytes`: what the caller tells the alignment the texts begin with.
std::string matched_lines(const std::string& t, const std::string& e, bool crlf = false,
                          size_t same_bytes = 0)
{
    growable<aligned_run> runs;
    align_scratch scratch;
    EXPECT_TRUE(align_lines(line_text{t.data(), t.size(), crlf},
                            line_text{e.data(), e.size(), crlf}, &scratch, &runs, same_bytes));
    auto line_of = [](const std::string& text, size_t pos) {
        return static_cast<size_t>(
            std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    };
    std::string pairs;
    for (const aligned_run& run : runs) {
        size_t first_t = line_of(t, run.t_begin), last_t = line_of(t, run.t_end);
        size_t first_e = line_of(e, run.e_begin);
        // A run ending at a text's end without a line end still covers
        // its last line.
        if (run.t_end == t.size() && !t.empty() && t.back() != '\n') {
            ++last_t;
        }
        for (size_t i = 0; first_t + i < last_t; ++i) {
            pairs += std::to_string(first_t + i) + ":" + std::to_string(first_e + i) + " ";
        }
    }
    return pairs;
}

// Where the edited text's section lines are the template's one for one and
// no name is shared, align_with_template keeps them all without the search
// (pack_unchanged.cpp): the search itself keeps every line of two such
// sequences, however long, and whatever lies between the lines.
TEST(PackAlign, TheSearchKeepsEveryLineOfTwoAlikeSequencesOfDistinctLines)
{
    for (size_t count : {size_t{1}, size_t{2}, size_t{9}, size_t{700}, size_t{20000}}) {
        SCOPED_TRACE(count);
        std::string t, e;
        growable<line_span> t_lines, e_lines;
        auto add = [](std::string* text, growable<line_span>* lines, const std::string& line) {
            size_t begin = text->size();
            *text += line + "\n";
            return lines->push_back(line_span{begin, begin + line.size(), text->size()});
        };
        for (size_t i = 0; i < count; ++i) {
            std::string line = "[s" + std::to_string(i * 7919 % 100003) + "]";
            ASSERT_TRUE(add(&t, &t_lines, line) && add(&e, &e_lines, line));
            e += "k=" + std::to_string(i % 3) + "\n"; // a body: not a line searched
        }
        align_scratch scratch;
        growable<unsigned char> t_changed, e_changed;
        ASSERT_TRUE(mark_changes(line_text{t.data(), t.size(), false},
                                 line_text{e.data(), e.size(), false}, t_lines, e_lines, &scratch,
                                 &t_changed, &e_changed));
        ASSERT_EQ(t_changed.size(), count);
        ASSERT_EQ(e_changed.size(), count);
        EXPECT_EQ(std::count(t_changed.begin(), t_changed.end(), 0),
                  static_cast<std::ptrdiff_t>(count));
        EXPECT_EQ(std::count(e_changed.begin(), e_changed.end(), 0),
                  static_cast<std::ptrdiff_t>(count));
    }
}

TEST(PackAlign, KeepsTheLinesLeftAlone)
{
    struct align_case {
        const char* what;
        std::string t, e;
        std::string pairs;
    };
    const std::vector<align_case> cases = {
        {"identity", "[a]\nx=1\ny=2\n", "[a]\nx=1\ny=2\n", "0:0 1:1 2:2 "},
        {"a line inserted", "[a]\nx=1\ny=2\n", "[a]\nx=1\nn=5\ny=2\n", "0:0 1:1 2:3 "},
        {"a line deleted", "[a]\nx=1\ny=2\nz=3\n", "[a]\nx=1\nz=3\n", "0:0 1:1 3:2 "},
        {"a line changed", "[a]\nx=1\ny=2\nz=3\n", "[a]\nx=1\ny=9\nz=3\n", "0:0 1:1 3:3 "},
        {"every line changed", "[a]\nx=1\ny=2\n", "[b]\nx=3\ny=4\n", ""},
        {"a block moved ahead of another", "[a]\nk=1\n[b]\nk=2\nl=3\nm=4\n",
         "[b]\nk=2\nl=3\nm=4\n[a]\nk=1\n", "2:0 3:1 4:2 5:3 "},
        {"the last line without its line end", "[a]\nx=1\n", "[a]\nx=1", "0:0 1:1 "},
        // One line that two keys share, between edits larger than it, is
        // not a line the user left alone: the edits pair up around it.
        {"a coincidental match between larger edits", "[s]\nid=-4\nk=a\nm=p\nid=-3\nv=1\n",
         "[s]\nid=-3\nk=ax\nm=px\nid=-2\nv=2\n", "0:0 "},
    };
    for (const align_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matched_lines(c.t, c.e), c.pairs);
    }
    // CR LF: the text's last line may end in LF alone, or lack its line
    // end; lines longer than the sixteen bytes the line ends are looked for
    // in at a time (the inserted line's CR ends one, its LF starts the next).
    EXPECT_EQ(matched_lines("[a]\r\nx=1\r\n", "[a]\r\nx=1\n", true), "0:0 1:1 ");
    EXPECT_EQ(matched_lines("[section]\r\nname_long=12345678901234\r\nother=1\r\n",
                            "[section]\r\nins=\r\nname_long=12345678901234\r\nother=1", true),
              "0:0 1:2 2:3 ");
}

// One line changed in a text of some chunks of the head's and tail's
// compares, at each place: every other line is kept,
// whatever the caller says the texts begin with (none of it, part, or all
// up to the difference).
TEST(PackAlign, OneLineChangedAnywhereKeepsEveryOtherLine)
{
    std::string t;
    for (size_t i = 0; t.size() < 3 * 4096; ++i) {
        t += "key" + std::to_string(i) + "=value\n";
    }
    size_t lines = static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    for (size_t line = 0; line < lines; line += line < 20 || lines - line < 20 ? 1 : 37) {
        size_t begin = 0;
        for (size_t k = 0; k < line; ++k) {
            begin = t.find('\n', begin) + 1;
        }
        std::string expected;
        for (size_t k = 0; k < lines; ++k) {
            if (k != line) {
                expected += std::to_string(k) + ":" + std::to_string(k) + " ";
            }
        }
        // The value's last byte replaced (the lines keep their lengths),
        // or a byte added after it.
        size_t end = t.find('\n', begin);
        std::string replaced = t, longer = t;
        replaced[end - 1] = 'E';
        longer.insert(end, "x");
        for (const std::string* e : {&replaced, &longer}) {
            size_t same = e == &replaced ? end - 1 : end; // the first byte that differs
            for (size_t told : {size_t{0}, begin, same}) {
                SCOPED_TRACE("line " + std::to_string(line) + ", told " + std::to_string(told));
                EXPECT_EQ(matched_lines(t, *e, false, told), expected);
            }
        }
    }
}

TEST(PackAlign, MatchedRunsHoldTheSameLinesInOrder)
{
    // Texts from a few repeated lines, so that many alignments are
    // possible: whichever the search takes, its runs must be in order on
    // both sides and hold equal lines.
    const std::vector<std::string> pool = {"[a]\n", "x=1\n", "x=2\n", "y=1\n", "\n"};
    uint32_t seed = 1;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 300; ++round) {
        std::string t, e;
        for (uint32_t i = next() % 40; i > 0; --i) {
            t += pool[(next() >> 8) % pool.size()];
        }
        for (uint32_t i = next() % 40; i > 0; --i) {
            e += pool[(next() >> 8) % pool.size()];
        }
        growable<aligned_run> runs;
        align_scratch scratch;
        ASSERT_TRUE(align_lines(line_text{t.data(), t.size(), false},
                                line_text{e.data(), e.size(), false}, &scratch, &runs));
        size_t t_at = 0, e_at = 0;
        for (const aligned_run& run : runs) {
            ASSERT_GE(run.t_begin, t_at);
            ASSERT_GE(run.e_begin, e_at);
            ASSERT_EQ(t.substr(run.t_begin, run.t_end - run.t_begin),
                      e.substr(run.e_begin, run.e_end - run.e_begin));
            t_at = run.t_end;
            e_at = run.e_end;
        }
    }
}

// A long text (past the size where the search runs between anchors) with
// edits of every size: each line left alone is kept, and only those. The
// lines are all distinct and frequent values sit among them, so that only
// one alignment keeps every untouched line.
TEST(PackAlign, ALongTextKeepsEveryLineLeftAlone)
{
    struct edit {
        size_t at;       // template line
        size_t deleted;  // template lines taken out there
        size_t inserted; // new lines put in their place
    };
    const std::vector<edit> edits = {
        {100, 1, 1},    {5000, 0, 1},  {5001, 1, 0},  {9000, 200, 200},    {15000, 0, 300},
        {16000, 90, 0}, {20000, 1, 1}, {20070, 1, 1}, {24000, 3000, 3000},
    };
    const size_t lines = 30000;
    auto template_line = [](size_t i) {
        return i % 7 == 0 ? std::string("x=0\n") : "k" + std::to_string(i) + "=v\n";
    };
    std::string t, e;
    std::vector<bool> kept(lines, true);
    size_t next_edit = 0, fresh = 0;
    for (size_t i = 0; i < lines;) {
        if (next_edit < edits.size() && edits[next_edit].at == i) {
            const edit& x = edits[next_edit++];
            for (size_t k = 0; k < x.inserted; ++k) {
                e += "new" + std::to_string(fresh++) + "=v\n";
            }
            for (size_t k = 0; k < x.deleted; ++k) {
                kept[i + k] = false;
                t += template_line(i + k);
            }
            i += x.deleted;
            continue;
        }
        t += template_line(i);
        e += template_line(i);
        ++i;
    }
    ASSERT_GT(t.size() + e.size(), size_t{256} << 10);
    growable<aligned_run> runs;
    align_scratch scratch;
    ASSERT_TRUE(align_lines(line_text{t.data(), t.size(), false},
                            line_text{e.data(), e.size(), false}, &scratch, &runs));
    std::vector<bool> matched(lines, false);
    size_t t_line = 0, t_pos = 0;
    for (const aligned_run& run : runs) {
        ASSERT_EQ(t.substr(run.t_begin, run.t_end - run.t_begin),
                  e.substr(run.e_begin, run.e_end - run.e_begin));
        for (; t_pos < run.t_end; t_pos = t.find('\n', t_pos) + 1, ++t_line) {
            matched[t_line] = t_pos >= run.t_begin;
        }
    }
    for (size_t i = 0; i < lines; ++i) {
        ASSERT_EQ(matched[i], kept[i]) << "template line " << i;
    }
}

// ------------------------------------------------------------ template text

// Units listed without the text (only counted, as the merge lists them, or
// from the lengths noted as the alignment wrote the text) start where the
// written text puts them, in both line ends: over generated files and one
// of every int32 text length, names and strings with newlines among them,
// and lines longer than a length byte holds.
TEST(PackTemplateText, CountedUnitsStartWhereTheWrittenTextPutsThem)
{
    std::vector<int32_t> lengths = {
        0,         7,          -7,        10,        -10,           99,         100,
        999999999, 1000000000, INT32_MAX, INT32_MIN, INT32_MIN + 1, -1000000000};
    file_desc edges;
    const std::string long_name(300, 'k');
    // Strings of every length around a word's, and with a zero byte at
    // each place in them, after bytes with the high bit set and before a
    // byte 1 (what a scan a word at a time could take for a zero).
    std::vector<std::string> cut;
    for (size_t n = 0; n <= 18; ++n) {
        cut.push_back(std::string(n, '\xE9'));
        cut.push_back(std::string(n, '\x80') + std::string("\0\x01\0z", 4) + std::string(n, 'q'));
    }
    edges.sections = {section("s", {int_array("n", lengths), string_array("a\nb", {"x\ny", ""}),
                                    float_key("f", 1.5f), int_array(long_name, {1, 2}),
                                    string_array("l", {std::string(254, 'v'), "w"}),
                                    float_key("g", -0.25f), string_array("z", cut)}),
                      // Every string shown whole, beside a float key and
                      // without one: their units listed from the lengths alone.
                      section("w", {string_array("a\nb", {"x\ny", std::string(300, 'v'), ""}),
                                    float_key("f", 1.5f), string_array("s", {"p", "q"})}),
                      section("v", {string_array("t", {std::string(260, 'u'), "w", ""}),
                                    int_array("n", {5, -5})})};
    std::mt19937 rng(7);
    std::vector<file_desc> files = {edges};
    for (int i = 0; i < 200; ++i) {
        files.push_back(random_file_desc(&rng));
    }
    for (const file_desc& file : files) {
        const std::string reg = build_reg(file);
        const auto* data = reinterpret_cast<const unsigned char*>(reg.data());
        reg_reader in = reg_reader_over(data, reg.size());
        growable<template_section> sections;
        pack_failure failure{};
        if (!read_template(&in, &sections, &failure)) {
            continue; // a damaged draw: pack_template_test's
        }
        for (bool crlf : {false, true}) {
            for (const template_section& section : sections) {
                growable<template_key> keys;
                growable<text_unit> written, counted;
                text_bytes text;
                ASSERT_TRUE(
                    list_section_units(data, reg.size(), section, crlf, 5, &keys, &written, &text));
                ASSERT_TRUE(list_section_units(data, reg.size(), section, crlf, 5, &keys, &counted,
                                               nullptr));
                // Lengths noted after another section's, as the alignment
                // notes those of a stretch.
                unit_lengths noted;
                text_bytes again;
                ASSERT_TRUE(
                    write_section_text(data, reg.size(), sections[0], crlf, &again, &keys, &noted));
                lengths_at at{noted.bytes.size(), noted.long_ones.size()};
                again.bytes.clear();
                ASSERT_TRUE(write_section_text(data, reg.size(), section, crlf, &again, &keys,
                                               &noted, &at.strings_whole));
                EXPECT_EQ(std::string(again.bytes.data(), again.bytes.size()),
                          std::string(text.bytes.data(), text.bytes.size()));
                growable<text_unit> from_lengths;
                ASSERT_TRUE(list_units_from_lengths(data, reg.size(), section, 5, noted, at, &keys,
                                                    &from_lengths));
                for (const growable<text_unit>* listed : {&counted, &from_lengths}) {
                    ASSERT_EQ(listed->size(), written.size());
                    for (size_t u = 0; u < written.size(); ++u) {
                        EXPECT_EQ((*listed)[u].t_begin, written[u].t_begin) << "unit " << u;
                        EXPECT_EQ((*listed)[u].key, written[u].key);
                        EXPECT_EQ((*listed)[u].element, written[u].element);
                        EXPECT_EQ((*listed)[u].value, written[u].value);
                    }
                }
                EXPECT_EQ(written.back().t_begin, 5 + text.bytes.size());
            }
        }
    }
}

// The line ends counted in any bytes: every length around a chunk's, from
// every start, each byte a line end or not (the count gives the change
// records their line numbers).
TEST(PackTemplateText, CountsEveryLineEnd)
{
    std::mt19937 rng(11);
    std::string bytes(80, 'x');
    for (char& c : bytes) {
        int draw = static_cast<int>(rng() % 4);
        c = draw == 0 ? '\n' : draw == 1 ? '\r' : static_cast<char>(rng() % 256);
    }
    for (size_t from = 0; from < 17; ++from) {
        for (size_t length = 0; from + length <= bytes.size(); ++length) {
            auto expected = static_cast<size_t>(
                std::count(bytes.begin() + static_cast<ptrdiff_t>(from),
                           bytes.begin() + static_cast<ptrdiff_t>(from + length), '\n'));
            EXPECT_EQ(count_newlines(bytes.data() + from, length), expected)
                << "from " << from << ", " << length << " bytes";
        }
    }
}

// ------------------------------------------------------------ the merge

struct outcome {
    int status;
    std::string reg;
    std::string message;
    std::string changes; // the change records, as --dry-run prints them
    std::string summary;
};

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

void on_change(void* context, const pack_change& change)
{
    report_pack_change(message_sink{append_message, context}, change);
}

outcome pack_text(const std::string& reg, const std::string& ini)
{
    packed_reg packed;
    pack_failure failure;
    outcome result{1, "", "", "", ""};
    packed.observer.on_change = on_change;
    packed.observer.context = &result.changes;
    result.status = pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                             ini.data(), ini.size(), &packed, &failure);
    if (result.status == 0) {
        std::vector<unsigned char> bytes = packed_reg_bytes(packed);
        result.reg.assign(bytes.begin(), bytes.end());
        report_pack_summary(message_sink{append_message, &result.summary}, packed.counts);
    } else {
        report_pack_failure(message_sink{append_message, &result.message}, failure, "T.reg");
    }
    return result;
}

int append_text(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

void ignore_message(void*, const char*, size_t) {}

// The converter's text of a file that must convert.
std::string convert(const std::string& reg)
{
    std::string text;
    std::vector<char> storage(OUT_BUFFER_SIZE);
    out_buffer out = out_buffer_over(storage.data(), storage.size(), out_sink{append_text, &text});
    conversion_tables tables;
    EXPECT_EQ(convert_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), &tables,
                          &out, message_sink{ignore_message, nullptr}),
              0);
    return text;
}

const uint32_t EIGHTH_128 = 0x3C000000u; // 0.0078125, shown as 0.007812
const uint32_t NAN_PLUS = 0x7FC00001u;
const uint32_t NAN_MINUS = 0xFFC00002u;
const uint32_t DENORMAL = 0x00000001u;
const uint32_t NEG_DENORMAL = 0x80000001u;
const uint32_t HALF = 0x3F000000u;

// The keys of the template's [Main], each a function of the elements it
// holds, so that a case names what changed and keeps the rest.
key_desc f_key(std::vector<uint32_t> bits)
{
    return tagged(float_bits_array("F", std::move(bits)), 1);
}
key_desc s_key(std::vector<std::string> strings)
{
    return tagged(string_array("S", std::move(strings)), 2);
}
const key_desc N_KEY = tagged(int_key("N", 640), 3);
const key_desc D_FLOATS = tagged(float_array("D", {1.5f}), 4);
const key_desc D_STRINGS = tagged(string_array("D", {"u", "v"}), 5);
const key_desc M_KEY = tagged(string_key("M", "l1\nl2"), 6);
const std::vector<uint32_t> F_BITS = {EIGHTH_128, NAN_PLUS,     NAN_MINUS,
                                      DENORMAL,   NEG_DENORMAL, HALF};
const std::vector<std::string> S_STRINGS = {std::string("a\0x", 3), std::string("b\0y", 3), "c"};
const section_desc OTHER = tagged(section("Other", {tagged(int_key("K", 1), 8)}), 7);

file_desc template_with(std::vector<key_desc> main_keys, std::vector<section_desc> before = {},
                        std::vector<section_desc> after = {OTHER})
{
    file_desc file;
    file.sections = std::move(before);
    file.sections.push_back(tagged(section("Main", std::move(main_keys)), 9));
    for (section_desc& s : after) {
        file.sections.push_back(std::move(s));
    }
    return file;
}

const std::vector<key_desc> MAIN_KEYS = {f_key(F_BITS), s_key(S_STRINGS), N_KEY,
                                         D_FLOATS,      D_STRINGS,        M_KEY};

// The converter's text of the template, line by line (checked below).
const std::vector<std::string> TEXT = {
    "[Main]",     "F=0.007812", "F=nan", "F=nan", "F=0.000000", "F=-0.000000",
    "F=0.500000", "S=a",        "S=b",   "S=c",   "N=640",      "D=1.500000",
    "D=u",        "D=v",        "M=l1",  "l2",    "[Other]",    "K=1",
};

std::string text_of(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The template's text with line `at` (0-based) replaced by `lines`.
std::string edit(size_t at, std::vector<std::string> lines, size_t remove = 1)
{
    std::vector<std::string> edited = TEXT;
    edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(at),
                 edited.begin() + static_cast<std::ptrdiff_t>(at + remove));
    edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
    return text_of(edited);
}

std::vector<uint32_t> without(std::vector<uint32_t> bits, size_t at)
{
    bits.erase(bits.begin() + static_cast<std::ptrdiff_t>(at));
    return bits;
}

std::vector<uint32_t> with(std::vector<uint32_t> bits, size_t at, uint32_t value)
{
    bits.insert(bits.begin() + static_cast<std::ptrdiff_t>(at), value);
    return bits;
}

TEST(PackMerge, TheTemplateTextIsTheConvertersAndComesBackWhole)
{
    const std::string reg = build_reg(template_with(MAIN_KEYS));
    outcome same = pack_text(reg, text_of(TEXT));
    ASSERT_EQ(same.status, 0) << same.message;
    EXPECT_EQ(same.reg, reg);
    EXPECT_EQ(same.summary, "changed: nothing\n");
    EXPECT_EQ(same.changes, "");
}

TEST(PackMerge, EachEditKeepsWhatItLeftAlone)
{
    struct merge_case {
        const char* what;
        std::string text;
        file_desc after;
        std::string summary;
    };
    const std::vector<merge_case> cases = {
        {"the last float deleted: the hidden bits before it stay", edit(6, {}),
         template_with(
             {f_key(without(F_BITS, 5)), s_key(S_STRINGS), N_KEY, D_FLOATS, D_STRINGS, M_KEY}),
         "changed: 0 value(s), +0/-1 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"the first float deleted: NaN payloads and denormals after it stay", edit(1, {}),
         template_with(
             {f_key(without(F_BITS, 0)), s_key(S_STRINGS), N_KEY, D_FLOATS, D_STRINGS, M_KEY}),
         "changed: 0 value(s), +0/-1 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a float inserted among them", edit(2, {"F=nan", "F=2"}),
         template_with({f_key(with(F_BITS, 2, float_bits(2.0f))), s_key(S_STRINGS), N_KEY, D_FLOATS,
                        D_STRINGS, M_KEY}),
         "changed: 0 value(s), +1/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"one float changed, its neighbours' bits kept", edit(1, {"F=0.25"}),
         template_with(
             {f_key({float_bits(0.25f), NAN_PLUS, NAN_MINUS, DENORMAL, NEG_DENORMAL, HALF}),
              s_key(S_STRINGS), N_KEY, D_FLOATS, D_STRINGS, M_KEY}),
         "changed: 1 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a string deleted: the bytes after the zero bytes of the others stay", edit(7, {}),
         template_with({f_key(F_BITS), s_key({S_STRINGS[1], S_STRINGS[2]}), N_KEY, D_FLOATS,
                        D_STRINGS, M_KEY}),
         "changed: 0 value(s), +0/-1 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a line inserted after a single value joins it, type and tag kept",
         edit(10, {"N=640", "N=5"}),
         template_with({f_key(F_BITS), s_key(S_STRINGS), tagged(int_array("N", {640, 5}), 3),
                        D_FLOATS, D_STRINGS, M_KEY}),
         "changed: 0 value(s), +1/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"adjacent keys of one name: a string edit stays with the strings", edit(12, {"D=w"}),
         template_with({f_key(F_BITS), s_key(S_STRINGS), N_KEY, D_FLOATS,
                        tagged(string_array("D", {"w", "v"}), 5), M_KEY}),
         "changed: 1 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a line between two keys of its name joins the one above", edit(12, {"D=2", "D=u"}),
         template_with({f_key(F_BITS), s_key(S_STRINGS), N_KEY,
                        tagged(float_array("D", {1.5f, 2.0f}), 4), D_STRINGS, M_KEY}),
         "changed: 0 value(s), +1/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a single value deleted is removed", edit(10, {}),
         template_with({f_key(F_BITS), s_key(S_STRINGS), D_FLOATS, D_STRINGS, M_KEY}),
         "changed: 0 value(s), +0/-0 element(s), +0/-1 key(s), +0/-0 section(s)\n"},
        {"an array with every line deleted stays, empty, at the end", edit(11, {}),
         template_with({f_key(F_BITS), s_key(S_STRINGS), N_KEY, D_STRINGS, M_KEY,
                        tagged(float_array("D", {}), 4)}),
         "changed: 0 value(s), +0/-1 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a line of a new name is a new key typed from its text", edit(10, {"N=640", "Q=7"}),
         template_with(
             {f_key(F_BITS), s_key(S_STRINGS), N_KEY, int_key("Q", 7), D_FLOATS, D_STRINGS, M_KEY}),
         "changed: 0 value(s), +0/-0 element(s), +1/-0 key(s), +0/-0 section(s)\n"},
        {"a pasted, edited copy of a section above it is the new one",
         "[Other]\nK=2\n" + text_of(TEXT),
         template_with(MAIN_KEYS, {section("Other", {int_key("K", 2)})}),
         "changed: 0 value(s), +0/-0 element(s), +1/-0 key(s), +1/-0 section(s)\n"},
        {"a pasted, edited copy after it likewise", text_of(TEXT) + "[Other]\nK=2\n",
         template_with(MAIN_KEYS, {}, {OTHER, section("Other", {int_key("K", 2)})}),
         "changed: 0 value(s), +0/-0 element(s), +1/-0 key(s), +1/-0 section(s)\n"},
        {"a section removed", edit(16, {}, 2), template_with(MAIN_KEYS, {}, {}),
         "changed: 0 value(s), +0/-0 element(s), +0/-0 key(s), +0/-1 section(s)\n"},
        {"a multi-line string left alone keeps its bytes beside an edit", edit(13, {"D=z"}),
         template_with({f_key(F_BITS), s_key(S_STRINGS), N_KEY, D_FLOATS,
                        tagged(string_array("D", {"u", "z"}), 5), M_KEY}),
         "changed: 1 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a BOM, blank lines and comments are skipped",
         "\xEF\xBB\xBF" + edit(10, {"; a note", "", "# another", "N=640", ""}),
         template_with(MAIN_KEYS), "changed: nothing\n"},
        {"CR LF text whose last line ends in LF",
         [] {
             std::string crlf;
             for (const std::string& line : TEXT) {
                 crlf += line + "\r\n";
             }
             crlf.erase(crlf.size() - 2, 1);
             return crlf;
         }(),
         template_with(MAIN_KEYS), "changed: nothing\n"},
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome packed = pack_text(build_reg(template_with(MAIN_KEYS)), c.text);
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_EQ(packed.reg, build_reg(c.after));
        if (!c.summary.empty()) {
            EXPECT_EQ(packed.summary, c.summary);
        }
    }
}

// The pack without an observer (as dovrin-pack writes a file): the merge
// then lists units from the lengths the alignment noted, not from the text.
outcome pack_quietly(const std::string& reg, const std::string& ini)
{
    packed_reg packed;
    pack_failure failure;
    outcome result{1, "", "", "", ""};
    result.status = pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                             ini.data(), ini.size(), &packed, &failure);
    if (result.status == 0) {
        std::vector<unsigned char> bytes = packed_reg_bytes(packed);
        result.reg.assign(bytes.begin(), bytes.end());
    } else {
        report_pack_failure(message_sink{append_message, &result.message}, failure, "T.reg");
    }
    return result;
}

// Keys left alone in full are copied as their records, and the kept runs
// of a key an edit splits as runs of its bytes: next to an edited key of
// the same name, each keeps its elements' bits and its tag and type byte;
// sections left alone are copied in either layout of their records.
TEST(PackMerge, KeptRunsAndWholeKeysKeepTheirBytesAndTags)
{
    const std::vector<uint32_t> first = {NAN_PLUS, DENORMAL, HALF};
    const std::vector<uint32_t> second = {NEG_DENORMAL, NAN_MINUS, EIGHTH_128, HALF};
    auto a1 = [](std::vector<uint32_t> bits) { return tagged(float_bits_array("A", bits), 11); };
    auto a2 = [](std::vector<uint32_t> bits) { return tagged(float_bits_array("A", bits), 12); };
    auto b = [](std::vector<int32_t> values) { return tagged(int_array("B", values), 13); };
    auto file = [](std::vector<key_desc> keys, bool records_before_body) {
        section_desc alone = tagged(section("Alone", {tagged(string_key("Z", "z\0hidden"), 14),
                                                      tagged(float_bits_key("Y", NAN_MINUS), 15)}),
                                    16);
        alone.records_before_body = records_before_body;
        file_desc f;
        f.sections = {tagged(section("Main", std::move(keys)), 9), alone, OTHER};
        return f;
    };
    const std::vector<std::string> text = {"[Main]",      "A=nan", "A=0.000000", "A=0.500000",
                                           "A=-0.000000", "A=nan", "A=0.007812", "A=0.500000",
                                           "B=1",         "B=2",   "B=3",        "[Alone]",
                                           "Z=z",         "Y=nan", "[Other]",    "K=1"};
    auto edited = [&](size_t at, std::vector<std::string> lines, size_t remove) {
        std::vector<std::string> e = text;
        e.erase(e.begin() + static_cast<std::ptrdiff_t>(at),
                e.begin() + static_cast<std::ptrdiff_t>(at + remove));
        e.insert(e.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
        return text_of(e);
    };
    struct run_case {
        const char* what;
        std::string text;
        std::vector<key_desc> after;
    };
    const std::vector<run_case> cases = {
        {"the second A's middle element changed",
         edited(5, {"A=2"}, 1),
         {a1(first), a2({NEG_DENORMAL, float_bits(2.0f), EIGHTH_128, HALF}), b({1, 2, 3})}},
        {"the second A's first element deleted",
         edited(4, {}, 1),
         {a1(first), a2({NAN_MINUS, EIGHTH_128, HALF}), b({1, 2, 3})}},
        {"a line after the first A joins it, the second A whole",
         edited(4, {"A=7", "A=-0.000000"}, 1),
         {a1({NAN_PLUS, DENORMAL, HALF, float_bits(7.0f)}), a2(second), b({1, 2, 3})}},
        {"a line inside B: its kept runs around it, in order",
         edited(9, {"B=9", "B=2"}, 1),
         {a1(first), a2(second), b({1, 9, 2, 3})}},
        {"B's last element changed: its kept run before it",
         edited(10, {"B=4"}, 1),
         {a1(first), a2(second), b({1, 2, 4})}},
    };
    for (bool records_before_body : {false, true}) {
        const std::string reg =
            build_reg(file({a1(first), a2(second), b({1, 2, 3})}, records_before_body));
        EXPECT_EQ(convert(reg), text_of(text));
        for (const run_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (records_before_body ? ", records first" : ""));
            const std::string expected = build_reg(file(c.after, false));
            outcome quiet = pack_quietly(reg, c.text);
            ASSERT_EQ(quiet.status, 0) << quiet.message;
            EXPECT_EQ(quiet.reg, expected);
            outcome observed = pack_text(reg, c.text);
            ASSERT_EQ(observed.status, 0) << observed.message;
            EXPECT_EQ(observed.reg, expected);
        }
    }
}

// Edits near a section's head and near its tail, in one text: the keys
// between them are copied whole, and every element left alone keeps its
// bytes (a float's bits that six decimals hide, a string's bytes after a
// zero byte), whether or not every string of the section shows all its
// bytes (its units are then listed from their lengths alone).
TEST(PackMerge, EditsAtBothEndsOfASectionKeepEverythingBetween)
{
    auto w = [](std::vector<std::string> strings) {
        return tagged(string_array("W", std::move(strings)), 21);
    };
    auto t = [](std::vector<std::string> strings) {
        return tagged(string_array("T", std::move(strings)), 24);
    };
    const key_desc hidden = tagged(string_array("H", {std::string("h\0x", 3), "k"}), 22);
    const key_desc shown = tagged(string_array("H", {std::string(300, 'h'), "k"}), 22);
    const key_desc floats = tagged(float_bits_array("F", {NAN_PLUS, DENORMAL, EIGHTH_128}), 23);
    auto file = [&](const key_desc& h, std::vector<key_desc> ends) {
        file_desc f;
        f.sections = {tagged(section("Main", {ends[0], h, floats, ends[1]}), 9), OTHER};
        return f;
    };
    struct ends_case {
        const char* what;
        std::vector<std::string> head, tail; // W's lines and T's in the text
        std::vector<key_desc> after;
    };
    const std::vector<ends_case> cases = {
        {"the first and the last element changed",
         {"W=z", "W=q", "W=r"},
         {"T=s", "T=t", "T=y"},
         {w({"z", "q", "r"}), t({"s", "t", "y"})}},
        {"a line inserted first and one deleted last",
         {"W=n", "W=p", "W=q", "W=r"},
         {"T=s", "T=t"},
         {w({"n", "p", "q", "r"}), t({"s", "t"})}},
        {"the section line's next line deleted, a line added last",
         {"W=q", "W=r"},
         {"T=s", "T=t", "T=u", "T=v"},
         {w({"q", "r"}), t({"s", "t", "u", "v"})}},
    };
    for (const key_desc* h : {&hidden, &shown}) {
        const std::string reg = build_reg(file(*h, {w({"p", "q", "r"}), t({"s", "t", "u"})}));
        const std::string h_lines =
            h == &hidden ? "H=h\nH=k\n" : "H=" + std::string(300, 'h') + "\nH=k\n";
        const std::string middle = h_lines + "F=nan\nF=0.000000\nF=0.007812\n";
        EXPECT_EQ(convert(reg),
                  "[Main]\nW=p\nW=q\nW=r\n" + middle + "T=s\nT=t\nT=u\n[Other]\nK=1\n");
        for (const ends_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (h == &hidden ? ", a hidden byte" : ""));
            std::string text = "[Main]\n";
            for (const std::string& line : c.head) {
                text += line + "\n";
            }
            text += middle;
            for (const std::string& line : c.tail) {
                text += line + "\n";
            }
            text += "[Other]\nK=1\n";
            const std::string expected = build_reg(file(*h, c.after));
            outcome quiet = pack_quietly(reg, text);
            ASSERT_EQ(quiet.status, 0) << quiet.message;
            EXPECT_EQ(quiet.reg, expected);
            outcome observed = pack_text(reg, text);
            ASSERT_EQ(observed.status, 0) << observed.message;
            EXPECT_EQ(observed.reg, expected);
        }
    }
}

// A changed line is compared with its element's text before it may keep
// the element's bytes: values of every length from 1 to 40 bytes, each
// changed at one byte only (every position in turn), come out changed.
TEST(PackMerge, AValueChangedInOneByteAnywhereIsChanged)
{
    std::vector<std::string> values;
    for (size_t length = 1; length <= 40; ++length) {
        std::string value;
        for (size_t i = 0; i < length; ++i) {
            value += static_cast<char>('a' + (i * 7 + length) % 26);
        }
        values.push_back(value);
    }
    auto file = [](std::vector<std::string> strings) {
        file_desc f;
        f.sections = {
            tagged(section("Main", {tagged(string_array("S", std::move(strings)), 2)}), 9), OTHER};
        return f;
    };
    const std::string reg = build_reg(file(values));
    for (size_t at = 0; at < values.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::vector<std::string> changed = values;
        std::vector<std::string> lines = {"[Main]"};
        for (std::string& value : changed) {
            if (at < value.size()) {
                value[at] = value[at] == 'z' ? 'a' : static_cast<char>(value[at] + 1);
            }
            lines.push_back("S=" + value);
        }
        lines.insert(lines.end(), {"[Other]", "K=1"});
        outcome packed = pack_quietly(reg, text_of(lines));
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_EQ(packed.reg, build_reg(file(changed)));
    }
}

// A key grown past 65,535 elements by a line inserted between its kept
// runs is refused at the line of its 65,536th element, as the text shows it.
TEST(PackMerge, AKeyPastItsElementCountIsNamedAtThatElementsLine)
{
    file_desc f;
    f.sections = {section("S", {int_array("B", std::vector<int32_t>(65535, 3))})};
    const std::string reg = build_reg(f);
    std::string text = "[S]\n";
    for (int i = 0; i < 65535; ++i) {
        text += i == 100 ? "B=1\nB=3\n" : "B=3\n";
    }
    for (auto packer : {pack_quietly, pack_text}) {
        outcome packed = packer(reg, text);
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(packed.message, "failed: line 65537: more than 65535 values for one key\n");
    }
}

// Of two elements that show the same text, the one whose line the user
// changed is the one replaced, wherever the search matched the line left
// alone: the other keeps the bytes its text hides.
TEST(PackMerge, OfTwoEqualLinesTheChangedOneIsReplaced)
{
    using namespace std::string_literals;
    struct twin_case {
        const char* what;
        file_desc before;
        std::string text;
        file_desc after;
        std::string keys_removed;
    };
    auto section_t = [](std::vector<key_desc> keys) {
        file_desc file;
        file.sections = {section("T", std::move(keys))};
        return file;
    };
    const key_desc twins = string_array("A", {"a\0x"s, "a\0y"s});
    const std::vector<twin_case> cases = {
        {"the first changed, a key after it deleted",
         section_t({twins, string_key("B", "a"), int_key("B", 1)}), "[T]\nA=q\nA=a\nB=a\n",
         section_t({string_array("A", {"q", "a\0y"s}), string_key("B", "a")}), "+0/-1"},
        {"the first changed, the text's last line without its line end",
         section_t({string_array("A", {"a\0x"s, "a"}), string_array("C", {"", "b"})}),
         "[T]\nA=zz\nA=a\nC=\nC=b",
         section_t({string_array("A", {"zz", "a"}), string_array("C", {"", "b"})}), "+0/-0"},
        {"the second changed, a key before them deleted",
         section_t({int_key("B", 1), twins, string_key("C", "c")}), "[T]\nA=a\nA=q\nC=c\n",
         section_t({string_array("A", {"a\0x"s, "q"}), string_key("C", "c")}), "+0/-1"},
    };
    for (const twin_case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome packed = pack_text(build_reg(c.before), c.text);
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_EQ(packed.reg, build_reg(c.after));
        EXPECT_EQ(packed.summary, "changed: 1 value(s), +0/-0 element(s), " + c.keys_removed +
                                      " key(s), +0/-0 section(s)\n");
    }
}

// A line of a string or name holding a newline, or of a key whose name
// starts with '[', can look like a section line of the section it is in:
// it stays a line of its value, and the section keeps its lines.
TEST(PackMerge, LinesThatLookLikeTheSectionLineStayInTheirValues)
{
    struct look_alike_case {
        const char* what;
        std::vector<key_desc> before;
        std::string text;
        std::vector<key_desc> after;
        const char* summary;
    };
    const key_desc strings = string_array("s", {"x\n[T]", "x\n[T]"});
    const std::vector<look_alike_case> cases = {
        {"two strings that end in the section line, a value after them changed",
         {string_key("[x]", ""), strings, int_key("n", 1)},
         "[T]\n[x]=\ns=x\n[T]\ns=x\n[T]\nn=2\n",
         {string_key("[x]", ""), strings, int_key("n", 2)},
         "changed: 1 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
        {"a name and a string of two lines each, a line inserted after them",
         {string_key("n\nm", "x\n[T]"), float_array("n\nm", {1.0f, 2.0f}), float_key("[", 0.25f),
          float_key("]", 0.5f)},
         "[T]\nn\nm=x\n[T]\nn\nm=1.000000\nn\nm=2.000000\n[=0.250000\n[=19.25\n]=0.500000\n",
         {string_key("n\nm", "x\n[T]"), float_array("n\nm", {1.0f, 2.0f}),
          float_array("[", {0.25f, 19.25f}), float_key("]", 0.5f)},
         "changed: 0 value(s), +1/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n"},
    };
    for (const look_alike_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_desc before, after;
        before.sections = {section("T", c.before)};
        after.sections = {section("T", c.after)};
        outcome packed = pack_text(build_reg(before), c.text);
        ASSERT_EQ(packed.status, 0) << packed.message;
        EXPECT_EQ(packed.reg, build_reg(after));
        EXPECT_EQ(packed.summary, c.summary);
    }
}

// A line whose text is exactly an element of a later key of its name takes
// that element (its hidden bits kept); the int lines after it still pair in
// order with the int key before it, which alone gives them back as
// written, rather than join the float key above them.
TEST(PackMerge, IntLinesAfterAKeptFloatOfTheirNameStayInts)
{
    auto section_of = [](std::vector<key_desc> keys) {
        file_desc file;
        file.sections.push_back(section("S", std::move(keys)));
        return file;
    };
    const uint32_t hidden_five = float_bits(5.0f) + 1; // shown as 5.000000
    outcome packed =
        pack_text(build_reg(section_of({int_array("t", {1, 2, 3, 4, 5, 6, 7, 8}), int_key("x", 0),
                                        float_bits_key("t", hidden_five)})),
                  "[S]\nt=5.000000\nt=12\nt=13\nt=14\nt=15\nt=16\nt=17\nt=18\nx=1\nt=6\n");
    ASSERT_EQ(packed.status, 0) << packed.message;
    EXPECT_EQ(packed.reg, build_reg(section_of({float_bits_key("t", hidden_five),
                                                int_array("t", {12, 13, 14, 15, 16, 17, 18}),
                                                int_key("x", 1), int_array("t", {6})})));
    EXPECT_EQ(packed.summary,
              "changed: 9 value(s), +0/-0 element(s), +0/-0 key(s), +0/-0 section(s)\n");
}

TEST(PackMerge, AMovedLineBecomesANewKey)
{
    // N moved to the end of [Main]: removed from its place, a new key with
    // tag 0 where it now sits.
    std::vector<std::string> moved = TEXT;
    moved.erase(moved.begin() + 10);
    moved.insert(moved.begin() + 15, "N=640");
    outcome packed = pack_text(build_reg(template_with(MAIN_KEYS)), text_of(moved));
    ASSERT_EQ(packed.status, 0) << packed.message;
    EXPECT_EQ(packed.reg, build_reg(template_with({f_key(F_BITS), s_key(S_STRINGS), D_FLOATS,
                                                   D_STRINGS, M_KEY, int_key("N", 640)})));
    EXPECT_EQ(packed.summary,
              "changed: 0 value(s), +0/-0 element(s), +1/-1 key(s), +0/-0 section(s)\n");
}

TEST(PackMerge, RefusalsNameTheLine)
{
    struct refusal_case {
        const char* what;
        std::string text;
        std::string message;
    };
    const std::vector<refusal_case> cases = {
        {"a float edited to text fails, never becoming a string of the next key",
         edit(11, {"D=abc"}), "failed: line 12: not a decimal number, as this float32 key needs\n"},
        {"a line between two keys of its name that its key above cannot take",
         edit(12, {"D=x", "D=u"}),
         "failed: line 13: not a decimal number, as this float32 key needs\n"},
        {"one line of a multi-line string changed: its lines are ordinary lines", edit(15, {"l3"}),
         "failed: line 16: neither a section line nor a name=value line\n"},
        {"spaces around '=' hiding a key", edit(10, {"N = 2560"}),
         "failed: line 11: spaces around '=' (without them the name is a key of this section)\n"},
        {"spaces inside a section line hiding a section", edit(16, {"[ Other ]"}),
         "failed: line 17: spaces inside '[ ]' (without them the name is a section of the "
         "template)\n"},
        {"a wrong first section line is named, not the kept lines after it", edit(0, {"[ Main ]"}),
         "failed: line 1: spaces inside '[ ]' (without them the name is a section of the "
         "template)\n"},
        {"an unclosed first section line", edit(0, {"[Main"}),
         "failed: line 1: a section line without its closing ']'\n"},
        {"a stray CR in LF text", edit(10, {"N=640\r"}),
         "failed: line 11: this line ends in CR but the text's lines end in LF (mixed line "
         "ends)\n"},
        {"UTF-16 text", "\xFF\xFE[\0M\0", "failed: line 1: UTF-16 text (save it as UTF-8)\n"},
        {"UTF-16 text, big-endian", std::string("\xFE\xFF\0[", 4),
         "failed: line 1: UTF-16 text (save it as UTF-8)\n"},
        {"the empty text", "",
         "failed: the text shares no section line with the template (use --new to write a file "
         "from the text alone)\n"},
        {"a text of another file", "[X]\na=1\n",
         "failed: the text shares no section line with the template (use --new to write a file "
         "from the text alone)\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome packed = pack_text(build_reg(template_with(MAIN_KEYS)), c.text);
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(packed.message, c.message);
    }
}

TEST(PackMerge, ChangeRecordsNameEachChange)
{
    std::vector<std::string> edited = TEXT;
    edited[1] = "F=0.25";                               // a value changed
    edited.erase(edited.begin() + 7);                   // S=a removed
    edited.insert(edited.begin() + 10, "Q=\\\x01\xff"); // a new key after N=640
    outcome packed = pack_text(build_reg(template_with(MAIN_KEYS)), text_of(edited));
    ASSERT_EQ(packed.status, 0) << packed.message;
    EXPECT_EQ(packed.changes, "line 2: [Main] F: 0.007812 -> 0.25\n"
                              "line 11: [Main] Q: (none) -> \\\\\\x01\\xff\n"
                              "template line 8: [Main] S: a -> (none)\n");
    EXPECT_EQ(packed.summary,
              "changed: 1 value(s), +0/-1 element(s), +1/-0 key(s), +0/-0 section(s)\n");
}

// Line edits of generated templates' texts (lines deleted, repeated,
// moved, a section pasted again): the pack gives a file or one failure
// naming a line (or the text sharing no section), never anything else; a
// file is whole, and its own text packs back to the very same bytes with
// nothing changed.
TEST(PackMerge, LineEditsOfGeneratedTemplatesPackOrFailAtALine)
{
    std::mt19937 rng(515);
    uint32_t packed_files = 0;
    auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    for (int f = 0; f < 1500; ++f) {
        file_desc desc = random_file_desc(&rng);
        std::string reg = build_reg(desc);
        std::string text = expected_ini(desc);
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end + 1 - at));
            at = end + 1;
        }
        for (uint32_t edits = 1 + below(4); edits > 0 && !lines.empty(); --edits) {
            size_t at = below(static_cast<uint32_t>(lines.size()));
            size_t to = below(static_cast<uint32_t>(lines.size()));
            switch (below(4)) {
            case 0:
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 1:
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(to), lines[at]);
                break;
            case 2: {
                std::string moved = lines[at];
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                lines.insert(
                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(to, lines.size())), moved);
                break;
            }
            default: {
                // A copy of the lines from a section line to the next.
                size_t first = at;
                while (first > 0 && lines[first][0] != '[') {
                    --first;
                }
                size_t last = first + 1;
                while (last < lines.size() && lines[last][0] != '[') {
                    ++last;
                }
                std::vector<std::string> copy(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                              lines.begin() + static_cast<std::ptrdiff_t>(last));
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last), copy.begin(),
                             copy.end());
            }
            }
        }
        std::string edited;
        for (const std::string& line : lines) {
            edited += line;
        }
        SCOPED_TRACE("file " + std::to_string(f));
        outcome packed = pack_text(reg, edited);
        if (packed.status != 0) {
            bool names_line = packed.message.rfind("failed: line ", 0) == 0;
            bool unshared = packed.message.rfind("failed: the text shares no section", 0) == 0;
            EXPECT_TRUE(names_line || unshared) << packed.message;
            continue;
        }
        ++packed_files;
        // The file is whole, and its own text packs back to it unchanged.
        std::string back = convert(packed.reg);
        outcome same = pack_text(packed.reg, back);
        ASSERT_EQ(same.status, 0) << same.message;
        EXPECT_EQ(same.reg, packed.reg);
        EXPECT_EQ(same.summary, "changed: nothing\n");
    }
    // Most edits pack: the property is not only about failures.
    EXPECT_GT(packed_files, 1500u / 2);
}

} // namespace
