// The values, names and sections that the benchmark profiles are made of.
//
// Numbers are returned as the 32-bit patterns a REG file stores. Floats are
// built from their fields or from exact double arithmetic, never from library
// functions, so every platform makes the same ones.
#pragma once

#include "bench/random.h"
#include "bench/reg_layout.h"

#include <cstdint>
#include <string>

// An int32 with a uniformly chosen digit count (1 to 10), either sign, and
// now and then one of the extremes.
uint32_t random_int32_bits(rng* r);

// The magnitude classes of float values; the microbenchmarks time each one.
enum class float_class : uint8_t {
    UNIT,       // [0, 1)
    COORDINATE, // [-180, 180)
    ANGLE,      // [0, 360)
    THOUSANDS,  // about 1e3 to 1e9, either sign
    VAST,       // about 1e10 to the largest float
    TINY,       // below 1e-6, subnormals too: all print as zero
    HALFWAY,    // n + k/128 with k odd: exactly halfway between two sixth decimals
    DECIMAL,    // hundredths up to 200, like prices and percents
    MIXED,      // 1e-6 to 1e3, with an eighth of specials: infinities, zeros of
                // both signs, NaN with its sign bit clear, the largest float
};
inline constexpr unsigned FLOAT_CLASS_COUNT = 9;

uint32_t random_float32_of_class(rng* r, float_class which);

// A float32 of a random magnitude class; the weights favour none of them.
uint32_t random_float32_bits(rng* r);

// A string value: words, an identifier, a path, UTF-8 text, now and then a
// long text of up to 60,000 bytes, or empty.
std::string random_string(rng* r);

// A short key name ("hp", "speed2", "colorR").
std::string short_name(rng* r);

// A section name unique within the file.
std::string section_name(rng* r, unsigned index);

// One section of a realistic settings file; `index` selects which one.
section_plan settings_section(rng* r, unsigned index);
