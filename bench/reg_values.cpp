/*
 * Draws the numbers, texts and names that fill the benchmark files. Everything random comes from
 * the caller's rng, so adding a draw or resizing a table changes the values that follow for the
 * same seed. Numbers are returned as raw 32-bit patterns, ready to be stored without conversion.
 * The general float and string functions first draw a kind and then a value of that kind, which
 * sets the mix of cheap and costly cases a formatter meets.
 */
#include "bench/reg_values.h"

#include "reg/format.h"

#include <bit>
#include <iterator>

namespace {

// The table's length is deduced from its type, so tables can grow without a separate count to
// update.
template <typename T, size_t N>
const T& pick(rng* r, const T (&items)[N])
{
    return items[below(r, static_cast<uint32_t>(N))];
}

constexpr const char* WORDS[] = {
    "alpha", "stone", "river",  "tank",   "light", "north",  "ember", "frost",  "orbit",
    "delta", "glass", "pilot",  "signal", "amber", "cedar",  "drift", "harbor", "iron",
    "lunar", "maple", "noble",  "onyx",   "prism", "quartz", "raven", "solar",  "tidal",
    "umber", "vivid", "willow", "xenon",  "yield", "zephyr", "a",     "of",     "the"};

constexpr const char* NAME_STEMS[] = {
    "x",     "y",     "z",    "hp",   "mp",    "id",   "speed", "color", "size",  "name",
    "scale", "alpha", "mass", "time", "count", "rate", "mode",  "level", "flags", "team",
    "dir",   "pos",   "rot",  "min",  "max",   "step", "seed",  "path",  "tex",   "snd"};

// A hex escape swallows every hex digit after it, so a letter from a to f directly after one would
// need a split literal.
constexpr const char* UTF8_WORDS[] = {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                      "\xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xbf\xcf\x82",
                                      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                      "\xe4\xb8\x96\xe7\x95\x8c",
                                      "caf\xc3\xa9",
                                      "\xf0\x9f\x9a\x80",
                                      "na\xc3\xafve",
                                      "\xc3\xa5ngstr\xc3\xb6m"};

constexpr const char* EXTENSIONS[] = {"dds", "wav", "ogg", "mdl", "ini", "txt", "png"};

constexpr uint32_t POWERS_OF_TEN[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};

uint32_t float_bits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

uint32_t sign_bit(rng* r)
{
    return below(r, 2) == 0 ? 0u : 0x80000000u;
}

// A float with a random mantissa and an exponent field in [low, high].
uint32_t float_in_binades(rng* r, uint32_t low, uint32_t high)
{
    // A field of 0 yields zero and subnormals. The upper bound must stay at 254 or below, since
    // 255 encodes infinities and NaNs. A field of 137 covers 1024 up to just under 2048.
    uint32_t exponent = low + below(r, high - low + 1);
    return sign_bit(r) | exponent << 23 | below(r, 1u << 23);
}

uint32_t special_float(rng* r)
{
    // Infinities, NaNs with a clear sign bit, both zeros, and the largest and smallest magnitudes.
    // The last pair is 1 - 2^-21 in magnitude, about 0.99999952, which rounds at six decimals to
    // 1.000000 and so carries into the integer part.
    constexpr uint32_t SPECIALS[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7F800001u,
                                     0x00000000u, 0x80000000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
                                     0x00000001u, 0x80000001u, 0x3F7FFFF8u, 0xBF7FFFF8u};
    return pick(r, SPECIALS);
}

// n + k/128 with k odd: exactly halfway between two sixth decimals.
uint32_t halfway_float(rng* r)
{
    uint32_t n = below(r, 1u << 16);
    uint32_t k = 2 * below(r, 64) + 1;
    // The numerator is at most 65535 * 128 + 127 = 2^23 - 1, so the float holds it exactly and the
    // tie survives. For n = 0 and k = 1 the value is 0.0078125, midway between 0.007812 and
    // 0.007813.
    float value = static_cast<float>(n * 128 + k) / 128.0f;
    return sign_bit(r) | float_bits(value);
}

std::string words(rng* r, unsigned count)
{
    std::string text = pick(r, WORDS);
    for (unsigned i = 1; i < count; ++i) {
        text += ' ';
        text += pick(r, WORDS);
    }
    return text;
}

std::string identifier(rng* r)
{
    std::string text = pick(r, NAME_STEMS);
    text += '_';
    text += pick(r, WORDS);
    text += std::to_string(below(r, 100000));
    return text;
}

std::string path(rng* r)
{
    std::string text = below(r, 2) == 0 ? "data/" : "C:\\Games\\Morvath\\";
    unsigned depth = 1 + below(r, 4);
    for (unsigned i = 0; i < depth; ++i) {
        text += pick(r, WORDS);
        text += below(r, 2) == 0 ? '/' : '\\';
    }
    text += identifier(r);
    text += '.';
    text += pick(r, EXTENSIONS);
    return text;
}

std::string utf8_text(rng* r)
{
    std::string text = pick(r, UTF8_WORDS);
    unsigned count = below(r, 4);
    for (unsigned i = 0; i < count; ++i) {
        text += ' ';
        text += pick(r, UTF8_WORDS);
    }
    return text;
}

std::string long_text(rng* r)
{
    // At most 59,999 bytes, which fits the format's 16-bit string length.
    size_t length = 1000 + below(r, 59000);
    std::string text;
    while (text.size() < length) {
        text += pick(r, WORDS);
        text += ' ';
    }
    // The loop can overshoot by part of a word. The words are ASCII, so the cut splits no
    // character.
    text.resize(length);
    return text;
}

} // namespace

uint32_t random_int32_bits(rng* r)
{
    if (below(r, 256) == 0) {
        constexpr uint32_t EXTREMES[] = {0x80000000u, 0x7FFFFFFFu, 0u, 0xFFFFFFFFu, 1u};
        return pick(r, EXTREMES);
    }
    // Drawing the digit count first makes short numbers as common as long ones; a uniform 32-bit
    // draw would give nearly all nine or ten digits.
    unsigned digits = 1 + below(r, 10);
    // Three digits give 100 to 999. One digit starts at 0 rather than 10^0, so that zero can
    // occur, and ten digits stop at the int32 maximum.
    uint32_t low = digits == 1 ? 0 : POWERS_OF_TEN[digits - 1];
    uint32_t high = digits == 10 ? 0x7FFFFFFFu : POWERS_OF_TEN[digits] - 1;
    uint32_t magnitude = low + below(r, high - low + 1);
    // Unsigned negation wraps to the two's complement pattern without signed overflow. The int32
    // minimum can come only from EXTREMES.
    return below(r, 2) == 0 ? magnitude : 0u - magnitude;
}

uint32_t random_float32_of_class(rng* r, float_class which)
{
    switch (which) {
    case float_class::UNIT:
        // Narrowing to float can round the largest draws up to 1.0.
        return float_bits(static_cast<float>(unit_interval(r)));
    case float_class::COORDINATE:
        return float_bits(static_cast<float>(unit_interval(r) * 360.0 - 180.0));
    case float_class::ANGLE:
        return float_bits(static_cast<float>(unit_interval(r) * 360.0));
    case float_class::THOUSANDS:
        return float_in_binades(r, 127 + 10, 127 + 29);
    case float_class::VAST:
        return float_in_binades(r, 127 + 33, 254);
    case float_class::TINY:
        // Magnitudes stay below 2^-20, about 0.00000095, so six decimals show only 0.000000 or
        // 0.000001.
        return float_in_binades(r, 0, 127 - 21);
    case float_class::HALFWAY:
        return halfway_float(r);
    case float_class::DECIMAL:
        return float_bits(static_cast<float>(below(r, 20001)) / 100.0f);
    case float_class::MIXED:
        break;
    }
    // MIXED arrives here: one draw in eight is special, and the rest have magnitudes from 2^-20 to
    // just under 1024.
    return below(r, 8) == 0 ? special_float(r) : float_in_binades(r, 127 - 20, 127 + 9);
}

uint32_t random_float32_bits(rng* r)
{
    // The cast needs the classes numbered from 0 without gaps.
    return random_float32_of_class(r, static_cast<float_class>(below(r, FLOAT_CLASS_COUNT)));
}

std::string random_string(rng* r)
{
    // One string in 2,000 is long, yet at some 30,500 bytes on average these add about 15 bytes to
    // the mean length. The last digit of the other rolls picks the kind: roughly 10% empty, 30%
    // words and 20% each of identifiers, paths and UTF-8.
    uint32_t roll = below(r, 2000);
    if (roll == 0) {
        return long_text(r);
    }
    switch (roll % 10) {
    case 0:
        return std::string();
    case 1:
    case 2:
    case 3:
        return words(r, 1 + below(r, 3));
    case 4:
    case 5:
        return identifier(r);
    case 6:
    case 7:
        return path(r);
    default:
        return utf8_text(r);
    }
}

// Nothing prevents repeats, so keys of one section can share a name.
std::string short_name(rng* r)
{
    std::string name = pick(r, NAME_STEMS);
    if (below(r, 2) == 0) {
        name += std::to_string(below(r, 10));
    }
    return name;
}

// The words contain no dot, so distinct indexes give distinct names, such as "river.12".
std::string section_name(rng* r, unsigned index)
{
    std::string name = pick(r, WORDS);
    name += '.';
    name += std::to_string(index);
    return name;
}
