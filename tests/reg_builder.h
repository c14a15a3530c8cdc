// Writes REG files for tests from a plain description, so that each test case
// reads as data.
//
// A file_desc lists sections in directory order; each section lists its keys
// in key-directory order. build_reg lays the file out as the format allows
// and as the description asks: the header and section directory first, then
// the section bodies in `body_order` (directory order by default), each body
// followed by its key records, or preceded by them when
// `records_before_body` is set, so that their key offsets wrap modulo 2^32.
// Every offset is computed from where the bytes really went unless the
// description overrides it with a raw value (to point beyond the end, at
// 0x80000000 or above, or anywhere else). Counts are written as the number
// of items given unless overridden, which makes damaged files easy to state.
//
// The builder knows nothing of the converter and uses only the standard
// library, so any folder can compile it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr uint32_t BUILDER_SIGNATURE = 0x45AB3EFBu;
inline constexpr uint8_t BUILDER_ARRAY_FLAG = 0x80;

// One key record. The type byte is written as given: bit 7 set means an
// element count follows the name. The values are written as given whatever
// the type byte says: first `numbers`, 4 bytes each (int32 or float32 bits),
// then `strings`, each as a uint16 length and its bytes.
struct key_desc {
    std::string name;
    uint8_t type_byte = 0;
    std::vector<uint32_t> numbers;
    std::vector<std::string> strings;
    uint16_t tag = 0;
    std::optional<uint16_t> count;  // element count written instead of the number of values
    std::optional<uint32_t> offset; // key offset written instead of the record's real one
};

struct section_desc {
    std::string name;
    std::vector<key_desc> keys;
    uint16_t tag = 0;
    bool records_before_body = false;
    // Index of an earlier or later section whose body this directory entry
    // points at; this section then has no body of its own and its keys are
    // ignored.
    std::optional<size_t> shares_body_of;
    std::optional<uint16_t> key_count; // written instead of keys.size()
    std::optional<uint32_t> offset;    // section offset written instead of the body's real one
};

struct file_desc {
    std::vector<section_desc> sections;
    // Section indices in the order their bodies are stored; empty means
    // directory order. Sections that share a body are left out of it.
    std::vector<size_t> body_order;
    uint32_t signature = BUILDER_SIGNATURE;
    std::optional<uint16_t> section_count; // written instead of sections.size()
    std::string tail;                      // raw bytes appended at the very end
};

std::string build_reg(const file_desc& file);

uint32_t float_bits(float value);

// Keys of the three types, single values and arrays.
key_desc int_key(std::string name, int32_t value);
key_desc float_key(std::string name, float value);
key_desc float_bits_key(std::string name, uint32_t bits);
key_desc string_key(std::string name, std::string value);
key_desc int_array(std::string name, const std::vector<int32_t>& values);
key_desc float_array(std::string name, const std::vector<float>& values);
key_desc float_bits_array(std::string name, std::vector<uint32_t> bits);
key_desc string_array(std::string name, std::vector<std::string> values);

section_desc section(std::string name, std::vector<key_desc> keys);

// The key or section with another tag.
key_desc tagged(key_desc key, uint16_t tag);
section_desc tagged(section_desc section, uint16_t tag);

// The 77-byte file with one section, Main: Width=640, Scale=1.5 and the
// string array Tags of "ab" and "".
file_desc worked_example();
