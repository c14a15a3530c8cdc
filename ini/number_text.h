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
//
// put_int32_text and put_float32_text write the same text but store whole
// words: they may write scratch bytes after the text, up to NUMBER_TEXT_ROOM
// bytes from `dst`. The value printers use them, with that room reserved in
// the output buffer, so that no line pays for a length-exact copy.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t INT32_TEXT_MAX = 11;   // "-2147483648"
inline constexpr size_t FLOAT32_TEXT_MAX = 47; // '-', 39 digits, '.', 6 digits
inline constexpr size_t NUMBER_TEXT_ROOM = 64;

char* write_int32_text(char* dst, int32_t value);

// Takes the float's bit pattern, so that NaN payloads reach it untouched.
char* write_float32_text(char* dst, uint32_t bits);

char* put_int32_text(char* dst, int32_t value);
char* put_float32_text(char* dst, uint32_t bits);
