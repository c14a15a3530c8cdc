// The generator's own random sequence: splitmix64, so that a seed gives the
// same numbers with every compiler and library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct rng {
    uint64_t state;
};

inline uint64_t next_u64(rng* r)
{
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A number in 0..n-1 (n >= 1), by multiply-and-shift.
inline uint32_t below(rng* r, uint32_t n)
{
    return static_cast<uint32_t>(((next_u64(r) >> 32) * n) >> 32);
}

// A double in [0, 1) from 53 random bits.
inline double unit_interval(rng* r)
{
    return static_cast<double>(next_u64(r) >> 11) * 0x1p-53;
}

template <typename T>
void shuffle(rng* r, std::vector<T>* items)
{
    for (size_t i = items->size(); i > 1; --i) {
        size_t j = below(r, static_cast<uint32_t>(i));
        std::swap((*items)[i - 1], (*items)[j]);
    }
}
