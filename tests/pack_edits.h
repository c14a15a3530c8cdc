// Edits of a REG file's own text, and what dovrin-pack must make of them.
//
// walk_file reads a valid REG file with a walk of its own (not the
// converter's) into what it holds, and walk_units into the units of its
// text, in text order: each section line, and each element's line or lines
// (a name or string holding a newline gives several), with everything the
// file stores for it.
//
// make_edit writes an edited text from those units the way a user edits:
// it deletes elements and whole sections, changes values, inserts elements
// next to a key's lines, new keys at key boundaries and new sections at
// section boundaries, pastes an edited copy of a section, and adds lines
// that are skipped (blank lines, comments, a UTF-8 BOM). At most one line is
// made wrong (a value its key's type cannot take, a line with no '=', a
// zero byte, a CR at the end of an LF line, spaces around '='), or every
// template section is deleted. Only edits whose meaning the rules fix are
// made: a changed or inserted value belongs to one key without doubt (a
// run of edited lines never mixes two keys of one name), an inserted line
// never equals a line of the template's text, only a section whose name no
// other template section has is pasted, its original left alone, and in a
// section whose name another template section shares (which of them a block
// of that name is, the rules leave open) only deletions and new keys.
//
// check_edit packs the text with the template and states the properties:
// - a text with a wrong line fails at that line, with that fault; one that
//   deletes every template section fails with NO_SHARED_SECTION;
// - any other text packs, and the file converts (through the converter) to
//   the edited text with the skipped lines removed and each value parsed for
//   a float key written as the converter writes it;
// - every unit whose lines were left alone keeps its bytes, its key's name,
//   type byte (an array flag added when its single value grew) and tag, and
//   its section's name and tag. Where the unit's text is unique in its
//   template section and its section's block in the text is that section
//   beyond doubt, it must be that very unit; elsewhere in a section of a
//   name of its own it must be one of the section's units of the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct text_unit {
    bool is_section;
    size_t section; // in directory order
    uint16_t section_tag;
    std::string section_name; // every byte, those after a zero byte too
    // Elements only:
    size_t key; // in the section's key directory
    uint16_t key_tag;
    uint8_t type_byte;
    std::string key_name;
    size_t key_count;  // the key's element count
    std::string bytes; // the element as stored: 4 bytes, or a length and the bytes
    std::string text;  // the unit's lines as the converter writes them, each with '\n'
    // Section lines only: the visible names of the section's keys that show
    // no line (empty arrays), which a line of such a name joins.
    std::vector<std::string> lineless_keys;
};

// What a valid REG file holds, read by the same walk: its sections in
// directory order, each with its keys in key-directory order, each key with
// its elements as stored.
struct key_content {
    uint16_t tag;
    uint8_t type_byte;
    std::string name;
    std::vector<std::string> elements; // each element's bytes as stored
    bool operator==(const key_content&) const = default;
};

struct section_content {
    uint16_t tag;
    std::string name;
    std::vector<key_content> keys;
    bool operator==(const section_content&) const = default;
};

using file_content = std::vector<section_content>;

// False for a file that is not whole and valid.
bool walk_file(const unsigned char* data, size_t size, file_content* file);
bool walk_units(const std::string& reg, std::vector<text_unit>* units);

// The source of every choice: a seeded generator, or the bytes of a fuzz
// input (0 once they run out).
struct edit_choices {
    std::mt19937* rng = nullptr;
    const unsigned char* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};

uint32_t choose(edit_choices* choices, uint32_t bound);

enum class edit_fault : uint8_t {
    NONE,
    NOT_INT32,
    INT32_OUT_OF_RANGE,
    NOT_FLOAT32,
    FLOAT32_OUT_OF_RANGE,
    NO_EQUALS,
    ZERO_BYTE,
    MIXED_LINE_ENDS,
    SPACES_AROUND_EQUALS,
    NO_SHARED_SECTION,
};

struct kept_unit {
    size_t unit;  // the template's unit
    size_t line;  // 1-based line of `expected` where it starts
    bool certain; // only that unit can be it
};

struct text_edit {
    std::string text;
    std::string expected; // what the packed file converts to
    edit_fault fault = edit_fault::NONE;
    size_t fault_line = 0; // 1-based line of `text`
    std::vector<kept_unit> kept;
    std::string log; // what was done, for a failure's message
};

// Kinds of edit that can be left out, each while the pack core gets it
// wrong (tests/pack_property_test.cpp, PackEditFaults, holds the smallest
// case found of each).
struct edit_kinds {
    bool pasted_copies = true;              // an edited copy of a section beside it
    bool multi_line_edits = true;           // element edits in a section holding a multi-line unit
    bool tiny_decimals = true;              // decimals below the smallest float32 denormal
    bool deleted_namesakes = true;          // a section deleted whose name another one shares
    bool deleted_lines_elsewhere = true;    // a deleted line whose text another section has
    bool edits_apart_in_one_name = true;    // two runs of edits of one name, a kept line between
    bool edits_in_runs_of_one_name = true;  // edits of keys beside a key of their name
    bool skipped_lines_after_values = true; // a blank or comment line after a value line
    bool new_keys_in_template_sections = true; // a new key among a template section's keys
};

// What the property tests and fuzz targets make today: every kind the
// core gets right. Turn a kind on once its PackEditFaults row passes.
inline constexpr edit_kinds EDIT_KINDS_CHECKED = {true, true, true, true, true,
                                                  true, true, true, true};

text_edit make_edit(const std::vector<text_unit>& units, edit_choices* choices,
                    const edit_kinds& kinds = edit_kinds{});

// "" when every property holds; otherwise what broke, with the edit's log.
std::string check_edit(const std::string& template_reg, const std::vector<text_unit>& units,
                       const text_edit& edit);
