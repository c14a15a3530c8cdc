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
// Then the text is edited as a user edits it, with choices from the input's
// bytes (tests/pack_edits.h): elements and sections deleted, values
// changed, elements, keys and sections inserted, an edited copy of a
// section pasted, skipped lines added, at most one line made wrong. The
// pack must fail at that line, or pack into a file that converts to the
// edited text and keeps every untouched element's bytes, type byte and tags.
//
// A file the converter refuses is a damaged template: packing any text
// with it must fail with "template 'T.reg' is damaged: " and the very fault
// the converter names (or "is not a REG file" for a wrong signature), never
// crash.
#include "pack_fuzz_support.h"

#include "lib/messages.h"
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

// ---- What a file holds: walk_file (tests/pack_edits.h), a walk of its own.

uint32_t u32_at(const unsigned char* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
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

std::string text_of(const file_content& file)
{
    std::string text;
    for (size_t s = 0; s < file.size(); ++s) {
        text += '[' + visible(file[s].name) + "]\n";
        for (size_t k = 0; k < file[s].keys.size(); ++k) {
            const key_content& key = file[s].keys[k];
            for (size_t e = 0; e < key.elements.size(); ++e) {
                text += visible(key.name) + '=' + value_text(key.type_byte, key.elements[e]) + '\n';
            }
        }
    }
    return text;
}

void check_packs_to(const std::vector<unsigned char>& template_reg, const std::string& text,
                    const file_content& expected)
{
    pack_fuzz::packed result = pack_fuzz::pack_bytes(&template_reg, text);
    if (result.status != 0) {
        std::fprintf(stderr, "pack failed at line %zu (error %d)\n", result.failure.line,
                     static_cast<int>(result.failure.error));
    }
    require(result.status == 0, "the template's own text packs");
    pack_fuzz::converted back =
        pack_fuzz::convert_text(result.reg.data(), result.reg.size(), TEXT_BOUND + 1);
    require(back.status == 0 && !back.too_long, "the packed file converts");
    require(back.text == text, "the packed file converts to the text packed");
    require(result.reg == canonical_file(expected),
            "the packed file is the template's content in the canonical layout");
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

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// A template the converter refuses with `fault` is refused with it.
void check_damaged_template(const unsigned char* bytes, size_t size, const std::string& fault)
{
    const std::vector<unsigned char> template_reg(bytes, bytes + size);
    pack_fuzz::packed result = pack_fuzz::pack_bytes(&template_reg, "[x]\n");
    require(result.status == 1, "a damaged template is refused");
    std::string message;
    report_pack_failure(message_sink{append_message, &message}, result.failure, "T.reg");
    const std::string failed = "failed: ";
    require(fault.compare(0, failed.size(), failed) == 0, "the converter's fault is a failed line");
    std::string expected =
        fault == "failed: wrong REG signature\n"
            ? "failed: template 'T.reg' is not a REG file (wrong REG signature)\n"
            : "failed: template 'T.reg' is damaged: " + fault.substr(failed.size());
    require(message == expected, "a damaged template fails with the converter's fault");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    pack_fuzz::converted converted = pack_fuzz::convert_text(bytes, size, TEXT_BOUND);
    if (converted.too_long) {
        return 0;
    }
    if (converted.status != 0) {
        check_damaged_template(bytes, size, converted.fault);
        return 0;
    }
    file_content file;
    require(walk_file(bytes, size, &file), "a file the converter reads in full is whole");
    require(text_of(file) == converted.text, "the converter's text is what the file holds");
    if (canonical_size(file) > FILE_BOUND) {
        return 0;
    }
    std::vector<unsigned char> template_reg(bytes, bytes + size);
    check_packs_to(template_reg, converted.text, file);
    check_crlf_text(template_reg, converted.text, file);
    pack_fuzz::check_an_edit(std::string(bytes, bytes + size), bytes, size);
    return 0;
}
