// Text of numbers in INI value lines, independent of any locale.
//
// write_int32_text writes a signed decimal: an optional '-', then the digits,
// no padding. write_float32_text writes what "%f" gives for the value widened
// to double: fixed notation, all integer digits, exactly six decimals,
// correctly rounded from the exact binary value with halfway cases to even,
// a '-' whenever the sign bit is set (so "-0.000000"), "inf"/"-inf", and
// "nan" for every NaN whatever its sign and payload.
//
// Both write at `dst`, which must have room for the maximum below, and return
// the end of the text. Neither writes a terminator.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t INT32_TEXT_MAX = 11;   // "-2147483648"
inline constexpr size_t FLOAT32_TEXT_MAX = 47; // '-', 39 digits, '.', 6 digits

char* write_int32_text(char* dst, int32_t value);

// Takes the float's bit pattern, so that NaN payloads reach it untouched.
char* write_float32_text(char* dst, uint32_t bits);
