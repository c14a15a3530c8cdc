/*
 * Draws a pseudo-random description of a REG file and, separately, renders the INI text that
 * description should convert to. Every random choice comes from the one generator the caller
 * passes in, so the order of draws is part of the result: adding or moving a draw changes
 * everything generated after it for the same seed. Generation nests from file to section to key to
 * value. The rendering half uses no randomness and walks the finished description in the same
 * nesting, following shared bodies to the section that owns them.
 */
#include "random_reg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint32_t below(std::mt19937* rng, uint32_t bound)
{
    // The distribution includes both ends, hence the minus one. `bound` must not be zero, or the
    // upper end would wrap to the largest 32-bit value.
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*rng);
}

bool chance(std::mt19937* rng, uint32_t percent)
{
    return below(rng, 100) < percent;
}

// Mostly letters, sometimes any byte at all, zero and '=' and newline among them.
std::string random_bytes(std::mt19937* rng)
{
    std::string bytes(below(rng, 9), '\0');
    for (char& byte : bytes) {
        byte = chance(rng, 80) ? static_cast<char>('a' + below(rng, 26))
                               : static_cast<char>(below(rng, 256));
    }
    return bytes;
}

// Specials and halfway cases beside plain random bit patterns.
uint32_t random_float_bits(std::mt19937* rng)
{
    const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                                 0xFFC00001u, 0x7F7FFFFFu, 0x3C000000u, 0x00000001u, 0x3F7FFFF8u};
    if (chance(rng, 20)) {
        return specials[below(rng, std::size(specials))];
    }
    if (chance(rng, 40)) {
        // Numerator and divisor are exact as floats and the divisor is a power of two, so the
        // quotient is exact too. Drawing 1000001 with a shift of 7 gives 1/128 = 0.0078125,
        // exactly halfway between two six-decimal results of "%f".
        return float_bits(static_cast<float>(static_cast<int32_t>(below(rng, 2000001)) - 1000000) /
                          static_cast<float>(1u << below(rng, 12)));
    }
    return static_cast<uint32_t>((*rng)());
}

key_desc random_key(std::mt19937* rng)
{
    key_desc key;
    key.name = random_bytes(rng);
    key.tag = static_cast<uint16_t>(below(rng, 65536));
    auto type = static_cast<uint8_t>(below(rng, 3));
    bool array = chance(rng, 50);
    key.type_byte = static_cast<uint8_t>(type | (array ? BUILDER_ARRAY_FLAG : 0));
    // An array may have no elements, in which case the key adds no line to the expected text; a
    // single value always has one.
    uint32_t count = array ? below(rng, 6) : 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (type == 0) {
            key.numbers.push_back(static_cast<uint32_t>((*rng)()));
        } else if (type == 1) {
            key.numbers.push_back(random_float_bits(rng));
        } else {
            key.strings.push_back(random_bytes(rng));
        }
    }
    return key;
}

section_desc random_section(std::mt19937* rng)
{
    section_desc result;
    result.name = random_bytes(rng);
    result.tag = static_cast<uint16_t>(below(rng, 65536));
    result.records_before_body = chance(rng, 30);
    uint32_t keys = below(rng, 7);
    for (uint32_t i = 0; i < keys; ++i) {
        result.keys.push_back(random_key(rng));
    }
    return result;
}

std::string visible(const std::string& bytes)
{
    // Without a zero byte, find gives npos and the whole string is kept; a leading zero byte
    // leaves an empty string.
    return bytes.substr(0, bytes.find('\0'));
}

std::string float_text(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // Handled before printing because C libraries differ in how they spell a NaN and its sign.
    if (std::isnan(value)) {
        return "nan";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

std::string value_text(uint8_t type, uint32_t number)
{
    return type == 0 ? std::to_string(static_cast<int32_t>(number)) : float_text(number);
}

std::string key_lines(const key_desc& key)
{
    std::string lines;
    std::string prefix = visible(key.name);
    prefix += '=';
    auto type = static_cast<uint8_t>(key.type_byte & ~BUILDER_ARRAY_FLAG);
    for (uint32_t number : key.numbers) {
        lines.append(prefix).append(value_text(type, number)).append("\n");
    }
    for (const std::string& text : key.strings) {
        lines.append(prefix).append(visible(text)).append("\n");
    }
    return lines;
}

} // namespace

file_desc random_file_desc(std::mt19937* rng)
{
    file_desc file;
    uint32_t sections = below(rng, 7);
    std::vector<size_t> own_bodies;
    for (uint32_t i = 0; i < sections; ++i) {
        file.sections.push_back(random_section(rng));
        // The emptiness test comes first because below needs a nonzero bound. Only sections with
        // their own body enter the list, so a shared reference never leads to another reference.
        if (!own_bodies.empty() && chance(rng, 20)) {
            file.sections.back().shares_body_of =
                own_bodies[below(rng, static_cast<uint32_t>(own_bodies.size()))];
        } else {
            own_bodies.push_back(i);
        }
    }
    std::shuffle(own_bodies.begin(), own_bodies.end(), *rng);
    file.body_order = own_bodies;
    return file;
}

std::string expected_ini(const file_desc& file)
{
    std::string ini;
    for (size_t i = 0; i < file.sections.size(); ++i) {
        // One lookup is enough, since the target owns its body. Name and keys both come from that
        // target: if section 2 shares section 0, section 0's text appears twice.
        const section_desc& body = file.sections[file.sections[i].shares_body_of.value_or(i)];
        ini.append("[").append(visible(body.name)).append("]\n");
        for (const key_desc& key : body.keys) {
            ini += key_lines(key);
        }
    }
    return ini;
}
