/*
 * Makes random edits of the text of a REG file and checks what packing each one over the template
 * gives. walk_units reads the template with a small reader of its own and yields text units: a
 * header for each section, then its values in file order. make_edit draws choices, turns the units
 * into a list of pieces and assembles the edited text, the text expected back, and either the
 * planted fault or the units whose bytes must survive. check_edit packs that text, converts the
 * result and walks it again; an empty string means success. Both calls need the units of the same
 * template, because pieces and kept units refer to them by index.
 */
#include "pack_edits.h"

#include "convert/driver.h"
#include "ini/out_buffer.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>

namespace {

// ------------------------------------------------------------ the walk

struct walker {
    const unsigned char* data;
    size_t size;
    // 64 bits wide, so that an offset from the file can be held and compared before it is known to
    // lie inside the data.
    uint64_t pos;
};

// Hands out a pointer into the data, not a copy, and advances past it. On failure neither the
// position nor *bytes changes. The bytes stay valid across later seeks, which the directory loops
// rely on.
bool take(walker* w, size_t length, const unsigned char** bytes)
{
    // The position is tested first because a seek may have put it past the end, and the
    // subtraction would then wrap to a huge remainder. Subtracting also avoids the overflow that
    // pos + length could have.
    if (w->pos > w->size || w->size - w->pos < length) {
        return false;
    }
    *bytes = w->data + w->pos;
    w->pos += length;
    return true;
}

// Builds the number byte by byte, low byte first, so that neither the host's byte order nor the
// alignment of b matters: 0x34 0x12 gives 0x1234.
uint16_t u16_at(const unsigned char* b)
{
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t u32_at(const unsigned char* b)
{
    return uint32_t{u16_at(b)} | uint32_t{u16_at(b + 2)} << 16;
}

bool take_u16(walker* w, uint16_t* value)
{
    const unsigned char* b;
    if (!take(w, 2, &b)) {
        return false;
    }
    *value = u16_at(b);
    return true;
}

bool take_bytes(walker* w, size_t length, std::string* out)
{
    const unsigned char* b;
    if (!take(w, length, &b)) {
        return false;
    }
    out->assign(reinterpret_cast<const char*>(b), length);
    return true;
}

// Bounds the position by the largest signed 32-bit value, not by the file size. A position past
// the end is accepted here and makes the next take fail, even one of a single byte.
bool seek(walker* w, uint64_t position)
{
    if (position > 0x7FFFFFFFu) {
        return false;
    }
    w->pos = position;
    return true;
}

// The part of a name or string that shows in the text: everything before the first zero byte.
// Without a zero byte find gives npos and the whole string is returned, so "ab\0cd" and "ab" both
// show as "ab".
std::string visible(const std::string& bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

// "%f" of the value widened to double, "nan" for every NaN.
std::string float_text(float value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

// Copies the bits through memcpy, since reading an integer's storage through a float pointer would
// break the aliasing rules.
std::string float_bits_text(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return float_text(value);
}

// Bit 0x80 of the type byte marks an array and is masked off, as each element is shown the same
// way in both forms. The element must be one that walk_key made: four bytes for types 0 and 1, and
// for a string a two-byte length followed by its bytes. The length is dropped before the text is
// cut at a zero byte.
std::string value_text(uint8_t type_byte, const std::string& element)
{
    auto bytes = reinterpret_cast<const unsigned char*>(element.data());
    switch (type_byte & 0x7F) {
    case 0:
        return std::to_string(static_cast<int32_t>(u32_at(bytes)));
    case 1:
        return float_bits_text(u32_at(bytes));
    default:
        return visible(element.substr(2));
    }
}

// Reads one key record: type byte, name length, name, an element count if the key is an array,
// then the elements. A single value counts as one element, while an array may have none and so
// leaves the elements empty. On failure the key may be half filled; the callers discard it.
bool walk_key(walker* w, uint64_t record, uint16_t tag, key_content* key)
{
    const unsigned char* type;
    uint16_t name_length;
    if (!seek(w, record) || !take(w, 1, &type) || !take_u16(w, &name_length) ||
        !take_bytes(w, name_length, &key->name)) {
        return false;
    }
    key->tag = tag;
    key->type_byte = type[0];
    uint16_t count = 1;
    if ((key->type_byte & 0x80) != 0 && !take_u16(w, &count)) {
        return false;
    }
    // A code above 2 has no known element size, so the walk cannot find where the record ends and
    // gives up.
    uint8_t code = key->type_byte & 0x7F;
    if (code > 2) {
        return false;
    }
    for (uint32_t e = 0; e < count; ++e) {
        std::string element;
        if (code == 2) {
            uint16_t length;
            const unsigned char* b;
            if (!take_u16(w, &length) || !take(w, length, &b)) {
                return false;
            }
            // The two bytes before b are the length just read, so stepping back stays inside the
            // data. Keeping the length in the element makes a comparison of bytes cover it too.
            element.assign(reinterpret_cast<const char*>(b - 2), size_t{2} + length);
        } else if (!take_bytes(w, 4, &element)) {
            return false;
        }
        key->elements.push_back(std::move(element));
    }
    return true;
}

// A section body holds its key count, name length and name, then a directory of six bytes for each
// key: a 16-bit tag and a 32-bit offset. The directory is taken whole first, because reading each
// key moves the walker elsewhere.
bool walk_section(walker* w, uint32_t body, uint16_t tag, section_content* section)
{
    uint16_t key_count;
    uint16_t name_length;
    const unsigned char* directory;
    if (!seek(w, body) || !take_u16(w, &key_count) || !take_u16(w, &name_length) ||
        !take_bytes(w, name_length, &section->name) ||
        !take(w, size_t{6} * key_count, &directory)) {
        return false;
    }
    section->tag = tag;
    for (uint32_t k = 0; k < key_count; ++k) {
        const unsigned char* entry = directory + size_t{6} * k;
        key_content key;
        // A key offset counts from the section body and wraps at 2^32.
        uint32_t record = body + u32_at(entry + 2);
        // With the body at 28, an offset of 0xFFFFFFF0 wraps to record 12. A sum that lands above
        // 0x7FFFFFFF is refused by the seek in walk_key.
        if (!walk_key(w, record, u16_at(entry), &key)) {
            return false;
        }
        section->keys.push_back(std::move(key));
    }
    return true;
}

// ------------------------------------------------------------ choices

bool one_in(edit_choices* c, uint32_t n)
{
    // True about once in n draws. When the choices come from a byte string that has run out,
    // choose gives 0 and this is true.
    return choose(c, n) == 0;
}

// ------------------------------------------------------------ the edit

// What the text is made of, in order.
struct piece {
    // A KEPT piece is a template unit left as it is, a LINE is text that was added, and a SKIPPED
    // piece is a blank or comment line that has no counterpart in the expected text.
    enum kind_t : uint8_t { KEPT, LINE, SKIPPED } kind;
    std::string text;
    std::string expected; // LINE: its text as the packed file gives it back
    size_t unit = 0;      // KEPT
    bool checked = false; // KEPT: its block is its section beyond doubt
    bool certain = false; // KEPT: checked, and no other unit of the section has its text
    edit_fault fault = edit_fault::NONE;
};

// A template section and the units of its block of text.
struct block {
    // Index of the header's unit; the elements below are unit indexes too, in text order.
    size_t header = 0;
    std::vector<size_t> elements;
    std::string name;                          // visible
    bool unique_name = true;                   // no other template section shows this name
    bool pasteable = true;                     // its text reads the same as lines of a new section
    bool multi_line = false;                   // a unit of it has several lines
    std::set<std::string> key_names;           // visible
    // Counts each element's text within this section. A count above 1 means that the text alone
    // cannot tell which of the units a line stands for.
    std::map<std::string, size_t> text_count;  // of its elements' texts
    std::map<size_t, std::string> key_name_of; // visible, by key index, of keys with lines
};

// A name or string may itself hold line feeds, so a unit can span several lines. The text ends in
// a line feed, and it is one line when the first line feed is also the last character.
bool is_single_line(const std::string& text)
{
    return text.find('\n') == text.size() - 1;
}

// A name whose value lines can be edited: a line with it can only be read
// as a line of that name.
bool is_editable_name(const std::string& name)
{
    if (name.find_first_of("=\n\r") != std::string::npos) {
        return false;
    }
    if (!name.empty() && (name[0] == '[' || name[0] == ';' || name[0] == '#' || name[0] == ' ' ||
                          name[0] == '\t' || name.back() == ' ' || name.back() == '\t')) {
        return false;
    }
    // rfind from position 0 tests the start of the name alone. make_edit may put these same three
    // bytes at the front of a text.
    return name.rfind("\xEF\xBB\xBF", 0) != 0;
}

// An element line that a new section reads back as the same line.
bool reads_as_ordinary_line(const std::string& text)
{
    if (!is_single_line(text) || text[0] == '[' || text[0] == ';' || text[0] == '#') {
        return false;
    }
    std::string line = text.substr(0, text.size() - 1);
    size_t equals = line.find('=');
    // The line is known to hold an '=' once this test has passed, so it is not empty and the look
    // at line[0] below is in range.
    if (equals == std::string::npos || (!line.empty() && line.back() == '\r')) {
        return false;
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !(equals > 0 && blank(line[equals - 1])) &&
           !(equals + 1 < line.size() && blank(line[equals + 1])) && !blank(line[0]);
}

// Groups the units by section. The first unit must be a header, as walk_units makes it, or there
// would be no block to add to. Each section has one header, so a block's index equals the section
// index held in its units; make_edit depends on that.
std::vector<block> blocks_of(const std::vector<text_unit>& units)
{
    std::vector<block> blocks;
    for (size_t u = 0; u < units.size(); ++u) {
        if (units[u].is_section) {
            block b;
            b.header = u;
            b.name = visible(units[u].section_name);
            b.unique_name = true;
            b.pasteable = is_single_line(units[u].text);
            blocks.push_back(b);
        } else {
            // Elements are added to the block opened last. A single line that a new section would
            // read differently makes the whole block unfit for pasting.
            blocks.back().elements.push_back(u);
            blocks.back().multi_line = blocks.back().multi_line || !is_single_line(units[u].text);
            blocks.back().key_names.insert(visible(units[u].key_name));
            ++blocks.back().text_count[units[u].text];
            blocks.back().key_name_of[units[u].key] = visible(units[u].key_name);
            blocks.back().pasteable =
                blocks.back().pasteable && reads_as_ordinary_line(units[u].text);
        }
    }
    // Compares visible names, so two sections whose names differ only after a zero byte count as
    // namesakes: the text shows one header for both.
    for (block& b : blocks) {
        for (const block& other : blocks) {
            if (&other != &b && other.name == b.name) {
                b.unique_name = false;
            }
        }
    }
    return blocks;
}

// The state of one edit in the making. It refers to the caller's units without copying them, so
// they must outlive it. The members are filled by position in make_edit, so their order matters
// there.
struct editor {
    const std::vector<text_unit>& units;
    edit_choices* choices;
    edit_kinds kinds;
    std::set<std::string> template_lines; // every line of the template's text
    std::vector<bool> text_elsewhere;     // by unit: a line of it is also another section's
    std::set<std::string> names;          // every visible name in the template
    size_t fresh = 0;
    // True while a fault is still to be planted. add_fault clears it once one is in, so that an
    // edit holds at most one; some functions switch it off for a stretch and put it back.
    bool want_fault;
    std::vector<piece> pieces;
    std::string log;
};

// Counts up through n0q, n1q and so on, and passes over names the template already shows, so that
// a new key or section cannot be taken for an existing one. The counter does not go back, which
// also keeps new names apart from each other.
std::string fresh_name(editor* e)
{
    for (;;) {
        std::string name = "n" + std::to_string(e->fresh++) + "q";
        if (e->names.count(name) == 0) {
            return name;
        }
    }
}

// Two draws of 16 bits, because the bound for a full 32-bit draw, 2^32, does not fit in choose's
// parameter.
uint32_t random_u32(edit_choices* c)
{
    return choose(c, 0x10000) << 16 | choose(c, 0x10000);
}

// Up to seven characters, often none. The alphabet leans on characters that mean something in the
// text format, such as '[', '=', ';' and '#', and ends with a pair of bytes that is not valid
// UTF-8. The terminating zero is left out of the draw by sizeof - 1.
std::string random_string(edit_choices* c)
{
    static const char alphabet[] = "abcxyz019[]=;#.-_\xC3\x28";
    std::string text;
    size_t length = choose(c, 8);
    for (size_t i = 0; i < length; ++i) {
        text += alphabet[choose(c, sizeof alphabet - 1)];
    }
    return text;
}

// Floats whose text hides bits, specials, and plain patterns.
uint32_t random_float_bits(edit_choices* c)
{
    static const uint32_t specials[] = {0x3C000000u, 0x3C000001u, 0x7FC00001u, 0xFFC12345u,
                                        0x7F800001u, 0x00000001u, 0x80000005u, 0x7F800000u,
                                        0xFF800000u, 0x80000000u, 0x3F7FFFF8u, 0x3FC00000u};
    if (one_in(c, 2)) {
        return specials[choose(c, std::size(specials))];
    }
    return random_u32(c);
}

// A value for a key of `type` and the text the converter gives back for it
// once parsed for that key.
void random_value(edit_choices* c, const edit_kinds& kinds, uint8_t type, std::string* text,
                  std::string* back)
{
    if (type == 0) {
        *text = std::to_string(static_cast<int32_t>(random_u32(c)));
        *back = *text;
        return;
    }
    if (type == 1) {
        // The last three are below the smallest denormal or at it.
        static const char* forms[] = {"0.1", "-2.5e3", "inf",    "-inf",   "nan",     "1.5",
                                      "3",   "1e5",    "7.0E+2", "1e-400", "-1e-400", "1e-45"};
        // Of the twelve forms the last three are usable only with tiny_decimals; without it the
        // draw is among the first nine. A form need not come back as written: "-2.5e3" is parsed
        // and given back as "-2500.000000".
        size_t form_count = std::size(forms) - (kinds.tiny_decimals ? 0 : 3);
        *text = one_in(c, 3) ? forms[choose(c, static_cast<uint32_t>(form_count))]
                             : float_bits_text(random_float_bits(c));
        *back = float_text(std::strtof(text->c_str(), nullptr));
        return;
    }
    *text = random_string(c);
    if (!text->empty() && (text->front() == ' ' || text->back() == ' ')) {
        *text = "s" + *text + "s";
    }
    *back = *text;
}

// A value line that a key of `type` refuses, and the fault.
edit_fault wrong_value(edit_choices* c, uint8_t type, const std::string& name, const block& b,
                       std::string* line)
{
    // A value's text paired with the fault it must cause. The numbers out of range lie just past
    // the int32 limits, or at 1e39, above the largest float.
    struct wrong {
        const char* text;
        edit_fault fault;
    };
    static const wrong for_int[] = {{"abc", edit_fault::NOT_INT32},
                                    {"07", edit_fault::NOT_INT32},
                                    {"+7", edit_fault::NOT_INT32},
                                    {"1.500000", edit_fault::NOT_INT32},
                                    {"", edit_fault::NOT_INT32},
                                    {"2147483648", edit_fault::INT32_OUT_OF_RANGE},
                                    {"-2147483649", edit_fault::INT32_OUT_OF_RANGE}};
    static const wrong for_float[] = {{"abc", edit_fault::NOT_FLOAT32},
                                      {"1,5", edit_fault::NOT_FLOAT32},
                                      {"", edit_fault::NOT_FLOAT32},
                                      {"1e39", edit_fault::FLOAT32_OUT_OF_RANGE},
                                      {"-1e39", edit_fault::FLOAT32_OUT_OF_RANGE}};
    // Two of four rolls spoil the form of the line and the others its value. Ending in \r\n is a
    // fault here because the other lines made end in a bare line feed.
    uint32_t roll = choose(c, 4);
    if (roll == 0) {
        *line = name + "=v\r\n";
        return edit_fault::MIXED_LINE_ENDS;
    }
    // If the section also has a key whose visible name ends in that space, "Width = 1" could be
    // read as a line of that key and not as a fault, so the roll falls through to a wrong value.
    if (roll == 1 && b.key_names.count(name + " ") == 0) {
        *line = name + " = 1\n";
        return edit_fault::SPACES_AROUND_EQUALS;
    }
    if (type == 0) {
        const wrong& w = for_int[choose(c, std::size(for_int))];
        *line = name + "=" + w.text + "\n";
        return w.fault;
    }
    if (type == 1) {
        const wrong& w = for_float[choose(c, std::size(for_float))];
        *line = name + "=" + w.text + "\n";
        return w.fault;
    }
    *line = name + "=a" + std::string(1, '\0') + "b\n";
    // A string key takes nearly any text, so a zero byte inside the value is the wrong value left
    // for it.
    return edit_fault::ZERO_BYTE;
}

// `back` is what the converter is expected to print for the line, which may differ from what was
// written: a float key given "Scale=3" comes back as "Scale=3.000000".
void add_line(editor* e, const std::string& text, const std::string& back)
{
    piece p{piece::LINE, text, back};
    e->pieces.push_back(p);
    e->log += "+ " + text;
}

void add_fault(editor* e, const std::string& text, edit_fault fault)
{
    // When the line is dropped want_fault stays set, so a later place in the text can still plant
    // a fault.
    if (e->template_lines.count(text) != 0) {
        return; // the alignment may take it for the template's line
    }
    piece p{piece::LINE, text, text};
    p.fault = fault;
    e->pieces.push_back(p);
    e->want_fault = false;
    e->log += "! " + text;
}

void add_skipped(editor* e)
{
    static const char* lines[] = {"\n", "; a comment\n", "# another\n"};
    piece p{piece::SKIPPED, lines[choose(e->choices, std::size(lines))], ""};
    e->pieces.push_back(p);
}

// `certain` starts equal to `checked` and is final for headers. For elements make_edit narrows it
// at the end, by whether their text occurs once in the section.
void add_kept(editor* e, size_t unit, bool checked)
{
    piece p{piece::KEPT, e->units[unit].text, e->units[unit].text};
    p.unit = unit;
    p.checked = checked;
    p.certain = checked;
    e->pieces.push_back(p);
}

// A new element of an existing key; false when no value can be found that
// differs from every line of the template's text.
bool add_value(editor* e, const std::string& name, uint8_t type, const block& b)
{
    // True is returned even if add_fault dropped its line. The edit then simply has no value here,
    // and the caller has nothing to log.
    if (e->want_fault && one_in(e->choices, 3)) {
        std::string line;
        edit_fault fault = wrong_value(e->choices, type, name, b, &line);
        add_fault(e, line, fault);
        return true;
    }
    // A line equal to one of the template's could be matched with that line and take its type or
    // hidden bytes. Four attempts are made, because a value such as the empty string can well be
    // in the template already.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string text;
        std::string back;
        random_value(e->choices, e->kinds, type, &text, &back);
        std::string line = name + "=" + text + "\n";
        if (e->template_lines.count(line) == 0) {
            add_line(e, line, name + "=" + back + "\n");
            return true;
        }
    }
    return false;
}

// A new key at a key boundary, typed from its text.
void add_new_key(editor* e)
{
    if (e->want_fault && one_in(e->choices, 4)) {
        if (one_in(e->choices, 2)) {
            add_fault(e, "justtext\n", edit_fault::NO_EQUALS);
        } else {
            add_fault(e, fresh_name(e) + std::string(1, '\0') + "=1\n", edit_fault::ZERO_BYTE);
        }
        return;
    }
    std::string name = fresh_name(e);
    uint8_t type = static_cast<uint8_t>(choose(e->choices, 3));
    // One to three lines of the same fresh name. The drawn type sets only the style of the values,
    // as nothing in the text states a type.
    size_t lines = 1 + choose(e->choices, 3);
    for (size_t i = 0; i < lines; ++i) {
        std::string text;
        std::string back;
        random_value(e->choices, e->kinds, type, &text, &back);
        // A new key comes back as its lines: its type is that of its text.
        add_line(e, name + "=" + text + "\n", name + "=" + text + "\n");
    }
}

// A new section has a fresh name and no more than two keys. The wish for a fault is held back
// meanwhile and restored after, so it can still be met in a later template section.
void add_new_section(editor* e)
{
    std::string header = "[" + fresh_name(e) + "]\n";
    add_line(e, header, header);
    size_t keys = choose(e->choices, 3);
    bool fault = e->want_fault;
    e->want_fault = false; // faults go in template sections only
    for (size_t k = 0; k < keys; ++k) {
        add_new_key(e);
    }
    e->want_fault = fault;
}

// A copy of a section's text with one line deleted or changed, and maybe
// more: the template's section is the original, the copy a new section.
void add_pasted_copy(editor* e, const block& b)
{
    e->log += "paste of [" + b.name + "]\n";
    add_line(e, e->units[b.header].text, e->units[b.header].text);
    size_t edited = choose(e->choices, static_cast<uint32_t>(b.elements.size()));
    for (size_t i = 0; i < b.elements.size(); ++i) {
        const text_unit& unit = e->units[b.elements[i]];
        // The line drawn as `edited` is altered whatever the later draws say, so the copy differs
        // from the original in at least one line. Of the altered lines about half are replaced and
        // the others just dropped. This needs a block with elements, which make_edit sees to.
        if (i == edited || one_in(e->choices, 8)) {
            if (one_in(e->choices, 2)) {
                std::string line = visible(unit.key_name) + "=pasted" + std::to_string(i) + "\n";
                add_line(e, line, line);
            }
            continue;
        }
        add_line(e, unit.text, unit.text);
    }
}

// The run of edited lines since the last kept one: the key each name's
// lines belong to. A run that would mix two keys of one name is not made.
using edit_run = std::map<std::string, size_t>;

// Records the name's key on first use, and afterwards agrees only to the same key. With keys 3 and
// 4 both showing as "A", an edit of key 3 makes a following edit of key 4 return false. A call can
// change the run, so callers make it last, after their other conditions hold.
bool joins_run(edit_run* run, const std::string& name, size_t key)
{
    auto [at, inserted] = run->emplace(name, key);
    return inserted || at->second == key;
}

// Splits a text into lines that keep their line feed. The text must end in one, as unit texts do:
// otherwise find gives npos, the addition wraps `end` to 0 and the loop does not end.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at) + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// Takes two passes, since a line's other sections may come later in the file. Results are appended
// in unit order, which makes text_elsewhere indexable by unit. Headers are entered as false, and
// sections are told apart by index, so namesakes count as different ones.
void mark_text_elsewhere(editor* e)
{
    std::map<std::string, std::set<size_t>> sections_of_line;
    for (const text_unit& unit : e->units) {
        for (const std::string& line : lines_of(unit.text)) {
            sections_of_line[line].insert(unit.section);
        }
    }
    for (const text_unit& unit : e->units) {
        bool elsewhere = false;
        for (const std::string& line : lines_of(unit.text)) {
            elsewhere = elsewhere || sections_of_line[line].size() > 1;
        }
        e->text_elsewhere.push_back(elsewhere && !unit.is_section);
    }
}

// Whether a unit's lines may be deleted for the kinds of edit made.
bool may_delete(const editor* e, size_t u)
{
    return e->kinds.deleted_lines_elsewhere || !e->text_elsewhere[u];
}

// Within a template section, whether a unit's text is its only one.
bool text_unique_in_section(const std::vector<text_unit>& units, const block& b, size_t u)
{
    return b.text_count.at(units[u].text) == 1;
}

// Whether the unit's key has a neighbour of its name in the text: the key
// before or after it that shows lines (an empty array between shows none).
// A key between two of one name counts too: deleted, it would join them.
bool in_run_of_one_name(const block& b, const text_unit& unit)
{
    // The lookup succeeds for any element of the block, since a key with lines is in the map. The
    // map is ordered by key index, so its neighbours are the nearest keys that show lines. For
    // keys A, B, A the middle one is caught by the first test.
    std::string name = visible(unit.key_name);
    auto at = b.key_name_of.find(unit.key);
    auto after = std::next(at);
    bool has_before = at != b.key_name_of.begin();
    bool has_after = after != b.key_name_of.end();
    if (has_before && has_after && std::prev(at)->second == after->second) {
        return true;
    }
    return (has_before && std::prev(at)->second == name) || (has_after && after->second == name);
}

// In a section whose name another template section shares, only
// deletions, new keys and skipped lines: which section a block of that
// name is, and so each line's type, the rules leave open. So too where a
// deleted unit's text is also another unit's: the alignment may delete
// either, and so put the lines around it in the other's key. Elsewhere a
// unit that shares its text with another is left alone.
void edit_block(editor* e, const block& b)
{
    // Puts one template section into the pieces with random changes. Its header is kept; then each
    // element is deleted, changed or kept, and new values, new keys and skipped lines may come in
    // between. The run and the closed names carry the history that decides whether a further edit
    // would be ambiguous.
    bool shared_text = false;
    for (size_t u : b.elements) {
        shared_text = shared_text || !text_unique_in_section(e->units, b, u);
    }
    bool deletions_only = !b.unique_name || (shared_text && one_in(e->choices, 2));
    bool want_fault = e->want_fault;
    if (deletions_only) {
        e->want_fault = false;
    }
    add_kept(e, b.header, b.unique_name);
    if (one_in(e->choices, 10)) {
        add_skipped(e);
    }
    edit_run run;
    std::set<std::string> closed; // names whose run of edits a kept line ended
    if (e->kinds.new_keys_in_template_sections && one_in(e->choices, 8)) {
        add_new_key(e);
    }
    for (size_t i = 0; i < b.elements.size(); ++i) {
        size_t u = b.elements[i];
        const text_unit& unit = e->units[u];
        std::string name = visible(unit.key_name);
        auto type = static_cast<uint8_t>(unit.type_byte & 0x7F);
        bool in_run = !e->kinds.edits_in_runs_of_one_name && in_run_of_one_name(b, unit);
        bool may_edit = may_delete(e, u) && !in_run;
        // An edit is allowed only where its result can be predicted: the text occurs once in the
        // section, the kinds of edit permit it, and no earlier edits of this name have been closed
        // off by a kept line, unless edits apart are allowed.
        bool unique = text_unique_in_section(e->units, b, u) && may_edit &&
                      (e->kinds.edits_apart_in_one_name || closed.count(name) == 0);
        bool editable =
            !deletions_only && unique && is_editable_name(name) && is_single_line(unit.text);
        // A roll of 20 stands for "leave alone". Otherwise 0 to 2 delete the unit, 3 to 5 change
        // it if it is editable, and the rest keep it. The short circuits below keep joins_run from
        // recording a key for an edit that is not made.
        uint32_t roll = unique || (deletions_only && may_edit) ? choose(e->choices, 20) : 20;
        bool deleted = roll < 3 && joins_run(&run, name, unit.key);
        bool changed =
            !deleted && roll >= 3 && roll < 6 && editable && joins_run(&run, name, unit.key);
        if (deleted || changed) {
            e->log += "- " + unit.text;
            // A change is a deletion followed by a new value of the same key. If no usable value
            // turns up, the deletion alone remains and the log says so.
            if (changed && !add_value(e, name, type, b)) {
                e->log += "(no value)\n";
            }
        } else {
            if ((i == 0 || e->kinds.skipped_lines_after_values) && one_in(e->choices, 15)) {
                add_skipped(e);
            }
            add_kept(e, u, b.unique_name);
            // A kept line ends the current run of edits: its names become closed, and the emptied
            // run may then take another key of the same name.
            for (const auto& [edited, key] : run) {
                closed.insert(edited);
            }
            run.clear();
        }
        // Worked out again because keeping this unit may just have closed its own name. The
        // `unique` above was computed before that.
        bool still_open = e->kinds.edits_apart_in_one_name || closed.count(name) == 0;
        if (editable && still_open && one_in(e->choices, 10) && joins_run(&run, name, unit.key)) {
            add_value(e, name, type, b);
        }
        // A new key goes in only after the last element of a key. Between two elements it would
        // split the array's lines.
        bool last_of_key =
            i + 1 == b.elements.size() || e->units[b.elements[i + 1]].key != unit.key;
        if (last_of_key && e->kinds.new_keys_in_template_sections && one_in(e->choices, 12)) {
            add_new_key(e);
        }
    }
    if ((b.elements.empty() || e->kinds.skipped_lines_after_values) && one_in(e->choices, 10)) {
        add_skipped(e);
    }
    if (deletions_only) {
        e->want_fault = want_fault;
    }
}

void assemble(editor* e, text_edit* edit)
{
    size_t text_line = 1;
    size_t expected_line = 1;
    for (const piece& p : e->pieces) {
        if (p.fault != edit_fault::NONE && edit->fault == edit_fault::NONE) {
            edit->fault = p.fault;
            edit->fault_line = text_line;
        }
        if (p.kind == piece::KEPT && p.checked) {
            edit->kept.push_back(kept_unit{p.unit, expected_line, p.certain});
        }
        edit->text += p.text;
        size_t lines = static_cast<size_t>(std::count(p.text.begin(), p.text.end(), '\n'));
        text_line += lines;
        if (p.kind != piece::SKIPPED) {
            edit->expected += p.expected;
            expected_line += lines;
        }
    }
}

// ------------------------------------------------------------ the check

std::unique_ptr<unsigned char[]> exact_copy(const std::string& bytes)
{
    // A heap block of its own for the bytes, one byte longer than they are so that an empty string
    // still gets storage. The extra byte is left unset and is not part of the size passed on.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

int append_text(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// The converter's text of a REG file, through its own driver.
bool convert(const std::string& reg, std::string* text)
{
    std::unique_ptr<unsigned char[]> data = exact_copy(reg);
    std::unique_ptr<char[]> storage(new char[MAX_LINE_LENGTH]);
    out_buffer out = out_buffer_over(storage.get(), MAX_LINE_LENGTH, out_sink{append_text, text});
    conversion_tables tables;
    std::string messages;
    return convert_reg(data.get(), reg.size(), &tables, &out,
                       message_sink{append_message, &messages}) == 0;
}

const char* fault_name(edit_fault fault)
{
    // Indexed by the enum's value, so the names must stay in the order of edit_fault, starting
    // with NONE.
    static const char* names[] = {"none",
                                  "NOT_INT32",
                                  "INT32_OUT_OF_RANGE",
                                  "NOT_FLOAT32",
                                  "FLOAT32_OUT_OF_RANGE",
                                  "NO_EQUALS",
                                  "ZERO_BYTE",
                                  "MIXED_LINE_ENDS",
                                  "SPACES_AROUND_EQUALS",
                                  "NO_SHARED_SECTION"};
    return names[static_cast<size_t>(fault)];
}

bool is_fault(const pack_failure& failure, edit_fault fault)
{
    switch (fault) {
    case edit_fault::NOT_INT32:
        return failure.error == pack_error::NOT_INT32;
    case edit_fault::INT32_OUT_OF_RANGE:
        return failure.error == pack_error::INT32_OUT_OF_RANGE;
    case edit_fault::NOT_FLOAT32:
        return failure.error == pack_error::NOT_FLOAT32;
    case edit_fault::FLOAT32_OUT_OF_RANGE:
        return failure.error == pack_error::FLOAT32_OUT_OF_RANGE;
    case edit_fault::NO_EQUALS:
        return failure.error == pack_error::NO_EQUALS;
    case edit_fault::ZERO_BYTE:
        return failure.error == pack_error::ZERO_BYTE;
    case edit_fault::MIXED_LINE_ENDS:
        return failure.error == pack_error::MIXED_LINE_ENDS;
    case edit_fault::SPACES_AROUND_EQUALS:
        return failure.error == pack_error::SPACES_AROUND_EQUALS;
    case edit_fault::NO_SHARED_SECTION:
        return failure.error == pack_error::NO_SHARED_SECTION;
    case edit_fault::NONE:
        break;
    }
    return false;
}

// The type byte a unit's key has once its elements are `count`: a single
// value that grew is an array.
uint8_t type_byte_with(uint8_t type_byte, size_t count)
{
    // A single int, type byte 0x00, that grew to three elements is expected as 0x80. An array cut
    // down to one element keeps its array bit: 0x82 stays 0x82.
    return count == 1 ? type_byte : static_cast<uint8_t>(type_byte | 0x80);
}

// Compares what an edit around a unit must not change: tags, full names with any bytes hidden
// after a zero, and the stored bytes. Key and section indexes are left out, since lines added or
// deleted nearby shift them.
bool same_unit(const text_unit& want, const text_unit& got)
{
    if (want.is_section || got.is_section) {
        return want.is_section == got.is_section && want.section_tag == got.section_tag &&
               want.section_name == got.section_name;
    }
    return want.text == got.text && want.bytes == got.bytes && want.key_name == got.key_name &&
           want.key_tag == got.key_tag && want.section_tag == got.section_tag &&
           want.section_name == got.section_name &&
           type_byte_with(want.type_byte, got.key_count) == got.type_byte;
}

std::string describe(const text_unit& u)
{
    char text[160];
    std::snprintf(text, sizeof text, "section tag %u, key tag %u, type byte 0x%02X, %zu bytes",
                  u.section_tag, u.key_tag, u.type_byte, u.bytes.size());
    return text;
}

// Finds each kept unit in the packed file by the line it starts on, and compares it with the
// template's. The lines are those of the expected text, so this holds only after check_edit has
// found the converted text equal to it.
std::string check_kept(const std::vector<text_unit>& units, const std::vector<text_unit>& got,
                       const text_edit& edit)
{
    std::map<size_t, size_t> unit_at_line;
    size_t line = 1;
    for (size_t u = 0; u < got.size(); ++u) {
        unit_at_line[line] = u;
        // A unit may span several lines, so the next one starts after all of its line feeds.
        line += static_cast<size_t>(std::count(got[u].text.begin(), got[u].text.end(), '\n'));
    }
    for (const kept_unit& kept : edit.kept) {
        const text_unit& want = units[kept.unit];
        auto at = unit_at_line.find(kept.line);
        if (at == unit_at_line.end()) {
            return "no unit starts at line " + std::to_string(kept.line);
        }
        const text_unit& found = got[at->second];
        bool ok = same_unit(want, found);
        // When several units share the text, or the section is in doubt, any template unit with
        // the same text and visible section name is accepted. The packed one must still equal one
        // of them in full, so invented bytes or tags are caught.
        if (!ok && !kept.certain) {
            for (const text_unit& other : units) {
                if (other.text == want.text &&
                    visible(other.section_name) == visible(want.section_name) &&
                    same_unit(other, found)) {
                    ok = true;
                }
            }
        }
        if (!ok) {
            return "line " + std::to_string(kept.line) + " left alone, " + want.text + " was " +
                   describe(want) + ", is " + describe(found) +
                   (kept.certain ? "" : " (like no unit of its text)");
        }
    }
    return "";
}

} // namespace

// Draws a number below `bound` from the generator if there is one, else from the byte string. A
// bound of 0 or 1 gives 0 and consumes nothing.
uint32_t choose(edit_choices* choices, uint32_t bound)
{
    if (bound <= 1) {
        return 0;
    }
    if (choices->rng != nullptr) {
        return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*choices->rng);
    }
    uint32_t value = 0;
    // Takes just enough bytes to cover the bound, the first being the highest: one for a bound of
    // 20, where byte 45 gives 5, and two for 0x10000. Once the bytes run out the value stays 0, so
    // any input still yields a complete edit.
    for (uint32_t room = 1; room < bound && choices->at < choices->size; room <<= 8) {
        value = value << 8 | choices->data[choices->at++];
    }
    return value % bound;
}

// The file starts with a four-byte signature and a 16-bit section count, followed by six bytes for
// each section: a tag and the offset of its body. With two sections the directory covers bytes 6
// to 17. Sections read before a failure stay in *file.
bool walk_file(const unsigned char* data, size_t size, file_content* file)
{
    walker w{data, size, 0};
    const unsigned char* head;
    if (!take(&w, 6, &head) || u32_at(head) != 0x45AB3EFBu) {
        return false;
    }
    uint16_t count = u16_at(head + 4);
    const unsigned char* directory;
    if (!take(&w, size_t{6} * count, &directory)) {
        return false;
    }
    for (uint32_t s = 0; s < count; ++s) {
        const unsigned char* entry = directory + size_t{6} * s;
        section_content section;
        if (!walk_section(&w, u32_at(entry + 2), u16_at(entry), &section)) {
            return false;
        }
        file->push_back(std::move(section));
    }
    return true;
}

bool walk_units(const std::string& reg, std::vector<text_unit>* units)
{
    file_content file;
    if (!walk_file(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), &file)) {
        return false;
    }
    // `base` gathers what the units of a section share and is copied for each of them. The header
    // goes first with the names of keys that have no elements; these make no line, so the header
    // is where they stay known.
    for (size_t s = 0; s < file.size(); ++s) {
        text_unit base{};
        base.section = s;
        base.section_tag = file[s].tag;
        base.section_name = file[s].name;
        base.is_section = true;
        base.text = '[' + visible(base.section_name) + "]\n";
        for (const key_content& key : file[s].keys) {
            if (key.elements.empty()) {
                base.lineless_keys.push_back(visible(key.name));
            }
        }
        units->push_back(base);
        base.is_section = false;
        // Cleared so that the lineless names are carried by the header and not by each value.
        base.lineless_keys.clear();
        for (size_t k = 0; k < file[s].keys.size(); ++k) {
            const key_content& key = file[s].keys[k];
            base.key = k;
            base.key_tag = key.tag;
            base.type_byte = key.type_byte;
            base.key_name = key.name;
            base.key_count = key.elements.size();
            for (const std::string& element : key.elements) {
                text_unit unit = base;
                unit.bytes = element;
                unit.text =
                    visible(unit.key_name) + '=' + value_text(unit.type_byte, unit.bytes) + '\n';
                units->push_back(std::move(unit));
            }
        }
    }
    return true;
}

text_edit make_edit(const std::vector<text_unit>& units, edit_choices* choices,
                    const edit_kinds& kinds)
{
    // The braces fill editor in member order. The one draw among them decides, one time in three,
    // that a fault is wanted; the edit may still end without one if no place for it comes up.
    editor e{units, choices, kinds, {}, {}, {}, 0, one_in(choices, 3), {}, {}};
    for (const text_unit& unit : units) {
        size_t at = 0;
        while (at < unit.text.size()) {
            size_t end = unit.text.find('\n', at) + 1;
            e.template_lines.insert(unit.text.substr(at, end - at));
            at = end;
        }
        // Names of empty arrays are added too, although they show no line, so that a fresh name
        // cannot repeat one of them.
        e.names.insert(visible(unit.is_section ? unit.section_name : unit.key_name));
        e.names.insert(unit.lineless_keys.begin(), unit.lineless_keys.end());
    }
    mark_text_elsewhere(&e);
    std::vector<block> blocks = blocks_of(units);
    enum op_t : uint8_t { DELETE, UNTOUCHED, EDIT };
    std::vector<op_t> ops;
    bool any_left = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // One section in ten is to be deleted, three in ten left alone and six in ten edited. The
        // test below turns a deletion or an edit into UNTOUCHED where the permitted kinds rule it
        // out.
        uint32_t roll = choose(choices, 10);
        ops.push_back(roll == 0 ? DELETE : roll < 4 ? UNTOUCHED : EDIT);
        if ((ops.back() == EDIT && blocks[i].multi_line && !kinds.multi_line_edits) ||
            (ops.back() == DELETE && !blocks[i].unique_name && !kinds.deleted_namesakes) ||
            (ops.back() == DELETE &&
             !std::all_of(blocks[i].elements.begin(), blocks[i].elements.end(),
                          [&](size_t u) { return may_delete(&e, u); }))) {
            ops.back() = UNTOUCHED;
        }
        any_left = any_left || ops.back() != DELETE;
    }
    // One pasted copy, of a section whose original stays as it is.
    std::vector<size_t> pasteable;
    // The original has to stay in the text, or the pasted copy could be taken for the template's
    // section. Deleted sections are therefore left out, and the chosen one is set to UNTOUCHED
    // below.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].unique_name && blocks[i].pasteable && !blocks[i].elements.empty() &&
            ops[i] != DELETE) {
            pasteable.push_back(i);
        }
    }
    size_t pasted = SIZE_MAX;
    size_t paste_before = 0;
    if (kinds.pasted_copies && !pasteable.empty() && one_in(choices, 3)) {
        pasted = pasteable[choose(choices, static_cast<uint32_t>(pasteable.size()))];
        ops[pasted] = UNTOUCHED;
        paste_before = choose(choices, static_cast<uint32_t>(blocks.size() + 1));
    }
    size_t new_before =
        one_in(choices, 4) ? choose(choices, static_cast<uint32_t>(blocks.size() + 1)) : SIZE_MAX;
    // With all the template's sections deleted, the text shares none with it and the pack must
    // fail for that reason. Planting another fault is switched off, so that one outcome is
    // expected. A template without sections does not count.
    bool no_shared = !blocks.empty() && !any_left;
    if (no_shared) {
        e.want_fault = false;
    }
    // Runs one step past the last block, so that a pasted or new section can also come at the end.
    // SIZE_MAX in new_before matches no index.
    for (size_t i = 0; i <= blocks.size(); ++i) {
        if (i == paste_before && pasted != SIZE_MAX) {
            add_pasted_copy(&e, blocks[pasted]);
        }
        if (i == new_before) {
            add_new_section(&e);
        }
        if (i == blocks.size()) {
            break;
        }
        const block& b = blocks[i];
        if (ops[i] == DELETE) {
            e.log += "section [" + b.name + "] deleted\n";
        } else if (ops[i] == UNTOUCHED) {
            add_kept(&e, b.header, b.unique_name);
            for (size_t u : b.elements) {
                add_kept(&e, u, b.unique_name);
            }
        } else {
            edit_block(&e, b);
        }
    }
    // A kept unit is certain when its block is its section beyond doubt and
    // no other unit of the section has its text.
    for (piece& p : e.pieces) {
        if (p.kind == piece::KEPT && p.checked && !units[p.unit].is_section) {
            p.certain = text_unique_in_section(units, blocks[units[p.unit].section], p.unit);
        }
    }
    text_edit edit;
    bool bom = one_in(choices, 12);
    // The byte order mark goes on after assembling. It adds no line, so the line numbers stay
    // right, and the expected text does not contain it.
    assemble(&e, &edit);
    if (bom) {
        edit.text = "\xEF\xBB\xBF" + edit.text;
        e.log = "(BOM)\n" + e.log;
    }
    if (no_shared) {
        // This fault belongs to the text as a whole, so its line is 0 and check_edit does not
        // compare the line.
        edit.fault = edit_fault::NO_SHARED_SECTION;
        edit.fault_line = 0;
    }
    edit.log = e.log;
    return edit;
}

// Returns an empty string if the pack behaved as the edit predicts, else a description with the
// edits and the text. A wanted fault is judged by its kind and line. A pack that must succeed is
// judged by its converted text first and then by the bytes of the units left alone.
std::string check_edit(const std::string& template_reg, const std::vector<text_unit>& units,
                       const text_edit& edit)
{
    std::unique_ptr<unsigned char[]> reg = exact_copy(template_reg);
    std::unique_ptr<unsigned char[]> text = exact_copy(edit.text);
    packed_reg packed;
    pack_failure failure;
    int status =
        pack_reg(reg.get(), template_reg.size(), true, reinterpret_cast<const char*>(text.get()),
                 edit.text.size(), &packed, &failure);
    std::string message;
    // Written for an expected failure as well, so that a wrong error or line can be shown in the
    // result.
    if (status != 0) {
        report_pack_failure(message_sink{append_message, &message}, failure, "T.reg");
    }
    std::string context = "\n--- edits:\n" + edit.log + "--- text:\n" + edit.text;
    if (edit.fault != edit_fault::NONE) {
        if (status == 0) {
            return std::string("packed, but the text must fail (") + fault_name(edit.fault) +
                   " at line " + std::to_string(edit.fault_line) + ")" + context;
        }
        bool line_ok =
            edit.fault == edit_fault::NO_SHARED_SECTION || failure.line == edit.fault_line;
        if (!line_ok || !is_fault(failure, edit.fault)) {
            return std::string("must fail with ") + fault_name(edit.fault) + " at line " +
                   std::to_string(edit.fault_line) + ", gave " + message + context;
        }
        return "";
    }
    if (status != 0) {
        return "must pack, gave " + message + context;
    }
    std::vector<unsigned char> bytes = packed_reg_bytes(packed);
    std::string out(bytes.begin(), bytes.end());
    std::string back;
    if (!convert(out, &back)) {
        return "the packed file does not convert" + context;
    }
    // Text is compared before bytes, because check_kept finds its units by line number in this
    // very text.
    if (back != edit.expected) {
        return "the packed file converts to\n" + back + "--- instead of\n" + edit.expected +
               context;
    }
    std::vector<text_unit> got;
    if (!walk_units(out, &got)) {
        return "the packed file is not whole" + context;
    }
    std::string kept = check_kept(units, got, edit);
    return kept.empty() ? "" : kept + context;
}
