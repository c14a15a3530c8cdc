// dovrin-pack over edited texts of generated templates: every edit a user
// makes of the converter's text of a template (elements and sections
// deleted, values changed, elements, keys and sections inserted, an edited
// copy of a section pasted, skipped lines added) either packs into a file
// that converts back to the edited text and keeps, for every line left
// alone, the template's bytes, type byte and tags, or fails at the line
// the rules name (see pack_edits.h for the properties).
//
// The templates hide what the text cannot show: floats whose six decimals
// hide digits, NaN payloads of both signs, denormals, strings and names
// with bytes after a zero byte, and runs of adjacent keys of one name. The
// seed is fixed and the count bounded; a failure names the file's seed.
// DOVRIN_PROPERTY_SEED=N in the environment runs the property TESTs from
// the base N instead (other bases find other edits); unset, the committed
// base is used.
#include "pack_edits.h"
#include "random_reg.h"
#include "reg_builder.h"
#include "run_program.h"

#include "lib/messages.h"
#include "pack/pack_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t DEFAULT_SEED = 20261221;
constexpr uint32_t TEMPLATES = 8000;
constexpr uint32_t EDITS_PER_TEMPLATE = 4;

// The committed base, or DOVRIN_PROPERTY_SEED where it is set (a text
// that is not a number fails the test rather than run the default).
uint32_t seed_base()
{
    const char* text = std::getenv("DOVRIN_PROPERTY_SEED");
    if (text == nullptr || *text == '\0') {
        return DEFAULT_SEED;
    }
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value > UINT32_MAX) {
        ADD_FAILURE() << "DOVRIN_PROPERTY_SEED is not a 32-bit number: " << text;
    }
    return static_cast<uint32_t>(value);
}

uint32_t below(std::mt19937* rng, uint32_t bound)
{
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*rng);
}

template <typename T, size_t N>
const T& any_of(std::mt19937* rng, const T (&items)[N])
{
    return items[below(rng, N)];
}

// Bits that six decimals hide: neighbours that print alike, NaN payloads of
// both signs (quiet and signalling), denormals, and plain values.
uint32_t hidden_float(std::mt19937* rng)
{
    static const uint32_t bits[] = {
        0x3C000000u, 0x3C000001u, 0x3BFFFFFFu, 0x3DCCCCCDu, 0x3DCCCCCEu, 0x7FC00001u,
        0xFFC12345u, 0x7F800001u, 0xFF800001u, 0x7FC00000u, 0x00000001u, 0x80000001u,
        0x00000123u, 0x807FFFFFu, 0x3FC00000u, 0x80000000u, 0x7F800000u, 0x4479FFFFu,
    };
    return below(rng, 4) == 0 ? static_cast<uint32_t>((*rng)()) : any_of(rng, bits);
}

std::string hidden_string(std::mt19937* rng)
{
    using namespace std::string_literals;
    static const std::string strings[] = {"a\0b"s, "c\0"s, "\0hidden"s,  "plain",
                                          "",      "x y",  "two\nlines", "[x]",
                                          "=",     "1",    "2.500000"};
    return any_of(rng, strings);
}

std::string key_name(std::mt19937* rng)
{
    using namespace std::string_literals;
    static const std::string names[] = {"Width", "Scale", "Tags", "F",     "S",     "X",
                                        "",      "k=v",   "n\nm", "a\0x"s, "Steps", "Mode"};
    return below(rng, 5) == 0 ? any_of(rng, names)
                              : any_of(rng, names) + std::to_string(below(rng, 3));
}

key_desc hidden_key(std::mt19937* rng, std::string name)
{
    uint32_t count = below(rng, 5);
    bool single = below(rng, 3) == 0;
    if (single) {
        count = 1;
    }
    key_desc key;
    switch (below(rng, 3)) {
    case 0: {
        std::vector<int32_t> values;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(static_cast<int32_t>(below(rng, 4) == 0 ? (*rng)() : below(rng, 10)));
        }
        key = single ? int_key(name, values[0]) : int_array(name, values);
        break;
    }
    case 1: {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(hidden_float(rng));
        }
        key = single ? float_bits_key(name, values[0]) : float_bits_array(name, values);
        break;
    }
    default: {
        std::vector<std::string> values;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(hidden_string(rng));
        }
        key = single ? string_key(name, values[0]) : string_array(name, values);
    }
    }
    key.tag = static_cast<uint16_t>((*rng)());
    return key;
}

// Keys with hidden bits, some in runs of two or three adjacent keys of one
// name (of one type or of several).
file_desc hidden_bits_file(std::mt19937* rng)
{
    using namespace std::string_literals;
    static const std::string section_names[] = {"Main", "Video", "Audio",   "",
                                                "a]b",  "n\nm",  "z\0tail"s};
    file_desc file;
    uint32_t sections = below(rng, 5);
    for (uint32_t s = 0; s < sections; ++s) {
        std::string plain_name = std::to_string(below(rng, 4));
        plain_name.insert(0, 1, 'S');
        section_desc sec =
            section(below(rng, 4) == 0 ? any_of(rng, section_names) : plain_name, {});
        sec.tag = static_cast<uint16_t>((*rng)());
        uint32_t keys = below(rng, 7);
        for (uint32_t k = 0; k < keys; ++k) {
            std::string name = key_name(rng);
            uint32_t run = below(rng, 4) == 0 ? 2 + below(rng, 2) : 1;
            for (uint32_t r = 0; r < run; ++r) {
                sec.keys.push_back(hidden_key(rng, name));
            }
        }
        sec.records_before_body = below(rng, 8) == 0;
        file.sections.push_back(sec);
    }
    return file;
}

file_desc template_for(uint32_t seed)
{
    std::mt19937 rng(seed);
    return below(&rng, 4) == 0 ? random_file_desc(&rng) : hidden_bits_file(&rng);
}

// Writes a failing case where dovrin-pack can be run on it by hand.
std::string keep_failure(const std::string& reg, const std::string& text)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/pack_property_failure";
    std::ofstream(base + ".reg", std::ios::binary) << reg;
    std::ofstream(base + ".ini", std::ios::binary) << text;
    return "dovrin-pack " + base + ".reg " + base + ".ini";
}

// The property over generated templates and edits: in-process, each
// template's edits from a seed of their own, named on failure.
// Each of template `seed`'s edits packed and checked: what the first that
// breaks a rule breaks, or "". Counts the edits made wrong and the units
// checked strictly.
std::string broken_edit_of(uint32_t seed, uint32_t* faults, uint32_t* certain)
{
    std::string reg = build_reg(template_for(seed));
    std::vector<text_unit> units;
    if (!walk_units(reg, &units)) {
        return "the template does not walk";
    }
    std::mt19937 rng(seed);
    for (uint32_t j = 0; j < EDITS_PER_TEMPLATE; ++j) {
        edit_choices choices{&rng};
        text_edit edit = make_edit(units, &choices, EDIT_KINDS_CHECKED);
        *faults += edit.fault != edit_fault::NONE ? 1u : 0u;
        for (const kept_unit& kept : edit.kept) {
            *certain += kept.certain ? 1u : 0u;
        }
        std::string broken = check_edit(reg, units, edit);
        if (!broken.empty()) {
            return "edit " + std::to_string(j) + " (" + keep_failure(reg, edit.text) +
                   "): " + broken;
        }
    }
    return "";
}

TEST(PackEditProperty, EveryEditPacksAsTheRulesSayOrFailsWhereTheyName)
{
    const uint32_t SEED = seed_base();
    uint32_t faults = 0;
    uint32_t certain = 0;
    for (uint32_t i = 0; i < TEMPLATES; ++i) {
        std::string broken = broken_edit_of(SEED + i, &faults, &certain);
        ASSERT_TRUE(broken.empty()) << "template seed " << SEED + i << ", " << broken;
    }
    // The generator reaches both outcomes and the strict form of the check.
    EXPECT_GT(faults, TEMPLATES / 10);
    EXPECT_GT(certain, TEMPLATES);
}

// Templates of other seed bases where the property found a fault of the
// core that the committed base does not reach (a line right after a kept
// line of its name fell through to a key before it that could take it).
TEST(PackEditProperty, TemplatesOfOtherBasesWhereFaultsWereFound)
{
    uint32_t faults = 0;
    uint32_t certain = 0;
    for (uint32_t seed : {5001923u, 20006886u}) {
        EXPECT_EQ(broken_edit_of(seed, &faults, &certain), "") << "template seed " << seed;
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// A few edits through the built dovrin-pack: the file it writes is the one
// pack_reg makes, and a failure is the same one line.
TEST(PackEditProperty, TheProgramPacksEditsAsTheCoreDoes)
{
    const uint32_t SEED = seed_base();
    scratch_dir dir;
    for (uint32_t i = 0; i < 24; ++i) {
        uint32_t seed = SEED + i;
        std::string reg = build_reg(template_for(seed));
        std::vector<text_unit> units;
        ASSERT_TRUE(walk_units(reg, &units));
        std::mt19937 rng(seed);
        edit_choices choices{&rng};
        text_edit edit = make_edit(units, &choices, EDIT_KINDS_CHECKED);
        SCOPED_TRACE("template seed " + std::to_string(seed) + "\n" + edit.text);
        std::string t = write_file_in(dir, "t.reg", reg);
        std::string ini = write_file_in(dir, "t.ini", edit.text);
        std::string out = dir.path + "/out.reg";
        std::remove(out.c_str());
        run_result run = run_dovrin_pack({t, ini, "-o", out});
        ASSERT_TRUE(run.exited) << "signal " << run.signal;

        packed_reg packed;
        pack_failure failure;
        int status = pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                              edit.text.data(), edit.text.size(), &packed, &failure);
        EXPECT_EQ(run.exit_status, status);
        if (status == 0) {
            std::vector<unsigned char> bytes = packed_reg_bytes(packed);
            EXPECT_EQ(read_file(out), std::string(bytes.begin(), bytes.end()));
        } else {
            std::string message;
            report_pack_failure(message_sink{append_message, &message}, failure, t.c_str());
            EXPECT_EQ(run.err, message);
            EXPECT_EQ(read_file(out), "");
        }
    }
}

// A dry run names each removed or replaced element by the line of the
// template's text its unit starts at: counted over names and strings of
// several lines and sections of one name, whatever order the changes come
// in. The line must hold a unit of the change's key and old value (of
// equal lines, the merge may take either).
struct change_seen {
    size_t template_line;
    std::string key;
    std::string old_text;
};

void note_change(void* context, const pack_change& change)
{
    if (change.template_line == 0 || change.key == nullptr) {
        return;
    }
    auto text = [](const unsigned char* bytes, size_t size) {
        return std::string(reinterpret_cast<const char*>(bytes), size);
    };
    static_cast<std::vector<change_seen>*>(context)->push_back(
        {change.template_line, text(change.key, change.key_size),
         text(change.old_text, change.old_size)});
}

TEST(PackEditProperty, ChangesNameTheTemplateLineTheirElementStartsAt)
{
    const uint32_t SEED = seed_base();
    std::mt19937 rng(733);
    size_t named = 0;
    for (uint32_t i = 0; i < 600; ++i) {
        std::string reg = build_reg(template_for(SEED + i));
        std::vector<text_unit> units;
        ASSERT_TRUE(walk_units(reg, &units));
        std::vector<const text_unit*> unit_at_line(1, nullptr);
        std::string text;
        for (const text_unit& unit : units) {
            unit_at_line.push_back(&unit);
            unit_at_line.resize(
                unit_at_line.size() - 1 +
                    static_cast<size_t>(std::count(unit.text.begin(), unit.text.end(), '\n')),
                nullptr);
            uint32_t draw = below(&rng, 8);
            bool one_line = std::count(unit.text.begin(), unit.text.end(), '\n') == 1;
            if (unit.is_section || draw > 2) {
                text += unit.text;
            } else if (draw == 2 && one_line) {
                text += unit.text.substr(0, unit.text.find('=') + 1) + "7\n"; // a value changed
            }
        }
        std::vector<change_seen> seen;
        packed_reg packed;
        packed.observer.on_change = note_change;
        packed.observer.context = &seen;
        pack_failure failure;
        if (pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                     text.data(), text.size(), &packed, &failure) != 0) {
            continue; // e.g. a name of several lines whose value was cut from it
        }
        for (const change_seen& change : seen) {
            SCOPED_TRACE("template seed " + std::to_string(SEED + i) + ", template line " +
                         std::to_string(change.template_line));
            ASSERT_LT(change.template_line, unit_at_line.size());
            const text_unit* unit = unit_at_line[change.template_line];
            ASSERT_NE(unit, nullptr) << "a line inside a unit";
            ASSERT_FALSE(unit->is_section);
            EXPECT_EQ(unit->text, change.key + "=" + change.old_text + "\n");
            ++named;
        }
    }
    EXPECT_GT(named, 600u);
}

// ------------------------------------------------ smallest known faults

struct edit_row {
    const char* what;
    file_desc before;
    std::string ini;
    file_desc after; // in the canonical layout
};

file_desc file_of(std::vector<section_desc> sections)
{
    file_desc file;
    file.sections = std::move(sections);
    return file;
}

void expect_rows(const std::vector<edit_row>& rows)
{
    for (const edit_row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string reg = build_reg(row.before);
        packed_reg packed;
        pack_failure failure;
        int status = pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                              row.ini.data(), row.ini.size(), &packed, &failure);
        EXPECT_EQ(status, 0) << "line " << failure.line;
        if (status != 0) {
            continue;
        }
        std::vector<unsigned char> bytes = packed_reg_bytes(packed);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), build_reg(row.after));
    }
}

// Edits the property found the core to get wrong once, each in its
// smallest form, now right: the file each must give.
TEST(PackEditCases, FaultsFoundByThePropertyStayFixed)
{
    using namespace std::string_literals;
    const section_desc pasted = tagged(
        section("A", {tagged(int_key("k", 1), 11), tagged(float_bits_key("j", 0x3C000000u), 12)}),
        7);
    const section_desc pasted_copy = section("A", {int_key("k", 1), int_key("j", 9)});
    const std::vector<edit_row> rows = {
        {"deleting the first of two sections of one name leaves the second as it was",
         file_of({tagged(section("A", {tagged(float_key("k", 1.5f), 3)}), 1),
                  tagged(section("A", {tagged(int_key("k", 6), 4)}), 2)}),
         "[A]\nk=6\n", file_of({tagged(section("A", {tagged(int_key("k", 6), 4)}), 2)})},
        {"deleting lines before a section's only line leaves it as it was",
         file_of({section("A", {int_key("x", 1), float_bits_key("f", 0x80000001u)}),
                  section("B", {float_bits_array("f", {0x7FC00001u, 0x807FFFFFu})})}),
         "[A]\nf=-0.000000\n", file_of({section("A", {float_bits_key("f", 0x80000001u)})})},
        {"a value changed after a kept line of the second key of a run stays in that key",
         file_of({section("S", {int_array("Mode", {8, 5}),
                                float_bits_array("Mode", {0u, 0x3C000001u, 0x3FC00000u})})}),
         "[S]\nMode=8\nMode=0.000000\nMode=2.000000\nMode=1.500000\n",
         file_of({section("S", {int_array("Mode", {8}),
                                float_bits_array("Mode", {0u, 0x40000000u, 0x3FC00000u})})})},
        {"a string left alone after an inserted string keeps its bytes after a zero byte",
         file_of({section("S", {string_array("0", {"x y", "c\0"s, "[x]", "a\0b"s})})}),
         "[S]\n0=x y\n0=[x\n0=c\n",
         file_of({section("S", {string_array("0", {"x y", "[x", "c\0"s})})})},
        {"a string after an inserted one, then a blank line, keeps its hidden bytes",
         file_of({section("S", {string_array("M", {"c", "\0hidden"s})})}), "[S]\nM=c\nM=;9\nM=\n\n",
         file_of({section("S", {string_array("M", {"c", ";9", "\0hidden"s})})})},
        {"an unchanged section before a deleted one of two namesakes at the end",
         file_of({section("X", {}), section("A", {int_key("k", 1)}), tagged(section("B", {}), 5),
                  tagged(section("B", {}), 5)}),
         "[A]\nk=1\n[B]\n",
         file_of({section("A", {int_key("k", 1)}), tagged(section("B", {}), 5)})},
        {"a float left alone after deleted keys and before a new key keeps its bits",
         file_of({section("S", {int_key("", 1), float_array("r", {1.0f, 2.0f}),
                                float_bits_array("f", {0x3FC00000u, 0x84B93519u})})}),
         "[S]\nf=-0.000000\nn=a\nn=#\n",
         file_of({section("S", {float_bits_array("f", {0x84B93519u}), string_array("n", {"a", "#"}),
                                float_array("r", {})})})},
        // An array whose lines were all deleted goes to the end of its section.
        {"a kept line after an emptied array of its name stays in its own key",
         file_of({section("S", {tagged(int_key("W", 1), 1),
                                tagged(float_bits_array("W", {0x4479FFFFu}), 2),
                                tagged(float_bits_key("W", 0x5DBBD4D2u), 3)})}),
         "[S]\nW=1\nW=1691834209699627008.000000\n",
         file_of(
             {section("S", {tagged(int_key("W", 1), 1), tagged(float_bits_key("W", 0x5DBBD4D2u), 3),
                            tagged(float_bits_array("W", {}), 2)})})},
        // 0.0078125 is shown as 0.007812, which reads back as 0x3BFFFBCE.
        {"an edited copy pasted before the section is the new one", file_of({pasted}),
         "[A]\nk=1\nj=9\n[A]\nk=1\nj=0.007812\n[N]\n",
         file_of({pasted_copy, pasted, section("N", {})})},
        {"an edited copy pasted after the section is the new one", file_of({pasted}),
         "[N]\n[A]\nk=1\nj=0.007812\n[A]\nk=1\nj=9\n",
         file_of({section("N", {}), pasted, pasted_copy})},
        // The search matches the second line of the kept string with the
        // deleted section's line of that text: the string is still kept.
        {"a string of two lines left alone after a changed one keeps its key",
         file_of({tagged(section("S", {tagged(string_key("a", "two\nlines"), 1),
                                       tagged(string_key("b", "two\nlines"), 2)}),
                         8),
                  section("T", {string_key("c", "two\nlines")})}),
         "[S]\na=x\nb=two\nlines\n[N]\n",
         file_of({tagged(section("S", {tagged(string_key("a", "x"), 1),
                                       tagged(string_key("b", "two\nlines"), 2)}),
                         8),
                  section("N", {})})},
        // The search sets a single matched line among edits on both sides
        // aside as a chance match; the pairing still keeps it.
        {"a string left alone between changed strings of its array keeps its bytes",
         file_of({section("S", {string_array("a", {"1", "c\0"s, "2.500000"})})}),
         "[S]\na=x1\na=x2\na=c\na=x3\na=0\n",
         file_of({section("S", {string_array("a", {"x1", "x2", "c\0"s, "x3", "0"})})})},
        {"a line inserted after a key, before a kept line of its namesake, joins the key",
         file_of({section("S", {int_array("k", {1}), string_key("s", "a"),
                                float_bits_array("k", {0x3C000000u, 0x40000000u, 0x40800000u})})}),
         "[S]\nk=1\nk=7\ns=b\nk=0.007812\nk=3.000000\nk=6.000000\n",
         file_of({section("S", {int_array("k", {1, 7}), string_key("s", "b"),
                                float_bits_array("k", {0x3C000000u, 0x40400000u, 0x40C00000u})})})},
        {"a kept line that a float key of its name would re-type takes its int key",
         file_of({section("A", {tagged(float_key("", 1.5f), 1), tagged(string_key("s", "a"), 2),
                                tagged(int_key("", 7), 3)})}),
         "[A]\nn=1\n=7\nm=2\no=3\n",
         file_of({section("A", {int_key("n", 1), tagged(int_key("", 7), 3), int_key("m", 2),
                                int_key("o", 3)})})},
        // Every line changed, one to the text of the next element: the line
        // before it is not the float key's, as its text reads back as an int.
        {"a chance match after a key of its name keeps the lines before it in their key",
         file_of({section("S", {float_array("t", {1.5f}), int_array("t", {-1, -2, 5})})}),
         "[S]\nt=2.000000\nt=0\nt=-1\nt=6\n",
         file_of({section("S", {float_array("t", {2.0f}), int_array("t", {0, -1, 6})})})},
        // The search of the section lines matches the text's [A] with the
        // deleted first one's line: read against that section's text, the
        // block's name of two lines would fail at its first line as an
        // ordinary line.
        {"deleting the first of two namesakes with names of two lines keeps the second",
         file_of({tagged(section("A", {string_key("n\nm", "x")}), 1),
                  tagged(section("A", {tagged(int_key("n\nm1", 5), 3)}), 2)}),
         "[A]\nn\nm1=5\n[N]\n",
         file_of({tagged(section("A", {tagged(int_key("n\nm1", 5), 3)}), 2), section("N", {})})},
        // Both blocks of the name take a section after the deleted one.
        {"deleting the first of three namesakes keeps the second and third",
         file_of({tagged(section("A", {string_key("n\nm", "x")}), 1),
                  tagged(section("A", {tagged(int_key("n\nm1", 5), 3)}), 2),
                  tagged(section("A", {int_key("j", 2)}), 4)}),
         "[A]\nn\nm1=5\n[A]\n[N]\n",
         file_of({tagged(section("A", {tagged(int_key("n\nm1", 5), 3)}), 2),
                  tagged(section("A", {}), 4), section("N", {})})},
        {"an emptied copy pasted before the section is the new one",
         file_of({pasted, section("B", {int_key("x", 1)})}),
         "[A]\n[A]\nk=1\nj=0.007812\n[B]\nx=2\n",
         file_of({section("A", {}), pasted, section("B", {int_key("x", 2)})})},
    };
    expect_rows(rows);
}

// Edits the property found the core to get wrong, each in its smallest
// form: the file each must give.
TEST(PackEditFaults, MultiLineNamesAndTinyDecimals)
{
    using namespace std::string_literals;
    const std::vector<edit_row> rows = {
        {"an element of a multi-line name left alone when the one before it is deleted",
         file_of({section("S", {string_array("n\nm", {"a", "b\0hidden"s})})}), "[S]\nn\nm=b\n",
         file_of({section("S", {string_array("n\nm", {"b\0hidden"s})})})},
        {"a decimal too small for a float32 is a zero of its sign",
         file_of({section("S", {float_array("f", {1.0f, 2.0f})})}), "[S]\nf=1e-400\nf=-1e-400\n",
         file_of({section("S", {float_bits_array("f", {0x00000000u, 0x80000000u})})})},
        {"a tiny decimal inserted after a float",
         file_of({section("S", {float_array("f", {1.0f})})}), "[S]\nf=1.000000\nf=1e-400\n",
         file_of({section("S", {float_bits_array("f", {0x3F800000u, 0x00000000u})})})},
        {"a tiny decimal for a single float", file_of({section("S", {float_key("f", 1.0f)})}),
         "[S]\nf=-1e-400\n", file_of({section("S", {float_bits_key("f", 0x80000000u)})})},
    };
    expect_rows(rows);
}

// Units of several lines left alone that the search matched only in part,
// each in its smallest form: the file each must give.
TEST(PackEditFaults, UnitsOfSeveralLinesMatchedInPart)
{
    const std::vector<edit_row> rows = {
        // The search matches the inserted blank line with the first line
        // of the name and the blank line after it with that of the deleted
        // unit after it.
        {"a blank line inserted before a name of two lines, the unit after it deleted",
         file_of({section("S", {string_key("\ng", "a"), string_key("\ng", "b")})}),
         "[S]\n\n\ng=a\n", file_of({section("S", {string_key("\ng", "a")})})},
        // The search matches the string's first line with the deleted
        // element before it, its second line alone.
        {"a string of two lines left alone after a deleted one its first line shows",
         file_of({section("S", {string_array("k", {"", "\nx"})})}), "[S]\nk=\nx\n",
         file_of({section("S", {string_array("k", {"\nx"})})})},
    };
    expect_rows(rows);
}

// Lines left alone among the changed lines of several keys of one name,
// each in its smallest form: the file each must give.
TEST(PackEditFaults, KeptLinesAmongChangedKeysOfTheirName)
{
    const std::vector<edit_row> rows = {
        // The lines after it have no element left, but its key to join.
        {"a kept single value after a changed array of its name, a line inserted after it",
         file_of({section("S", {tagged(int_array("W", {1, 3}), 1), tagged(int_key("W", 2), 2)})}),
         "[S]\nW=7\nW=2\nW=8\n\n",
         file_of(
             {section("S", {tagged(int_array("W", {7}), 1), tagged(int_array("W", {2, 8}), 2)})})},
        // 0x3DCCCCCE shows as 0.100000, which reads back as 0x3DCCCCCD: the
        // kept line's element is kept for it, and the line before it is an
        // insertion between the two keys.
        {"a line inserted between a changed key and a kept line of another of its name",
         file_of({section("S", {tagged(string_array("W", {"c", "x"}), 1),
                                tagged(float_bits_array("W", {0x3DCCCCCEu, 0x123u}), 2),
                                int_key("T", 1)})}),
         "[S]\nW=c\nW=y\nW=0\nW=0.100000\nT=2\n",
         file_of(
             {section("S", {tagged(string_array("W", {"c", "y", "0"}), 1),
                            tagged(float_bits_array("W", {0x3DCCCCCEu}), 2), int_key("T", 2)})})},
        // The lines of the name outnumber its elements left: the one before
        // the int key's kept 1 is the float key's, not the int key's first.
        {"a line after a float key, before a kept line of an int key of its name",
         file_of({section("S", {tagged(float_array("W", {1.5f, 0.25f}), 1),
                                tagged(int_array("W", {1, 7}), 2)})}),
         "[S]\nW=1.500000\nW=2.5\nW=3\nW=1\nW=8\nW=9\n",
         file_of({section("S", {tagged(float_array("W", {1.5f, 2.5f, 3.0f}), 1),
                                tagged(int_array("W", {1, 8, 9}), 2)})})},
        // Found by fuzz_pack_ini: a line added after an array's changed
        // lines, before the kept lines of another array of its name.
        {"a line added after an array, before kept lines of another of its name",
         file_of({section(
             "S", {tagged(string_array("x", {"a", "b"}), 1), tagged(float_key("y", 1.0f), 2),
                   tagged(string_array("x", {"-0", "z"}), 3), tagged(string_key("x", "q"), 4)})}),
         "[S]\nx=c\nx=d\nx=\ny=2\nx=-0\nx=z\nn=1\nx=\nm=1\n",
         file_of({section("S", {tagged(string_array("x", {"c", "d", ""}), 1),
                                tagged(float_key("y", 2.0f), 2),
                                tagged(string_array("x", {"-0", "z"}), 3), int_key("n", 1),
                                tagged(string_key("x", ""), 4), int_key("m", 1)})})},
        // Every line changed, one to the text of the next element: the lines
        // after it still pair with the element it passed, not re-typed by
        // the float key of the name after it.
        {"a chance match with an array's last element, then a float key of its name",
         file_of(
             {section("S", {tagged(int_array("a", {425, 1, 2}), 1), tagged(float_key("m", 1.5f), 2),
                            tagged(float_key("a", 8099.5f), 3)})}),
         "[S]\na=426\na=2\na=3\nm=2.5\na=4050.25\n",
         file_of(
             {section("S", {tagged(int_array("a", {426, 2, 3}), 1), tagged(float_key("m", 2.5f), 2),
                            tagged(float_key("a", 4050.25f), 3)})})},
    };
    expect_rows(rows);
    // Lines after a kept line of another key of its name that the search
    // set aside: they pair with no element before it, so each fails where
    // the key it is then the line of cannot take it.
    struct wrong_line {
        const char* what;
        file_desc before;
        std::string text;
        size_t line;
        pack_error error;
    };
    const std::vector<wrong_line> wrong = {
        {"a line inserted after the last key of its name joins it, not the string before",
         file_of(
             {section("S", {string_array("T", {"a", "b", ""}), int_key("T", 9), int_key("U", 1)})}),
         "[S]\nT=c\nT=d\nT=9\nT=1.5\nU=2\n", 5, pack_error::NOT_INT32},
    };
    for (const wrong_line& row : wrong) {
        SCOPED_TRACE(row.what);
        const std::string reg = build_reg(row.before);
        packed_reg packed;
        pack_failure failure;
        ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                           row.text.data(), row.text.size(), &packed, &failure),
                  1);
        EXPECT_EQ(failure.line, row.line);
        EXPECT_EQ(failure.error, row.error);
    }
}

// Of two wrong lines the pack names the first, whichever stage finds each
// (fuzz_pack_ini found the first row named at line 3).
std::string reg_of_text(const std::string& text)
{
    packed_reg made;
    pack_failure failure;
    EXPECT_EQ(pack_reg(nullptr, 0, false, text.data(), text.size(), &made, &failure), 0);
    std::vector<unsigned char> bytes = packed_reg_bytes(made);
    return std::string(bytes.begin(), bytes.end());
}

std::string bytes_of_hex(const char* hex)
{
    std::string bytes;
    for (const char* at = hex; at[0] != 0 && at[1] != 0; at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(PackEditCases, TheFirstWrongLineIsTheOneNamed)
{
    using namespace std::string_literals;
    struct wrong_lines {
        const char* what;
        std::string reg; // the template; "" for none (--new)
        std::string text;
        size_t line;
        pack_error error;
    };
    const std::string ik = reg_of_text("[i]\nk=1\n");
    const std::string string_then_float = reg_of_text("[S]\nk=c\nx=1\nk=1217029888.000000\n");
    // The property's finding: [S0] with Tags, four floats hiding bits, then
    // [S3] with F, two int32, records before their bodies.
    const std::string s0_s3 = bytes_of_hex(
        "fb3eab45020047d83200000039a54400000080020046310000810400546167730400cdcccc3dffff794461"
        "6b5bf2480814050200020053304ac8e0ffffff4137e7ffffff04000200533323f51e0000000bf8240000"
        "007df132000000e2e53b00000080010046000080010046020007000000c46ca0c88004006b3d76300000"
        "82020058320000");
    const std::vector<wrong_lines> rows = {
        {"a zero byte in a new key's value, then a line without '='", "",
         "[i]\nk=a\0b\nnoequals\n"s, 2, pack_error::ZERO_BYTE},
        {"a value its key cannot take, then a line without '='", ik, "[i]\nk=abc\nnoequals\n", 2,
         pack_error::NOT_INT32},
        {"a bad value, then a wrong line in a later section", ik, "[i]\nk=abc\n[j]\n[x\n", 2,
         pack_error::NOT_INT32},
        {"a line without '=', then a value its key cannot take", ik, "[i]\nnoequals\nk=abc\n", 2,
         pack_error::NO_EQUALS},
        // The changed line replaces the float, deleted there: it does not
        // join the string key of its name above, which would take it.
        {"a changed line of a key right after a kept line of another key of its name",
         string_then_float, "[S]\nk=c\nk=abc\n", 3, pack_error::NOT_FLOAT32},
        {"a bad value in a new section, then a line without '='", ik, "[i]\nk=1\n[n]\nv=a\0\nx\n"s,
         4, pack_error::ZERO_BYTE},
        // The section after the wrong line is still the template's: the
        // copy pasted above is new, and its string fits.
        {"a wrong line before a section whose copy was pasted above", s0_s3,
         "[S3]\nF=pasted1\n[S0]\nTags=v\r\nTags=-4346049938119819118592405798912.000000\n"
         "Tags=0.000000\nTags=nan\n[S3]\nF=7\nF=-929010492\n",
         4, pack_error::MIXED_LINE_ENDS},
    };
    for (const wrong_lines& row : rows) {
        SCOPED_TRACE(row.what);
        packed_reg packed;
        pack_failure failure;
        ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(row.reg.data()), row.reg.size(),
                           !row.reg.empty(), row.text.data(), row.text.size(), &packed, &failure),
                  1);
        EXPECT_EQ(failure.line, row.line);
        EXPECT_EQ(failure.error, row.error);
    }
}

// The input of a fuzz_pack_ini finding is an INI text; packed with --new it
// is the template, and the same bytes choose the edit of its text. "" when
// every property holds, else what broke.
std::string what_a_finding_breaks(const std::string& input, const edit_kinds& kinds)
{
    packed_reg packed;
    pack_failure failure;
    if (pack_reg(nullptr, 0, false, input.data(), input.size(), &packed, &failure) != 0) {
        return "the input does not pack with --new";
    }
    std::vector<unsigned char> bytes = packed_reg_bytes(packed);
    std::string reg(bytes.begin(), bytes.end());
    std::vector<text_unit> units;
    if (!walk_units(reg, &units)) {
        return "the packed input is not whole";
    }
    edit_choices choices{nullptr, reinterpret_cast<const unsigned char*>(input.data()),
                         input.size(), 0};
    return check_edit(reg, units, make_edit(units, &choices, kinds));
}

// What a finding of fuzz_pack_reg breaks, or "": the template is the
// finding, and its bytes choose the edit, as the target does.
std::string what_a_reg_finding_breaks(const std::string& reg)
{
    std::vector<text_unit> units;
    if (!walk_units(reg, &units)) {
        return "the template is not whole";
    }
    edit_choices choices{nullptr, reinterpret_cast<const unsigned char*>(reg.data()), reg.size(),
                         0};
    return check_edit(reg, units, make_edit(units, &choices, EDIT_KINDS_CHECKED));
}

// Edits found by fuzz_pack_ini, each packed as the rules say now.
TEST(PackEditFaults, EditsFoundByTheIniFuzzTarget)
{
    // Each input with the kinds of edit the target made when it found it
    // (the same bytes choose another edit under other kinds).
    edit_kinds found_with = {false, false, false, false, true, true, false, true, false};
    edit_kinds runs_edited = found_with;
    runs_edited.edits_in_runs_of_one_name = true;
    const std::vector<std::pair<std::string, edit_kinds>> findings = {
        {std::string("[Display]\n"
                     "Width=1920\n"
                     "Height=1080\n"
                     "Gamm}a=2.200000\n"
                     "Mode=fullscreenJOffs-0.000000fsets=0\n"
                     "Offsets=2147483647\n"
                     "Offsets=-2147483648\n"
                     "[Physics]\n"
                     "Gravity=-9.810000\n"
                     "Steps=0.500000\n"
                     "Steps=0.250000\n"
                     "Steps=0.00\xc9"
                     "\xc7"
                     "\xce"
                     "\xc3"
                     "\n"
                     "Step=s123456.789062\n"
                     "Steps=340282346g = \x22"
                     "quoted\x22"
                     " [sic]\n"
                     "",
                     252),
         runs_edited},
        // A string holding a CR at its end, left alone in LF text, while
        // lines are inserted around it.
        {std::string("[@i[@\r]\r\n=\r"), EDIT_KINDS_CHECKED},
        // A string inserted after a kept string of its name, before a kept
        // line set aside and a changed int of that name.
        {std::string("[is]\n=\n5=\n=5"), EDIT_KINDS_CHECKED},
        // A decimal inserted after a kept float, before a kept line set
        // aside and a string of that name.
        {std::string("[iy]\n1h=\n=inf\nS=\n==s=s"), EDIT_KINDS_CHECKED},
        // A kept int whose line the search set aside, after a deleted
        // string of its name.
        {std::string("[DD1qp]\n=\nO=\nf=\n=2"), EDIT_KINDS_CHECKED},
        // Two keys of one name and one text, their lines set aside: the
        // first line keeps the first key.
        {std::string("[iiii]\ns=0\n[Pah=T=\xc3\nh=T=\xc3\n=-inf\n[Pah=T=\xc3"), EDIT_KINDS_CHECKED},
        // A kept float after the changed lines of other keys, its line set
        // aside, while an element of an earlier float array of its name is
        // deleted.
        {std::string("[nansay]\n[hs]\ni=\xc3\nSpecials=inf\nSpecials=-inf\n=a\nc=\n"
                     "Specials=5.000000\n[]\n=0"),
         EDIT_KINDS_CHECKED},
        // A string inserted after a kept string of its name, before the
        // changed string of a later key of that name.
        {std::string("[D]\nWidthO=\n\nSpecials=]\n=\nO=\nSpecials=p\n=-\nSpecials=0\n[="),
         EDIT_KINDS_CHECKED},
        // An int's text inserted after a kept string, before a changed
        // float of that name.
        {std::string("[Dislpay]\nt[a=2\x19\x19"
                     "02\nSpecials=\n=\nSpecials=5.000000\n[]"),
         EDIT_KINDS_CHECKED},
        // A kept float after new keys, its line set aside, nearer its own
        // place than the deleted element of an earlier array of its name.
        {std::string("[Dis]\nWidthOffsets=10\nSpecials=inf\nSpecials=-inf\n=n\nn=\n"
                     "Specials=5.000000\n[=\n="),
         EDIT_KINDS_CHECKED},
        // A line left alone that the search matched with another section's
        // line of the same text, and a decimal inserted after it.
        {std::string("[Dislpay]\ndth=1927\ni=\nSpec=5.000000\n[]\n=\nSpec=5.000000\n[s]\n="),
         EDIT_KINDS_CHECKED},
        // A kept string, the second of an array whose first was deleted,
        // while a single string of its name is deleted before it.
        {std::string("[k]n3=x=xw=]]\nk=\n=x\n[=\nk=\n=x\n="), EDIT_KINDS_CHECKED},
        // A string inserted after a changed one, before a kept line of
        // another name that the search set aside.
        {std::string("[Dislpay]\nWh=Hei0\n0ng\x19\x19\x19]sci=\nSpecials=\xef\ns=\n"
                     "Specials=07\n=\nSpecials=0\n[]"),
         EDIT_KINDS_CHECKED},
        // Every line deleted but the last, Specials=5.000000, which the
        // search sets aside, and new lines around it: the line keeps its own
        // key, not the first element of the float array Specials deleted
        // before it (no line of the name is left for that one either way).
        {std::string("[Din]\nd=ffffffff00\n[S=\nSpecials=inf\nSpecials=inf\n=\n\x9a=\n"
                     "Specials=5.000000"),
         EDIT_KINDS_CHECKED},
        // A string inserted between kept strings of its array, before new
        // keys: the kept =x after it is the array's, not the single string
        // of its name after x= (the new keys before them take no place).
        {std::string("[a]b]]\n=x\n==\n=x\nx=\n=\n[]"), EDIT_KINDS_CHECKED},
        // A string inserted after the changed single string of its name,
        // before new keys and a kept single string of that name: the line
        // joins the key above, and the kept =x keeps its own key.
        {std::string("[a]\n=x[=\n[]=\n=x\nS=\n=\n==nq"), EDIT_KINDS_CHECKED},
        // Every line of many single strings of one name deleted but a few,
        // kept, and new keys after them: the last kept line finds its own
        // key, the ninth of its name in the hunk, past keys with none left.
        {std::string("[a]b]\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\xff"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "]\n==\xef"
                     "\xbb"
                     "\xbf"
                     "\n[]=]===\n=]=\nx=\n=K\n]x=\n=\nw=\n=\n\xfe"
                     "=\n=\nx=\n=\n]=\n=\n=\n\x08"
                     "=\n==",
                     80),
         EDIT_KINDS_CHECKED},
        // Two arrays of one name end in the same string, both kept, the
        // elements around them deleted: the second kept line takes its own
        // array's element, not the single string of its name after them.
        {std::string("[a]]00\xa3"
                     "[]\n=\n=x]=]+\n]]=\n=[\n=x]=]+\n[=\n=]",
                     38),
         EDIT_KINDS_CHECKED},
        // Kept empty strings of an array among deleted lines of many keys of
        // one name: a line exactly one of its own key's next elements takes
        // that one before an exact element of a later key.
        {std::string("[a]b]\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x97"
                     "\x97"
                     "\x01"
                     "\x01"
                     "0\x0e"
                     "\xff"
                     "]\n=x=\n[=\x08"
                     "=\n=+==\n==\n=x\n=\n=\n\x08"
                     "=\n==\n=\n\x08"
                     "=\n=",
                     59),
         EDIT_KINDS_CHECKED},
        // Two arrays of one name end in the same string, both kept, many
        // elements of the first deleted: the first kept line finds its own
        // element further on than a few, before the exact one of the second.
        {std::string(
             "[a]b]]00U]\n======x\n[]=\n=\n=\n=x\n=\n=x]]0\n=\n=x]=]+\n[]==\n=\n=x]=]+\n[]=x\n=x[",
             69),
         EDIT_KINDS_CHECKED},
        // A kept string x=0.000812, its float text, after a deleted float x:
        // with no other line of its name in sight, it keeps its own key.
        {std::string("[a]b]\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "\x01"
                     "=x\x01"
                     "\x01"
                     "]\n=\n=\nx=nan\ny=10\nx=0.000812\nx=\xff"
                     "\ny=5\n=\n=x\n[=\x08"
                     "\n\xd7"
                     "=\n=]\n=\n=\nx=\nx=\n",
                     82),
         EDIT_KINDS_CHECKED},
        // The changed Offsets=y=]( after the kept Offsets2=, which the search
        // set aside, is the string key Offsets after it, not the int key of
        // its name deleted before it (as a chance match with a later key
        // cuts off no line that the keys before it would pair).
        {std::string("[D\x9f"
                     "spl\x01"
                     "\x22"
                     "ay]\n"
                     "Width=1920\n"
                     "Height=1080\n"
                     "Gamm\xff"
                     "\xff"
                     "\xff"
                     "\x9a"
                     "a=2.200000\n"
                     "HeigMode=fullscreen\n"
                     "Offsetb=is=-1\n"
                     "Offsets=0\n"
                     "Offsets2=147483647\n"
                     "Offsets=-214\xff"
                     "\xff"
                     "83648\n"
                     "[Physics0.000000]\n"
                     "Gravity=-9.810000\n"
                     "Steps=0.500000\n"
                     "Steps=0.250000\n"
                     "Steps=0.007812\n"
                     "Steps=123456.789062\n"
                     "Steps=340282346g = \x22"
                     "quoted\x22"
                     " [sic]\n"
                     "",
                     272),
         found_with},
        // A string array x=if, x=-inf left alone after a changed single
        // string x and a line inserted after it: pairing in order moved
        // each on by one, x=if to the array's second element, its own key
        // still, and x=-inf to the single string x after the array.
        {std::string("[0.]\nx=i1;\xf0\n=\nx=if\nx=-inf\n=.\nx="), EDIT_KINDS_CHECKED},
        // A string x=-0.000000 left alone after a deleted element of a
        // float array x, the lines of its name deleted or left alone and new
        // keys around them, more than the lines read ahead: x=-0.000000
        // keeps its own string array, not the float array's element in
        // order (the lines of its name in sight are each exactly an element
        // after it).
        {std::string("[0.]\n\nx=inf\nx=inf\nyx=\nx=-0.000000\nx=0\n=2\nx=3\n\nP=\n="),
         EDIT_KINDS_CHECKED},
        // A string x=8 left alone after lines inserted into the array x
        // above it and new keys between: the new keys' lines take no place
        // among the hunk's elements, so x=8 keeps its element, and the
        // string = inserted after the deleted =00 pairs with it, past x=8,
        // not with the deleted int =0 before (which cannot take it).
        {std::string("[0.]\nx=i\xf0\xf0\xf0\xff\xf0\xf0\xf0\nx=inf\nx=3\n=0\nx=8\nx=0!\n=00\nx=e"),
         EDIT_KINDS_CHECKED},
        // Of a string array x=i, x=, x=nf, x= the first and third changed, a
        // line inserted after the first, and the single string x== after it
        // deleted: the second x= left alone keeps its element, not the
        // single string that pairing in order moves it to, though a changed
        // line sits between it and the first x= kept back.
        {std::string("[0.f]\nx=i\nx=\nx=nf\nx=\n=\nx=="), EDIT_KINDS_CHECKED},
        // A string array x=., x=0 left alone, a line inserted between them,
        // and after a changed single string x a line inserted there too:
        // x=0 keeps its element, which pairing in order moved it off to the
        // single string x=32 after, the inserted line between notwithstanding.
        {std::string("[0.]\nx=i\xf0\xf0\n=00\nx=.\nx=0\n\xff=\nx=32\n\x9a=\nx=3"),
         EDIT_KINDS_CHECKED},
        // The string = changed into =], before a string array x=0x=, x=! whose
        // first line is left alone, the int =2 after it deleted: a line
        // inserted before x=0x= took its element, past the string =, and =]
        // is still that string's, not the int's after, which cannot take it.
        {std::string("[0.]\nx=i\xf0\xf0\xf0-i!\n=\nx=0x=\nx=!\n=2"), EDIT_KINDS_CHECKED},
        // A string Width=]zc[yy= inserted after a kept string Width==107,
        // the int Width=9 of a later key of that name left alone more lines
        // on than are read ahead: the line joins the string key above, not
        // the int's element, which Width=9 keeps.
        {std::string("[a#v\xbdw]\nWidth==107\nx=\n=x\n[=-\nWidth=9"), EDIT_KINDS_CHECKED},
        // A string Width=xxxx inserted after a kept string Width=, eight
        // changed and new lines after it, then =0 left alone (set aside by
        // the search) before the int Width=0, changed into two lines: the
        // line joins the string key above rather than take the int's
        // element across =0, which cannot take it.
        {std::string("[a#]\xbdw" + std::string(52, '<') + "\x03" + std::string(11, '<') + "=" +
                     std::string(11, '\x90') + "]\nWidth=\nt=\nx=\n=\n[=\n=0\nWidth=0\n)="),
         EDIT_KINDS_CHECKED},
    };
    for (size_t f = 0; f < findings.size(); ++f) {
        const auto& [input, kinds] = findings[f];
        SCOPED_TRACE("finding " + std::to_string(f));
        EXPECT_EQ(what_a_finding_breaks(input, kinds), "");
    }
}

// Every value line of a section changed, one by chance the text of an
// earlier element of its name (found in the bench's every-line texts of the
// config and scattered profiles): the lines still pair in order, each in
// its own key, where the element they would keep back hides nothing.
TEST(PackEditFaults, EveryLineChangedWithAnEarlierValueAhead)
{
    struct every_line {
        const char* what;
        const char* before; // packed with --new: the template
        const char* edited;
        uint64_t values_changed;
    };
    const every_line rows[] = {
        {"the last line is the text of the only element of an earlier key of its name",
         "[f]\nrot1=m\nid=15396911\nmax7=1989036975\nmin3=\nhp=6\nid=0.971864\n"
         "mp=-27.040203\nname0=6036\nhp=5\n",
         "[f]\nrot1=mx\nid=15396912\nmax7=1989036976\nmin3=x\nhp=7\nid=0.735932\n"
         "mp=-13.270102\nname0=6037\nhp=6\n",
         9},
        {"a later key's only line is the text of an element of an array of its name",
         "[a]\nt=1\nt=2\nt=3\nt=4\nx=0\nt=9\n", "[a]\nt=5\nt=6\nt=7\nt=8\nx=1\nt=2\n", 6},
    };
    for (const every_line& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string reg = reg_of_text(row.before);
        const std::string edited = row.edited;
        packed_reg packed;
        pack_failure failure;
        ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                           edited.data(), edited.size(), &packed, &failure),
                  0);
        const pack_change_counts& counts = packed.counts;
        EXPECT_EQ(counts.values_changed, row.values_changed);
        EXPECT_EQ(counts.elements_added + counts.elements_removed + counts.keys_added +
                      counts.keys_removed,
                  0u);
    }
}

// Found by the property on the arm64 build, whose generated templates
// differ: of an int array whose name is of two lines (n, m2), holding 5, 2,
// 5, 5, the first and the third element deleted, and a new section pasted
// at the end. The pack fails at the text's line 7, the name's first line,
// read as an ordinary line ("neither a section line nor a name=value
// line"). The same array alone in its section packs.
TEST(PackEditFaults, DeletedElementsOfAKeyWithANameOfTwoLines)
{
    const std::string reg = bytes_of_hex(
        "fb3eab450100059f0c00000006000300615d6276502b0000000d3435000000770240000000e04549000000fd"
        "0b530000000882660000008202005832010001003d81020058320100838cf334010200583200000080810500"
        "537465707300008106005374657073310200ffff79440100c07f8004006e0a6d320400050000000200000005"
        "00000005000000");
    const std::string edited = "[a]b]\nX2==\nX2=0.000000\nX2=-0.000000\nSteps1=999.999939\n"
                               "Steps1=nan\nn\nm2=2\nn\nm2=5\n[n0q]\nn1q=0.000000\n"
                               "n1q=-645463277568.000000\nn1q=-0.000156\nn2q=a9\nn2q=]z.]\n"
                               "n2q==x91z1y\n";
    packed_reg packed;
    pack_failure failure;
    ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                       edited.data(), edited.size(), &packed, &failure),
              0);
    EXPECT_EQ(packed.counts.values_changed, 0u);
    EXPECT_EQ(packed.counts.elements_removed, 2u);
    EXPECT_EQ(packed.counts.sections_added, 1u);
}

// Found by fuzz_pack_reg with the edit check on: the input is the template,
// and its own bytes choose the edit of its text. Lines kept among many
// deleted =0.000000 lines, which the search sets aside: a kept =-0.000000
// that hides bits still finds its element, further on than a few.
TEST(PackEditFaults, AKeptLineFarAlongTheDeletedElementsOfItsKey)
{
    const std::string reg = bytes_of_hex(
        "fb3eab4503000100180000000eff730000000300b200000004000700446973706c617901002300000002002f"
        "00000003003c0000000400480000000005005769647468800700000006004865696768743804000001050047"
        "616d6d61cdcc0c400204004d6f640a650066756c6c73637265656e020007006e307173696373010017000000"
        "02002500000001070047726176697479c3f51cc18005005374657073040001000000fb3eab45010001000c00"
        "0000030001005301001700000002001d00000003002300000001010069800081000049000202020082000000"
        "0e00f60000000000000000009d000000f60000000000000000000000000000f60000000e00f6000000000000"
        "0000009d0000f60000000000000e00f60000000000000000009d000000f60000000000008100004973000000"
        "000000007f0002001d000d00f6ffff605000000a80000000000000009d000000f60000000049730000000000"
        "00007f0002001d000d00f60000000e00f600000000000e00f60000000000000000009d000000f60000000000"
        "00004973000000000000007f0002001d000df60000000e00f60000000000000000009d000000f600000000f6"
        "000000000000000000000000009d000000f6000000004973000000000000007f0002001d000d00f60000000e"
        "00f60000000000000000009d000000f600000000");
    EXPECT_EQ(what_a_reg_finding_breaks(reg), "");
}

// Found by the pack fuzzers with the edit check on: many keys of one name,
// most lines deleted, a few kept lines whose texts several keys of that
// name share. fuzz_pack_ini: the kept =]+ of an array took a later single
// string of its name, as the elements looked at in the array were counted
// from its first one no line took, before those the hunk had paired past.
// fuzz_pack_reg: int lines kept among many float and int keys named ""
// were parsed for a float key of the name, their own int key lying past
// the first eight keys of the name with elements left.
TEST(PackEditFaults, KeptLinesAmongManyKeysOfOneName)
{
    const std::string ini_input("[a]b]]000[]\n=\n=x]=\n]][=\x08"
                                "=w=x=\n=x[[x[[]=\n=]\n][=\x08"
                                "x\n=x\n[]=\n]=\n=x]\n=B\n=x\x83"
                                "[==]\n=\n=x]=]+\n=]+\nx=\n=x\x83"
                                "[]+\n=]+\nx=\n=x\x83"
                                "[\n=\n=\n==]\n=\n=x+\n=]+\nx=\n=x\x83"
                                "[]+\n=]+\nx=\n=x",
                                146);
    EXPECT_EQ(what_a_finding_breaks(ini_input, EDIT_KINDS_CHECKED), "");
    const std::string reg = bytes_of_hex(
        "fb3eab4528000100f60000000200f60000000300f60000005000f60000000500f60000000600fe0000000700"
        "f60000000800f600000009000f0000000a00ca0000000b00f60000000c00f60000000d00f60000000e00f600"
        "00000f00f60000001000f60000001500760000001200f60000001300f60000001400f60000001500f6000000"
        "1600f60000001700f60000001800f60000001900f60000001a00f60000001b00f60000001c00f60000001d00"
        "f60000001e00f60000001f00f60000002000f60000002100f60000002200f60000002300f60000002400f600"
        "00002500f60000002600f60000002700f60000002800f600000028000100410100f50000000200f500000003"
        "00f50000000400f50000000500f50000000600f50000000700f50000000800f50000000900f50000000a00f5"
        "0000000b00f50000000c00f50000000d00f50000000e00f00000000f00f50000001000f50000001100f50000"
        "001200f50000001300f50000001400f50000001500f50000001600320000001700f50000001800f500000019"
        "00f50000001a00f50000001b00f50000001c00f50000001d00f50000001e00f50000001f00f5000000200080"
        "0000002100f50000002200f50000002300010000002400f50000002500f50000002600960000002700f50000"
        "002800f50000008141000080ff2f2f2f2f2ffb3eab45020001002900000002007d0000000001007801000000"
        "0201007911007aab45f50000002200f50000f60000001b00f6fb3eab45010001000c00000081010047474744"
        "474700000b00f60000000c00f60000000d00f600001500f60000001200f60000001300f60000081400f60000"
        "001500f6000000000000000000000000000000000000002700000000000000005b0000000000000000000000"
        "00000000000000000000000000002a0000000000000000000000000000000014006bf60000001500f6000000"
        "1600f60000001700f60000001800f61800f60000001900f60000001a00f60000001b00f60000001c00f60000"
        "0002001200000002000500547769636501001500000002002000f60000002100002d0000006632");
    EXPECT_EQ(what_a_reg_finding_breaks(reg), "");
}

// Found by fuzz_pack_ini with the edit check on: among many keys named x
// of other types, most lines deleted or changed, a line left alone that the
// search set aside paired in order with an element of another key of its
// name. The first: the string x=0.007812\x1ax=... of a two-element array,
// after two lines inserted into the array above it and lines of other names
// whose deleted elements lie before it; the line's place was counted past
// its element, so pairing in order gave it the single string x after. The
// second, at its smallest (a row of EditsFoundByTheIniFuzzTarget):
// x=inf, x=inf, yx=, x=-0.000000, x=0, =2, x=3 and more lines than are read
// ahead, the second x=inf, yx=, x=0 and =2 deleted, new keys between:
// the string x=-0.000000 took the float array's element in order. Their
// smaller forms on the way are rows of EditsFoundByTheIniFuzzTarget too.
TEST(PackEditFaults, KeptLinesAmongKeysOfOneNameOfOtherTypes)
{
    const std::string inputs[] = {
        bytes_of_hex(
            "5b302e303030303030665d0a783d696e66f0f0f0f0f0f0f0fff0f0f0f0f0f0f0f0f0f0f0f0f0f032"
            "31343737343833363438f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0fffef0"
            "f0f0f0f0f0f0f0f0f0f0f0f0f0f0e2f0f0f8f0f0f0f0f0f0f0f0f0f00a783d696e660a783d2d696e"
            "660a783d6e616e0a783d2d352e3030303030300a784d6f64653d66756c6c73637265656e6e613139"
            "32300a3d302e2b373030303030300a783d302e3030373831321a783d33343032383233343630350a"
            "783d302e303030303030210a78503d302e3030373831320a783d3334303238323334363633383532"
            "38370a9a3d2d32313334303238323334363633383532383835393831313730343138333835398a31"
            "31303030300a783d302e3030373831321a783d3334303238c6cfcbce3833343834353136393235fd"
            "3434302e30303030323134373438333634383d3165330a"),
        bytes_of_hex(
            "5b302e303030303030665d0a783d696e66f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
            "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
            "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
            "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
            "f0f0f0f0f0f0f0f00a783d693d2d302e3030303030300a783d302e2b373030303030300a783d302e"
            "3030373831321a783d3330343032383233343630350a783d302e3030303030300a78503d30f0f00a"
            "783d696e660a783d2d696e660a79783d6e616e0a783d2d302e3030303030300a783d302e2b373030"
            "30303030780a3d302e3030373831321a783d3330343032383233343630350a783d302e3030303030"
            "300a78503d302e3030373831320a783d333430323832333436363338353238383539383131373034"
            "3138333438343531363932353434302e3030303030300a793d312e350a7a3d3165330a"),
    };
    for (const std::string& input : inputs) {
        EXPECT_EQ(what_a_finding_breaks(input, EDIT_KINDS_CHECKED), "");
    }
}

// Found by the pack fuzzers with the edit check on and not yet packed as the
// rules say: sections of shared names, some deleted, where the block of a
// name is taken as the wrong one of its namesakes, and a line left alone is
// read for that section's key of its name. fuzz_pack_ini, at its smallest:
// of [A] x=1, [A], [B], [[A] x=1 (an int), [B], [[A] x= (a string), [], [B],
// [], the second [B], the first [[A] and the first [] deleted: the block
// [[A] holding x= is taken as the deleted [[A], and x= fails as its int.
// fuzz_pack_reg: of many sections [A] holding keys named "" of ints and a
// string, several deleted, the string = left alone fails as an int.
TEST(PackEditFaults, LinesLeftAloneInOneOfSectionsOfASharedName)
{
    EXPECT_EQ(what_a_finding_breaks(
                  std::string("[A]\nx=1\n[A]\n[B]\n[[A]\nx=1\n[B]\n[[A]\nx=\n[]\n[B]\n[]"),
                  EDIT_KINDS_CHECKED),
              "");
    GTEST_SKIP() << "fault of the pack core: of many sections of one name, several deleted, "
                    "a block is taken as a deleted namesake whose key of a kept line's name "
                    "has another type";
    const std::string reg = bytes_of_hex(
        "fb3eab4528000100f60000000200f60000000300f60000000400f600000005f8090000000600fe0000000700"
        "f60000000800f600000009000f0000000a00ca0000000b00f60000000c00f60000000d00f60000000e00f600"
        "00000f00f60000001000f60000001500760000001200f60000001300f60000001400f60000001500f6000000"
        "1600f60000001700f60000001800f60000001900f60000001a00f60000001b00f60000001c00f60000001d00"
        "f60000001e00f60000001f00f60000002000f60000007a00f60000002200f60000002300f60000002400f600"
        "00002500f60000002600f60000002700f60000002800f600000028000100410100f50000000200f500000003"
        "00f50000000400f50000000500f50000000600f50000000700f50000000800f50000000900f50000000a00f5"
        "0000000b00f50000000c00f50000000d00f50000000e00f50000000f00f50000001000f50000001100f50000"
        "001200f50000001300f50000001400f50000001500f50000001600320000001720f50000001800f500000019"
        "02f50000001a00f50000001b00f50000001c00f50000001d00f50000001e00f50000001f00f50000002000f5"
        "0000002100f50000002200f50000002300010000002400f50000002500f50000002600960000002700f50000"
        "002800f500000000f60000000c00f60000000d00f60000000e00f60000000f00f60000001000f60000814100"
        "2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f0cb8f51a7c7f00002f2f2f2fffff2f2f2f2f2f2f31332e"
        "3030303030302f2f2f3338353837363330372f2f2f2f2f2f2f2f2f2f2f00001a002ff60000001b00f6fb3eab"
        "45010001000c00000081010047474744474700002300f6000000240000002c0000002d0500f60000000600fe"
        "0000ffff7f7f0000000800f60000000900f60000000a00ca0000000b00f60000000c00f60000000d00f60000"
        "1500f60000001200f60000001300f60000001400f60015003efb00ab0045010001000c000000030001005301"
        "001700000002001d00000002030023000000800100010100810100660000827300c0000000001900f6000000"
        "1a00f60000001b00f60000001c00f60000001df60000002000f600000021000000000000006634");
    EXPECT_EQ(what_a_reg_finding_breaks(reg), "");
}

// Sections of one name, one of them deleted: the others keep their bytes
// and tags. The search of the section lines by their names alone pairs the
// first row's [A] with the deleted one, and the copy of [B] with the
// section; in the second the unchanged head takes the empty [A], whose
// text starts the block, and the lines of the name of two lines after it
// are read as ordinary lines.
TEST(PackEditFaults, DeletedSectionsOfASharedName)
{
    const section_desc copied = tagged(
        section("B", {tagged(int_key("k", 1), 11), tagged(float_bits_key("j", 0x3C000000u), 12)}),
        7);
    const std::vector<edit_row> rows = {
        {"an edited copy pasted before a section, and the second of two namesakes after it "
         "deleted",
         file_of({tagged(section("A", {}), 1), copied, tagged(section("A", {int_key("x", 1)}), 2)}),
         "[B]\nk=1\nj=9\n[A]\n[B]\nk=1\nj=0.007812\n",
         file_of({section("B", {int_key("k", 1), int_key("j", 9)}), tagged(section("A", {}), 1),
                  copied})},
        {"the first of two namesakes, empty, deleted at the head, the second holding a name of "
         "two lines, as a section after it does",
         file_of({tagged(section("A", {}), 1), section("B", {int_key("y", 2)}),
                  tagged(section("A", {tagged(int_key("n\nm", 5), 3)}), 2),
                  section("C", {int_key("n\nm2", 8)})}),
         "[A]\nn\nm=5\n", file_of({tagged(section("A", {tagged(int_key("n\nm", 5), 3)}), 2)})},
    };
    expect_rows(rows);
}

// Many sections of one name, each of its own values, every third deleted:
// each block is the section whose text it is, so nothing else changes.
TEST(PackEditFaults, EveryThirdOfManySectionsOfOneNameDeleted)
{
    constexpr int SECTIONS = 600;
    std::string full, cut;
    for (int s = 0; s < SECTIONS; ++s) {
        std::string body = "[S]\na=" + std::to_string(s) + "\nb=" + std::to_string(3 * s + 1) +
                           ".500000\nc=v" + std::to_string(7 * s + 2) + "\n";
        full += body;
        if (s % 3 != 0) {
            cut += body;
        }
    }
    const std::string reg = reg_of_text(full);
    packed_reg packed;
    pack_failure failure;
    ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                       cut.data(), cut.size(), &packed, &failure),
              0);
    const pack_change_counts& counts = packed.counts;
    EXPECT_EQ(counts.sections_removed, uint64_t{SECTIONS / 3});
    EXPECT_EQ(counts.values_changed + counts.elements_added + counts.elements_removed +
                  counts.keys_added + counts.keys_removed + counts.sections_added,
              0u);
}

// Found by the property at other seeds, each in its smallest form: the
// file each must give.
//
// Of sections of one name, one emptied and the empty one after the others
// deleted: the emptied block's text is the deleted section's, which its
// text alone cannot tell apart, and taking it for that one would leave the
// block after it, whose string of two lines is left alone, no section.
TEST(PackEditFaults, AnEmptiedBlockBeforeANamesakeDeletedAfterIt)
{
    const std::vector<edit_row> rows = {
        {"a section emptied, a string of two lines left alone after it, an empty namesake at the "
         "end deleted",
         file_of({tagged(section("S", {int_key("a", 1)}), 1),
                  tagged(section("S", {tagged(string_key("s", "two\nlines"), 5)}), 2),
                  tagged(section("S", {}), 3)}),
         "[S]\n[S]\ns=two\nlines\n",
         file_of({tagged(section("S", {}), 1),
                  tagged(section("S", {tagged(string_key("s", "two\nlines"), 5)}), 2)})},
        // The empty block is still the empty section where the blocks after
        // it have namesakes enough, a pasted copy before them all.
        {"an empty section left alone before a namesake edited, the last namesake deleted, a "
         "copy pasted first",
         file_of({tagged(section("S", {}), 1),
                  tagged(section("S", {tagged(string_key("a", "plain"), 5)}), 2),
                  tagged(section("S", {tagged(float_key("a", 1.5f), 6)}), 3),
                  tagged(section("T", {tagged(int_key("x", 1), 7)}), 4)}),
         "[T]\nx=2\n[S]\n[S]\nn=1\na=plain\n[T]\nx=1\n",
         file_of({section("T", {int_key("x", 2)}), tagged(section("S", {}), 1),
                  tagged(section("S", {int_key("n", 1), tagged(string_key("a", "plain"), 5)}), 2),
                  tagged(section("T", {tagged(int_key("x", 1), 7)}), 4)})},
        // Nor is the empty first of two namesakes the emptied second, before
        // which a block of the name stands.
        {"an empty section with a name of two lines, a key added, its namesake after it emptied",
         file_of({tagged(section("n\nm", {}), 1),
                  tagged(section("n\nm", {tagged(int_array("k", {0}), 5)}), 2)}),
         "[n\nm]\nq=1\n[n\nm]\n",
         file_of({tagged(section("n\nm", {int_key("q", 1)}), 1),
                  tagged(section("n\nm", {tagged(int_array("k", {}), 5)}), 2)})},
    };
    expect_rows(rows);
}

// Of two namesakes alike, the second deleted: the block is the first,
// aligned with its text alone. Aligned with both, the units of a name of
// two lines were matched in part with the second's lines alike, and the
// unit after the one deleted was read as ordinary lines.
TEST(PackEditFaults, ABlockOfOneOfTwoNamesakesAlike)
{
    const std::vector<edit_row> rows = {
        {"of two sections alike with a name of two lines, one deleted and the first unit of the "
         "other",
         file_of({tagged(section("S", {tagged(int_array("a\nb", {1, 2, 1}), 3)}), 1),
                  tagged(section("S", {tagged(int_array("a\nb", {1, 2, 1}), 4)}), 2)}),
         "[S]\na\nb=2\na\nb=1\n",
         file_of({tagged(section("S", {tagged(int_array("a\nb", {2, 1}), 3)}), 1)})},
    };
    expect_rows(rows);
}

// A line of another name, set aside by the search as a chance match among
// edits on both sides and kept by its exact text: a line below it is of
// the key of its name below it, not of one above it with an element left.
TEST(PackEditFaults, AChangedLineBelowAKeptLineOfAnotherName)
{
    const std::vector<edit_row> rows = {
        {"an int array's elements changed and one deleted, a kept line, then its float namesake "
         "changed and one line added",
         file_of({section("S", {tagged(int_array("k", {1, 2, 3}), 1), tagged(int_key("y", 5), 2),
                                tagged(float_key("k", 1.5f), 3)})}),
         "[S]\nk=7\nk=8\ny=5\nk=4\nk=6\n",
         file_of({section("S", {tagged(int_array("k", {7, 8}), 1), tagged(int_key("y", 5), 2),
                                tagged(float_array("k", {4.0f, 6.0f}), 3)})})},
    };
    expect_rows(rows);
}

// Lines of a key kept by their exact text among edits on both sides, set
// aside by the search: a line inserted after the next key of their name
// joins that key, rather than take an element of the first one before the
// kept lines.
TEST(PackEditFaults, ALineInsertedAfterAKeyBelowKeptLinesOfItsNamesake)
{
    const std::vector<edit_row> rows = {
        {"an array deleted, the first two of an int array, its float namesake changed and a line "
         "added",
         file_of(
             {section("S", {tagged(int_array("x", {6}), 5), tagged(int_array("k", {9, 4, 1, 2}), 2),
                            tagged(float_key("k", 1.5f), 3)})}),
         "[S]\nk=1\nk=2\nn=5\nk=inf\nk=3\n",
         file_of({section("S", {tagged(int_array("k", {1, 2}), 2), int_key("n", 5),
                                tagged(float_bits_array("k", {0x7F800000u, 0x40400000u}), 3),
                                tagged(int_array("x", {}), 5)})})},
    };
    expect_rows(rows);
}

} // namespace
