// Seeded random REG file descriptions of every valid shape, and the INI text
// each must convert to, worked out from the description alone.
//
// random_file_desc draws sections, keys, names and values from `rng`: up to
// 6 sections and 6 keys each, all three types, single values and arrays of
// 0 to 5 elements, names and strings of 0 to 8 arbitrary bytes (zero bytes
// included), any tag, bodies in shuffled order, key records before or after
// their body, and directory entries that share another section's body. The
// same seed always gives the same file.
//
// expected_ini is an independent statement of the INI text: names and
// strings cut at their first zero byte, integers as decimal, floats as the C
// library's "%f" of the value widened to double, with every NaN as "nan".
#pragma once

#include "reg_builder.h"

#include <random>
#include <string>

file_desc random_file_desc(std::mt19937* rng);

std::string expected_ini(const file_desc& file);
