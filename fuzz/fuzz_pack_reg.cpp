// libFuzzer target: a REG file as template, packed with its own text (what
// `dovrin-pack T.reg <(dovrin T.reg)` does), then with that text edited.
//
// The input is converted by the converter's own driver; only a file it
// converts in full goes on. The oracle is identity: packing the text with
// the file as template must succeed and give exactly the file that a
// deliberately plain writer lays out from what the template holds (names,
// tags, type bytes, counts and value bytes, section by section and key by
// key, read by a walk of its own), in the one canonical layout. So a
// template already in that layout comes back byte for byte, and every
// output converts to the same text. The text with CR LF line ends (as the
// converter writes it on Windows) gives the same file.
//
// Then, when the file has a value line, one edit of the text chosen from the
// input's bytes: a value replaced by another value of the key's type, or an
// element of an array deleted. Both must pack, convert to the edited text,
// and hold what the edit says: the template's bytes wherever the text at an
// element's index is still the converter's text of the template's element,
// the parsed value elsewhere. Only text that can be read one way is edited
// (see is_editable).
#include "pack_fuzz_support.h"

#include "reg/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using pack_fuzz::require;

// Texts longer than this are not packed: past it a run only repeats the
// lines of shared bodies (as in fuzz_convert).
constexpr size_t TEXT_BOUND = size_t{160} << 10;
// The canonical file of a short input can still be large, every shared body
// and record being written once per entry; past this the run is skipped.
constexpr size_t FILE_BOUND = size_t{1} << 20;

// ---- What a file holds -------------------------------------------------------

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

struct walker {
    const unsigned char* data;
    size_t size;
    uint64_t pos;
};

bool take(walker* w, size_t length, const unsigned char** bytes)
{
    if (w->pos > w->size || w->size - w->pos < length) {
        return false;
    }
    *bytes = w->data + w->pos;
    w->pos += length;
    return true;
}

bool take_u16(walker* w, uint16_t* value)
{
    const unsigned char* b;
    if (!take(w, 2, &b)) {
        return false;
    }
    *value = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
}

uint32_t u32_at(const unsigned char* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool take_string(walker* w, uint16_t length, std::string* out)
{
    const unsigned char* b;
    if (!take(w, length, &b)) {
        return false;
    }
    out->assign(reinterpret_cast<const char*>(b), length);
    return true;
}

bool seek(walker* w, uint32_t position)
{
    if (position >= 0x80000000u) {
        return false;
    }
    w->pos = position;
    return true;
}

bool walk_key(walker* w, uint32_t record, uint16_t tag, key_content* key)
{
    const unsigned char* type;
    uint16_t name_length;
    if (!seek(w, record) || !take(w, 1, &type) || !take_u16(w, &name_length) ||
        !take_string(w, name_length, &key->name)) {
        return false;
    }
    key->tag = tag;
    key->type_byte = type[0];
    uint16_t count = 1;
    if ((key->type_byte & ARRAY_FLAG) != 0 && !take_u16(w, &count)) {
        return false;
    }
    uint8_t code = key->type_byte & 0x7F;
    if (code > TYPE_STRING) {
        return false;
    }
    for (uint32_t e = 0; e < count; ++e) {
        std::string element;
        if (code == TYPE_STRING) {
            uint16_t length;
            const unsigned char* b;
            if (!take_u16(w, &length) || !take(w, length, &b)) {
                return false;
            }
            element.assign(reinterpret_cast<const char*>(b - 2), size_t{2} + length);
        } else if (!take_string(w, 4, &element)) {
            return false;
        }
        key->elements.push_back(std::move(element));
    }
    return true;
}

bool walk_section(walker* w, uint32_t body, uint16_t tag, section_content* section)
{
    uint16_t key_count;
    uint16_t name_length;
    const unsigned char* directory;
    if (!seek(w, body) || !take_u16(w, &key_count) || !take_u16(w, &name_length) ||
        !take_string(w, name_length, &section->name) ||
        !take(w, size_t{6} * key_count, &directory)) {
        return false;
    }
    section->tag = tag;
    for (uint32_t k = 0; k < key_count; ++k) {
        const unsigned char* entry = directory + size_t{6} * k;
        key_content key;
        // A key offset counts from the section body and wraps at 2^32.
        uint32_t record = body + u32_at(entry + 2);
        if (!walk_key(w, record, static_cast<uint16_t>(entry[0] | entry[1] << 8), &key)) {
            return false;
        }
        section->keys.push_back(std::move(key));
    }
    return true;
}

bool walk_file(const unsigned char* data, size_t size, file_content* file)
{
    walker w{data, size, 0};
    const unsigned char* signature;
    uint16_t section_count;
    const unsigned char* directory;
    if (!take(&w, 4, &signature) || u32_at(signature) != REG_SIGNATURE ||
        !take_u16(&w, &section_count) || !take(&w, size_t{6} * section_count, &directory)) {
        return false;
    }
    for (uint32_t s = 0; s < section_count; ++s) {
        const unsigned char* entry = directory + size_t{6} * s;
        section_content section;
        if (!walk_section(&w, u32_at(entry + 2), static_cast<uint16_t>(entry[0] | entry[1] << 8),
                          &section)) {
            return false;
        }
        file->push_back(std::move(section));
    }
    return true;
}

// ---- The canonical layout, written plainly -----------------------------------

void put_u16(std::vector<unsigned char>* out, size_t value)
{
    out->push_back(static_cast<unsigned char>(value));
    out->push_back(static_cast<unsigned char>(value >> 8));
}

void put_u32(std::vector<unsigned char>* out, size_t value)
{
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

void put_bytes(std::vector<unsigned char>* out, const std::string& bytes)
{
    out->insert(out->end(), bytes.begin(), bytes.end());
}

size_t record_size(const key_content& key)
{
    size_t size = 3 + key.name.size() + ((key.type_byte & ARRAY_FLAG) != 0 ? 2 : 0);
    for (const std::string& element : key.elements) {
        size += element.size();
    }
    return size;
}

size_t body_size(const section_content& section)
{
    size_t size = 4 + section.name.size() + 6 * section.keys.size();
    for (const key_content& key : section.keys) {
        size += record_size(key);
    }
    return size;
}

size_t canonical_size(const file_content& file)
{
    size_t size = 6 + 6 * file.size();
    for (const section_content& section : file) {
        size += body_size(section);
    }
    return size;
}

// Header, section directory, then each body in directory order followed by
// its records in key order.
std::vector<unsigned char> canonical_file(const file_content& file)
{
    std::vector<unsigned char> out;
    put_u32(&out, REG_SIGNATURE);
    put_u16(&out, file.size());
    size_t offset = 6 + 6 * file.size();
    for (const section_content& section : file) {
        put_u16(&out, section.tag);
        put_u32(&out, offset);
        offset += body_size(section);
    }
    for (const section_content& section : file) {
        put_u16(&out, section.keys.size());
        put_u16(&out, section.name.size());
        put_bytes(&out, section.name);
        size_t record = 4 + section.name.size() + 6 * section.keys.size();
        for (const key_content& key : section.keys) {
            put_u16(&out, key.tag);
            put_u32(&out, record);
            record += record_size(key);
        }
        for (const key_content& key : section.keys) {
            out.push_back(key.type_byte);
            put_u16(&out, key.name.size());
            put_bytes(&out, key.name);
            if ((key.type_byte & ARRAY_FLAG) != 0) {
                put_u16(&out, key.elements.size());
            }
            for (const std::string& element : key.elements) {
                put_bytes(&out, element);
            }
        }
    }
    return out;
}

// ---- The text, element by element --------------------------------------------

std::string visible(const std::string& bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

uint32_t bits_of(const std::string& element)
{
    return u32_at(reinterpret_cast<const unsigned char*>(element.data()));
}

std::string int32_text(int32_t value)
{
    char text[16];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The C library's "%f", but "nan" for every NaN, as the converter writes it.
std::string float32_text(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isnan(value)) {
        return "nan";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

std::string value_text(uint8_t type_byte, const std::string& element)
{
    switch (type_byte & 0x7F) {
    case TYPE_INT32:
        return int32_text(static_cast<int32_t>(bits_of(element)));
    case TYPE_FLOAT32:
        return float32_text(bits_of(element));
    default:
        return visible(element.substr(2));
    }
}

// Where one element's value lies in the text.
struct element_place {
    size_t section;
    size_t key;
    size_t element;
    size_t value_begin;
    size_t value_end;
};

std::string text_of(const file_content& file, std::vector<element_place>* places)
{
    std::string text;
    for (size_t s = 0; s < file.size(); ++s) {
        text += '[' + visible(file[s].name) + "]\n";
        for (size_t k = 0; k < file[s].keys.size(); ++k) {
            const key_content& key = file[s].keys[k];
            for (size_t e = 0; e < key.elements.size(); ++e) {
                text += visible(key.name) + '=';
                size_t begin = text.size();
                text += value_text(key.type_byte, key.elements[e]);
                places->push_back(element_place{s, k, e, begin, text.size()});
                text += '\n';
            }
        }
    }
    return text;
}

// ---- Edits -------------------------------------------------------------------

// The bytes an element holds after packing `text` where the template's
// element at that index is `template_element`: the template's own bytes
// while its text is unchanged, else the text parsed for the type; nothing
// when the packer may choose (a NaN parsed from "nan").
std::optional<std::string> element_after(uint8_t type_byte, const std::string* template_element,
                                         const std::string& text)
{
    if (template_element != nullptr && value_text(type_byte, *template_element) == text) {
        return *template_element;
    }
    std::string bytes;
    switch (type_byte & 0x7F) {
    case TYPE_INT32: {
        int32_t value = 0;
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        require(parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size(),
                "an edit of an int32 key holds an int32");
        uint32_t bits = static_cast<uint32_t>(value);
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>(bits >> (8 * i)));
        }
        return bytes;
    }
    case TYPE_FLOAT32: {
        if (text == "nan") {
            return std::nullopt;
        }
        float value;
        if (text == "inf" || text == "-inf") {
            value = text[0] == '-' ? -INFINITY : INFINITY;
        } else {
            auto parsed = std::from_chars(text.data(), text.data() + text.size(), value,
                                          std::chars_format::fixed);
            require(parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size(),
                    "an edit of a float32 key holds a float32's text");
        }
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>(bits >> (8 * i)));
        }
        return bytes;
    }
    default:
        bytes.push_back(static_cast<char>(text.size()));
        bytes.push_back(static_cast<char>(text.size() >> 8));
        return bytes + text;
    }
}

// A key whose lines can only be its own once one of them changes: no name in
// the file holds a newline (whose text would look like several lines), the
// key's name does not start a section line, and no line of another key in
// the section begins with the key's name and '=' (a neighbour of the same
// name, a longer name such as "a=b" after "a", or a string "=x" under the
// name "" after the key "="). Such a line, once it stands where one of the
// key's own is expected, may rightly be read as the key's; edits there can be
// read in more than one way, and the packer's choice is not this target's to
// predict.
bool is_editable(const file_content& file, const section_content& section, size_t k)
{
    for (const section_content& other : file) {
        if (visible(other.name).find('\n') != std::string::npos) {
            return false;
        }
        for (const key_content& key : other.keys) {
            if (visible(key.name).find('\n') != std::string::npos) {
                return false;
            }
        }
    }
    std::string prefix = visible(section.keys[k].name) + '=';
    if (prefix[0] == '[') {
        return false;
    }
    for (size_t other = 0; other < section.keys.size(); ++other) {
        const key_content& key = section.keys[other];
        if (other == k) {
            continue;
        }
        for (const std::string& element : key.elements) {
            std::string line = visible(key.name) + '=' + value_text(key.type_byte, element);
            if (line.starts_with(prefix)) {
                return false;
            }
        }
    }
    return true;
}

// Deleting an element moves every later one to another index, where its
// text no longer matches the template's and is read as lines: a string
// holding a line end would then be split.
bool holds_no_line_end(const key_content& key)
{
    for (const std::string& element : key.elements) {
        if (value_text(key.type_byte, element).find('\n') != std::string::npos) {
            return false;
        }
    }
    return true;
}

// A value of the key's type other than most values: the input's bits, bent.
std::string replacement_text(uint8_t type_byte, uint32_t seed)
{
    switch (type_byte & 0x7F) {
    case TYPE_INT32:
        return int32_text(static_cast<int32_t>(seed * 2654435761u));
    case TYPE_FLOAT32: {
        uint32_t bits = seed * 2654435761u;
        if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
            bits &= 0xFF800000u; // an infinity rather than a NaN
        }
        return float32_text(bits);
    }
    default:
        // Letters only: no line end, no '=', no ']' to make the line ambiguous.
        return std::string("edited") + static_cast<char>('a' + seed % 26);
    }
}

void check_packs_to(const std::vector<unsigned char>& template_reg, const std::string& text,
                    const file_content& expected, const std::vector<bool>* free_elements,
                    const char* what)
{
    pack_fuzz::packed result = pack_fuzz::pack_bytes(&template_reg, text);
    if (result.status != 0) {
        std::fprintf(stderr, "%s: pack failed at line %zu (error %d)\n", what, result.failure.line,
                     static_cast<int>(result.failure.error));
    }
    require(result.status == 0, "the template's text, or an edit of a value, packs");
    pack_fuzz::converted back =
        pack_fuzz::convert_text(result.reg.data(), result.reg.size(), TEXT_BOUND + 1);
    require(back.status == 0 && !back.too_long, "the packed file converts");
    require(back.text == text, "the packed file converts to the text packed");
    if (free_elements == nullptr) {
        require(result.reg == canonical_file(expected),
                "the packed file is the template's content in the canonical layout");
        return;
    }
    // A NaN parsed from "nan" may have any payload: compare without it.
    file_content got;
    require(walk_file(result.reg.data(), result.reg.size(), &got), "the packed file is whole");
    size_t flat = 0;
    for (size_t s = 0; s < expected.size() && s < got.size(); ++s) {
        for (size_t k = 0; k < expected[s].keys.size() && k < got[s].keys.size(); ++k) {
            for (size_t e = 0; e < got[s].keys[k].elements.size(); ++e, ++flat) {
                if (flat < free_elements->size() && (*free_elements)[flat] &&
                    e < expected[s].keys[k].elements.size()) {
                    got[s].keys[k].elements[e] = expected[s].keys[k].elements[e];
                }
            }
        }
    }
    require(got == expected, "the packed file holds what the edit says");
}

// The same text as the converter writes it where a newline is CR LF (in
// names and strings too) gives the same file.
void check_crlf_text(const std::vector<unsigned char>& template_reg, const std::string& text,
                     const file_content& file)
{
    std::string crlf;
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    pack_fuzz::packed result = pack_fuzz::pack_bytes(&template_reg, crlf);
    require(result.status == 0 && result.reg == canonical_file(file),
            "the template's own text in CR LF gives the same file");
}

// Replaces element `place` by `replacement` (a value) or deletes it, and
// returns what the file must then hold; `free_elements` marks the elements,
// in text order, whose bytes the packer chooses.
file_content edited_content(const file_content& file, const element_place& place,
                            const std::string& text, const std::vector<element_place>& places,
                            const std::string* replacement, std::vector<bool>* free_elements)
{
    file_content expected = file;
    key_content& key = expected[place.section].keys[place.key];
    const key_content& original = file[place.section].keys[place.key];
    std::vector<std::string> texts;
    for (const element_place& other : places) {
        if (other.section == place.section && other.key == place.key) {
            texts.push_back(text.substr(other.value_begin, other.value_end - other.value_begin));
        }
    }
    if (replacement != nullptr) {
        texts[place.element] = *replacement;
    } else {
        texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(place.element));
    }
    key.elements.clear();
    std::vector<bool> free_in_key;
    for (size_t e = 0; e < texts.size(); ++e) {
        std::optional<std::string> bytes =
            element_after(original.type_byte, &original.elements[e], texts[e]);
        free_in_key.push_back(!bytes.has_value());
        key.elements.push_back(bytes ? *bytes : std::string(4, '\0'));
    }
    // Element flags in text order: before the key, the key's, after it.
    for (const element_place& other : places) {
        bool in_key = other.section == place.section && other.key == place.key;
        if (!in_key) {
            free_elements->push_back(false);
        } else if (other.element == 0) {
            free_elements->insert(free_elements->end(), free_in_key.begin(), free_in_key.end());
        }
    }
    return expected;
}

void check_edit(const std::vector<unsigned char>& template_reg, const file_content& file,
                const std::string& text, const std::vector<element_place>& places,
                const unsigned char* bytes, size_t size)
{
    uint32_t seed = size >= 4 ? u32_at(bytes + size - 4) : static_cast<uint32_t>(size);
    const element_place& place = places[seed % places.size()];
    const section_content& section = file[place.section];
    const key_content& key = section.keys[place.key];
    if (!is_editable(file, section, place.key)) {
        return;
    }
    std::vector<bool> free_elements;
    if ((seed >> 24) % 3 == 0 && key.elements.size() >= 2 && holds_no_line_end(key)) {
        std::string edited = text;
        edited.erase(place.value_begin - visible(key.name).size() - 1,
                     place.value_end + 1 - (place.value_begin - visible(key.name).size() - 1));
        file_content expected = edited_content(file, place, text, places, nullptr, &free_elements);
        check_packs_to(template_reg, edited, expected, &free_elements, "deleting an element");
        return;
    }
    std::string replacement = replacement_text(key.type_byte, seed >> 8);
    std::string edited = text;
    edited.replace(place.value_begin, place.value_end - place.value_begin, replacement);
    file_content expected = edited_content(file, place, text, places, &replacement, &free_elements);
    check_packs_to(template_reg, edited, expected, &free_elements, "replacing a value");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    pack_fuzz::converted converted = pack_fuzz::convert_text(bytes, size, TEXT_BOUND);
    if (converted.status != 0 || converted.too_long) {
        return 0;
    }
    file_content file;
    require(walk_file(bytes, size, &file), "a file the converter reads in full is whole");
    std::vector<element_place> places;
    require(text_of(file, &places) == converted.text,
            "the converter's text is what the file holds");
    if (canonical_size(file) > FILE_BOUND) {
        return 0;
    }
    std::vector<unsigned char> template_reg(bytes, bytes + size);
    check_packs_to(template_reg, converted.text, file, nullptr, "the template's own text");
    check_crlf_text(template_reg, converted.text, file);
    if (!places.empty()) {
        check_edit(template_reg, file, converted.text, places, bytes, size);
    }
    return 0;
}
