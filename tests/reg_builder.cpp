/*
 * Turns a file_desc into REG bytes in one growing string, where the position of anything is the
 * string's size just before it is written. Offsets point to data whose place is not yet known, so
 * build_reg and put_section_body first write zeros for them and patch_u32 fills them in once the
 * bodies and records are down. Section offsets count from the start of the file, key offsets from
 * the start of the section's body. The helpers from float_bits on write no bytes: they only
 * prepare descriptions for build_reg.
 */
#include "reg_builder.h"

#include <bit>
#include <utility>

namespace {

// A 2-byte tag and a 4-byte offset. This and HEADER_SIZE (4-byte signature, 2-byte count) must
// match what build_reg writes, because it computes the patch positions from them.
constexpr size_t DIRECTORY_ENTRY_SIZE = 6;
constexpr size_t HEADER_SIZE = 6;

// Low byte first whatever the host's byte order: 640 (0x0280) goes out as 80 02.
void put_u16(std::string* out, uint16_t value)
{
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Overwrites bytes already written and never grows the string, so `at + 3` must lie inside it.
void patch_u32(std::string* out, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) {
        (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Lengths and counts are 16-bit in the file; the builder truncates like the
// field would, so an oversized description is the test's own business.
uint16_t u16_of(size_t value)
{
    return static_cast<uint16_t>(value);
}

uint32_t u32_of(size_t value)
{
    return static_cast<uint32_t>(value);
}

// Only the length is truncated, not the bytes: 65537 bytes get a length of 1 and still all follow.
void put_byte_string(std::string* out, const std::string& bytes)
{
    put_u16(out, u16_of(bytes.size()));
    out->append(bytes);
}

// Returns where the record starts.
size_t put_key_record(std::string* out, const key_desc& key)
{
    size_t start = out->size();
    out->push_back(static_cast<char>(key.type_byte));
    put_byte_string(out, key.name);
    if ((key.type_byte & BUILDER_ARRAY_FLAG) != 0) {
        // Both lists count, so two numbers and one string give 3. Without bit 7 no count is
        // written, and an override in `count` has no effect.
        put_u16(out, key.count.value_or(u16_of(key.numbers.size() + key.strings.size())));
    }
    for (uint32_t number : key.numbers) {
        put_u32(out, number);
    }
    for (const std::string& text : key.strings) {
        put_byte_string(out, text);
    }
    return start;
}

std::vector<size_t> put_key_records(std::string* out, const section_desc& section)
{
    std::vector<size_t> records;
    for (const key_desc& key : section.keys) {
        records.push_back(put_key_record(out, key));
    }
    return records;
}

// Writes the body with its key directory. When the records come after the
// body their positions are not known yet: the directory is patched later
// through `key_offset_slots`.
size_t put_section_body(std::string* out, const section_desc& section,
                        std::vector<size_t>* key_offset_slots)
{
    size_t start = out->size();
    put_u16(out, section.key_count.value_or(u16_of(section.keys.size())));
    put_byte_string(out, section.name);
    for (const key_desc& key : section.keys) {
        put_u16(out, key.tag);
        // Taken after the tag, so the slot is the position of the offset field itself.
        key_offset_slots->push_back(out->size());
        put_u32(out, 0);
    }
    return start;
}

// Lays out one section (body and records) and returns the body's position.
size_t put_section(std::string* out, const section_desc& section)
{
    std::vector<size_t> records;
    if (section.records_before_body) {
        records = put_key_records(out, section);
    }
    std::vector<size_t> slots;
    size_t body = put_section_body(out, section, &slots);
    if (!section.records_before_body) {
        records = put_key_records(out, section);
    }
    // Records, slots and keys share one index, as all were filled in key order. In the worked
    // example the body is at 12 and the first record at 38, giving 26 (0x1A).
    for (size_t i = 0; i < section.keys.size(); ++i) {
        // Modulo 2^32: a record before its body gets a wrapped offset.
        uint32_t offset = u32_of(records[i]) - u32_of(body);
        patch_u32(out, slots[i], section.keys[i].offset.value_or(offset));
    }
    return body;
}

std::vector<size_t> storage_order(const file_desc& file)
{
    // Used exactly as given: each index must be below the number of sections, and a section left
    // out gets no body.
    if (!file.body_order.empty()) {
        return file.body_order;
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < file.sections.size(); ++i) {
        if (!file.sections[i].shares_body_of) {
            order.push_back(i);
        }
    }
    return order;
}

key_desc numeric_key(std::string name, uint8_t type_byte, std::vector<uint32_t> numbers)
{
    key_desc key;
    key.name = std::move(name);
    key.type_byte = type_byte;
    key.numbers = std::move(numbers);
    return key;
}

key_desc strings_key(std::string name, uint8_t type_byte, std::vector<std::string> strings)
{
    key_desc key;
    key.name = std::move(name);
    key.type_byte = type_byte;
    key.strings = std::move(strings);
    return key;
}

} // namespace

std::string build_reg(const file_desc& file)
{
    std::string out;
    put_u32(&out, file.signature);
    put_u16(&out, file.section_count.value_or(u16_of(file.sections.size())));
    for (const section_desc& section : file.sections) {
        put_u16(&out, section.tag);
        put_u32(&out, 0);
    }
    // A section that is never stored keeps position 0, which becomes its directory offset unless
    // overridden.
    std::vector<size_t> bodies(file.sections.size(), 0);
    for (size_t index : storage_order(file)) {
        bodies[index] = put_section(&out, file.sections[index]);
    }
    // Waits until every body is stored, since an entry may share the body of a later section. The
    // lookup goes one step only, so the index must name a section with a body of its own.
    for (size_t i = 0; i < file.sections.size(); ++i) {
        const section_desc& section = file.sections[i];
        size_t body = bodies[section.shares_body_of.value_or(i)];
        // The 2 skips the entry's tag: the offset of section 1 is at 6 + 6 + 2 = 14.
        size_t slot = HEADER_SIZE + DIRECTORY_ENTRY_SIZE * i + 2;
        patch_u32(&out, slot, section.offset.value_or(u32_of(body)));
    }
    out.append(file.tail);
    return out;
}

// Keeps the bit pattern instead of converting the number: 1.5f gives 0x3FC00000, not 1.
uint32_t float_bits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Negative values keep their two's complement bits: -1 is stored as 0xFFFFFFFF.
key_desc int_key(std::string name, int32_t value)
{
    return numeric_key(std::move(name), 0, {static_cast<uint32_t>(value)});
}

key_desc float_key(std::string name, float value)
{
    return numeric_key(std::move(name), 1, {float_bits(value)});
}

// Takes the raw pattern, so a test can state an exact NaN that need not pass through a float.
key_desc float_bits_key(std::string name, uint32_t bits)
{
    return numeric_key(std::move(name), 1, {bits});
}

key_desc string_key(std::string name, std::string value)
{
    return strings_key(std::move(name), 2, {std::move(value)});
}

// One element still makes an array, with bit 7 set and a count of 1, unlike int_key. An empty
// vector gives a count of 0 and no values.
key_desc int_array(std::string name, const std::vector<int32_t>& values)
{
    std::vector<uint32_t> numbers;
    for (int32_t value : values) {
        numbers.push_back(static_cast<uint32_t>(value));
    }
    return numeric_key(std::move(name), BUILDER_ARRAY_FLAG | 0, std::move(numbers));
}

key_desc float_array(std::string name, const std::vector<float>& values)
{
    std::vector<uint32_t> numbers;
    for (float value : values) {
        numbers.push_back(float_bits(value));
    }
    return numeric_key(std::move(name), BUILDER_ARRAY_FLAG | 1, std::move(numbers));
}

key_desc float_bits_array(std::string name, std::vector<uint32_t> bits)
{
    return numeric_key(std::move(name), BUILDER_ARRAY_FLAG | 1, std::move(bits));
}

key_desc string_array(std::string name, std::vector<std::string> values)
{
    return strings_key(std::move(name), BUILDER_ARRAY_FLAG | 2, std::move(values));
}

section_desc section(std::string name, std::vector<key_desc> keys)
{
    section_desc result;
    result.name = std::move(name);
    result.keys = std::move(keys);
    return result;
}

// Works on a copy, so a key passed as an lvalue keeps its own tag in the caller.
key_desc tagged(key_desc key, uint16_t tag)
{
    key.tag = tag;
    return key;
}

section_desc tagged(section_desc section, uint16_t tag)
{
    section.tag = tag;
    return section;
}

file_desc worked_example()
{
    key_desc width = int_key("Width", 640);
    width.tag = 1;
    key_desc scale = float_key("Scale", 1.5f);
    scale.tag = 2;
    key_desc tags = string_array("Tags", {"ab", ""});
    tags.tag = 3;
    file_desc file;
    file.sections.push_back(section("Main", {width, scale, tags}));
    return file;
}
