// dovrin_bench_gen: writes the benchmark REG files, one profile per call.
//
//   dovrin_bench_gen PROFILE OUT.reg [--seed N] [--scale X]
//
// The same profile, seed and scale always give the same bytes on any platform:
// the generator draws from its own random sequence (splitmix64) and uses no
// library distribution or floating-point function whose result could differ.
// --scale multiplies the number of sections, which are statistically alike
// within a profile, so a scale of 2 is twice the work of the default and a
// scale of 0.1 a tenth of it. No NaN with its sign bit set is written: the C
// library prints it "-nan", where dovrin prints "nan", and the baseline
// converter's output must stay comparable byte for byte.
#include "bench/reg_layout.h"
#include "bench/reg_values.h"
#include "reg/format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t MAX_SECTIONS = 65535;

// Elements of an array key, stratified over 0..max_count so that every
// section carries close to the same number of elements.
uint16_t stratified_count(rng* r, unsigned key, unsigned keys, unsigned max_count)
{
    unsigned width = (max_count + 1) / keys;
    return static_cast<uint16_t>(key * width + below(r, width));
}

uint8_t random_type(rng* r)
{
    uint32_t roll = below(r, 10);
    return roll < 4 ? TYPE_INT32 : roll < 7 ? TYPE_FLOAT32 : TYPE_STRING;
}

// Fills `count` elements of the given type code.
void fill_values(rng* r, key_plan* key, uint8_t type, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        if (type == TYPE_INT32) {
            key->numbers.push_back(random_int32_bits(r));
        } else if (type == TYPE_FLOAT32) {
            key->numbers.push_back(random_float32_bits(r));
        } else {
            key->strings.push_back(random_string(r));
        }
    }
}

key_plan single_key(rng* r, uint8_t type, std::string name)
{
    key_plan key{type, std::move(name), {}, {}};
    fill_values(r, &key, type, 1);
    return key;
}

key_plan array_key(rng* r, uint8_t type, std::string name, unsigned count)
{
    key_plan key{static_cast<uint8_t>(ARRAY_FLAG | type), std::move(name), {}, {}};
    fill_values(r, &key, type, count);
    return key;
}

// Sixteen arrays of one type per section, their lengths spread evenly over
// 0..max_count and their order shuffled.
section_plan array_section(rng* r, uint8_t type, const char* prefix, unsigned max_count,
                           unsigned index)
{
    constexpr unsigned KEYS = 16;
    section_plan section{prefix + std::to_string(index), {}};
    for (unsigned k = 0; k < KEYS; ++k) {
        unsigned count = stratified_count(r, k, KEYS, max_count);
        section.keys.push_back(array_key(r, type, short_name(r), count));
    }
    shuffle(r, &section.keys);
    return section;
}

section_plan config_section(rng* r, unsigned index)
{
    section_plan section{section_name(r, index), {}};
    unsigned keys = 6 + below(r, 13);
    for (unsigned k = 0; k < keys; ++k) {
        uint8_t type = random_type(r);
        section.keys.push_back(single_key(r, type, short_name(r)));
    }
    return section;
}

// Small keys of every kind: single values and arrays of up to eight.
section_plan scattered_section(rng* r, unsigned index)
{
    section_plan section{section_name(r, index), {}};
    unsigned keys = 8 + below(r, 17);
    for (unsigned k = 0; k < keys; ++k) {
        uint8_t type = random_type(r);
        if (below(r, 3) == 0) {
            section.keys.push_back(single_key(r, type, short_name(r)));
        } else {
            section.keys.push_back(array_key(r, type, short_name(r), 1 + below(r, 8)));
        }
    }
    return section;
}

struct profile {
    const char* name;
    unsigned sections; // at scale 1
    bool scattered;
    section_plan (*make)(rng* r, unsigned index);
};

section_plan ints_section(rng* r, unsigned index)
{
    return array_section(r, TYPE_INT32, "ints.", 65535, index);
}

section_plan floats_section(rng* r, unsigned index)
{
    return array_section(r, TYPE_FLOAT32, "floats.", 8191, index);
}

section_plan strings_section(rng* r, unsigned index)
{
    return array_section(r, TYPE_STRING, "strings.", 4095, index);
}

constexpr profile PROFILES[] = {
    {"ints", 30, false, ints_section},
    {"floats", 64, false, floats_section},
    {"strings", 300, false, strings_section},
    {"config", 65000, false, config_section},
    {"scattered", 40000, true, scattered_section},
    {"small", 20, false, settings_section},
};

const profile* find_profile(const char* name)
{
    for (const profile& p : PROFILES) {
        if (std::strcmp(p.name, name) == 0) {
            return &p;
        }
    }
    return nullptr;
}

// The profile's sections at the given scale. A count beyond the format's
// 65,535 sections is reached by merging the keys of consecutive generated
// sections, so that the work still grows with the scale.
std::vector<section_plan> make_sections(const profile* chosen, rng* r, double scale)
{
    double wanted = static_cast<double>(chosen->sections) * scale + 0.5;
    size_t total = wanted < 1.0 ? 1 : static_cast<size_t>(wanted);
    size_t merge = (total + MAX_SECTIONS - 1) / MAX_SECTIONS;
    std::vector<section_plan> plans;
    for (size_t i = 0; i < total; ++i) {
        section_plan section = chosen->make(r, static_cast<unsigned>(i));
        if (i % merge == 0) {
            plans.push_back(std::move(section));
        } else {
            for (key_plan& key : section.keys) {
                plans.back().keys.push_back(std::move(key));
            }
        }
    }
    return plans;
}

int usage()
{
    std::fprintf(stderr, "usage: dovrin_bench_gen PROFILE OUT.reg [--seed N] [--scale X]\n"
                         "profiles: ints floats strings config scattered small\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return usage();
    }
    const profile* chosen = find_profile(argv[1]);
    if (chosen == nullptr) {
        return usage();
    }
    uint64_t seed = 4;
    double scale = 1.0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seed") == 0) {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--scale") == 0) {
            scale = std::strtod(argv[i + 1], nullptr);
        } else {
            return usage();
        }
    }
    rng r{seed};
    std::vector<section_plan> plans = make_sections(chosen, &r, scale);
    std::vector<unsigned char> bytes =
        chosen->scattered ? lay_out_scattered(&r, plans) : lay_out_in_order(plans);
    std::FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "dovrin_bench_gen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
