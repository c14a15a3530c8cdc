// Benchmark REG files as data, and the two ways they are laid out in bytes.
//
// lay_out_in_order writes what a typical producer writes: the header, the
// section directory, then each section body followed by its key records.
// lay_out_scattered shuffles every section body and every key record over the
// file, so that about half the key offsets wrap below their section body and
// a reader's every key is a far jump.
#pragma once

#include "bench/random.h"

#include <cstdint>
#include <string>
#include <vector>

struct key_plan {
    uint8_t type_byte; // type code, with ARRAY_FLAG for arrays
    std::string name;
    std::vector<uint32_t> numbers;    // int32 or float32 bit patterns
    std::vector<std::string> strings; // string elements
};

struct section_plan {
    std::string name;
    std::vector<key_plan> keys;
};

std::vector<unsigned char> lay_out_in_order(const std::vector<section_plan>& sections);
std::vector<unsigned char> lay_out_scattered(rng* r, const std::vector<section_plan>& sections);
