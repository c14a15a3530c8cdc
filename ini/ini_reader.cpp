#include "ini/ini_reader.h"

#include "ini/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <version>

ini_text ini_text_over(const char* data, size_t size)
{
    ini_text text{data, size, false};
    bool any = false;
    const char* at = data;
    const char* end = data + size;
    while (at != end) {
        const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
        if (found == nullptr) {
            break;
        }
        const char* lf = static_cast<const char*>(found);
        if (lf == data || lf[-1] != '\r') {
            // The last line may end in LF alone, as an editor adds it.
            if (lf + 1 == end && any) {
                break;
            }
            return text;
        }
        any = true;
        at = lf + 1;
    }
    text.crlf = any;
    return text;
}

ini_line line_at(const ini_text& text, size_t pos)
{
    const void* found = std::memchr(text.data + pos, '\n', text.size - pos);
    if (found == nullptr) {
        return ini_line{pos, text.size, text.size};
    }
    auto lf = static_cast<size_t>(static_cast<const char*>(found) - text.data);
    bool cr = text.crlf && lf > pos && text.data[lf - 1] == '\r';
    return ini_line{pos, cr ? lf - 1 : lf, lf + 1};
}

size_t match_bytes(const ini_text& text, size_t pos, const unsigned char* bytes, size_t length)
{
    size_t left = text.size - pos;
    if (!text.crlf) {
        if (length > left || (length != 0 && std::memcmp(text.data + pos, bytes, length) != 0)) {
            return NO_MATCH;
        }
        return pos + length;
    }
    // CR LF text: the runs between newlines compare as they are.
    while (length != 0) {
        const void* found = std::memchr(bytes, '\n', length);
        size_t run =
            found ? static_cast<size_t>(static_cast<const unsigned char*>(found) - bytes) : length;
        if (run > text.size - pos || std::memcmp(text.data + pos, bytes, run) != 0) {
            return NO_MATCH;
        }
        pos += run;
        if (found == nullptr) {
            break;
        }
        if (text.size - pos < 2 || text.data[pos] != '\r' || text.data[pos + 1] != '\n') {
            return NO_MATCH;
        }
        pos += 2;
        bytes += run + 1;
        length -= run + 1;
    }
    return pos;
}

line_parts classify_line(const ini_text& text, const ini_line& line)
{
    const char* begin = text.data + line.begin;
    size_t length = line.end - line.begin;
    line_parts parts{line_kind::NO_EQUALS, line.begin, line.end, line.end};
    if (length >= 2 && begin[0] == '[' && begin[length - 1] == ']') {
        parts.kind = line_kind::SECTION;
        parts.name_begin = line.begin + 1;
        parts.name_end = line.end - 1;
        return parts;
    }
    const void* equals = std::memchr(begin, '=', length);
    if (equals != nullptr) {
        auto at = static_cast<size_t>(static_cast<const char*>(equals) - text.data);
        parts.kind = line_kind::VALUE;
        parts.name_end = at;
        parts.value_begin = at + 1;
        return parts;
    }
    if (length >= 1 && begin[0] == '[') {
        bool closed = std::memchr(begin, ']', length) != nullptr;
        parts.kind = closed ? line_kind::SECTION_TRAILING : line_kind::SECTION_UNCLOSED;
    }
    return parts;
}

number_parse parse_int32_text(const char* text, size_t length, int32_t* value)
{
    // Decided from the spelling, then the digits' value: the converter's
    // text is '-' for a negative number, then the digits with no leading
    // zero, and "0" alone for zero.
    size_t negative = length != 0 && text[0] == '-' ? 1 : 0;
    size_t digits = length - negative;
    if (digits == 0) {
        return number_parse::NOT_A_NUMBER;
    }
    const char* first = text + negative;
    uint64_t magnitude = 0;
    for (size_t i = 0; i < digits; ++i) {
        auto digit = static_cast<unsigned char>(first[i] - '0');
        if (digit > 9) {
            return number_parse::NOT_A_NUMBER; // "+7", " 7", "1.0"
        }
        magnitude = i < 11 ? magnitude * 10 + digit : magnitude;
    }
    bool leading_zero = first[0] == '0' && digits > 1;
    if (leading_zero || (first[0] == '0' && negative != 0)) {
        return number_parse::NOT_A_NUMBER; // "07", "-0", a too-large "0099999999999"
    }
    // Eleven digits with no leading zero are beyond any int32.
    uint64_t limit = uint64_t{std::numeric_limits<int32_t>::max()} + negative;
    if (digits > 10 || magnitude > limit) {
        return number_parse::OUT_OF_RANGE;
    }
    *value = negative != 0 ? static_cast<int32_t>(0 - magnitude) : static_cast<int32_t>(magnitude);
    return number_parse::OK;
}

namespace {

// The decimal's significant digits kept for strtof: a float32's rounding
// boundaries (halfway between two neighbours) have at most 112 significant
// digits, so the first 200 and a sticky '1' for any nonzero digit after them
// round as the whole text does.
constexpr size_t KEPT_DIGITS = 200;
// A final exponent beyond this makes any kept digits inf or zero.
constexpr int64_t EXPONENT_CLAMP = 100000;
// A written exponent is held to this, beyond the length of any text, so that
// adding the position of the point to it cannot wrap.
constexpr int64_t WRITTEN_EXPONENT_CLAMP = int64_t{1} << 60;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool lower_equals(const char* text, size_t length, const char* word)
{
    size_t word_length = std::strlen(word);
    if (length != word_length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// "nan", or "nan(" letters, digits and '_' ")", in any case, as from_chars
// takes it.
bool is_nan_text(const char* text, size_t length)
{
    if (length < 3 || !lower_equals(text, 3, "nan")) {
        return false;
    }
    if (length == 3) {
        return true;
    }
    if (text[3] != '(' || text[length - 1] != ')') {
        return false;
    }
    for (size_t i = 4; i + 1 < length; ++i) {
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '_') {
            return false;
        }
    }
    return true;
}

int64_t clamp_exponent(int64_t exponent, int64_t bound)
{
    return exponent > bound ? bound : (exponent < -bound ? -bound : exponent);
}

// A decimal in from_chars' grammar, digits [. digits] [e [+-] digits] with
// at least one digit before the exponent, as 0.DIGITS times 10^exponent.
struct decimal_parts {
    char digits[KEPT_DIGITS + 1]; // significant digits, the last a sticky '1'
    size_t digit_count;           // 0 for a zero
    int64_t exponent;
};

bool split_decimal(const char* text, size_t length, decimal_parts* parts)
{
    parts->digit_count = 0;
    bool sticky = false;
    bool any_digit = false;
    int64_t point = 0; // the exponent of 0.DIGITS as far as read
    size_t i = 0;
    for (bool after_point = false;; ++i) {
        if (i < length && text[i] == '.' && !after_point) {
            after_point = true;
            continue;
        }
        if (i == length || !is_digit(text[i])) {
            break;
        }
        any_digit = true;
        bool significant = parts->digit_count != 0 || text[i] != '0';
        if (!after_point && significant) {
            ++point;
        } else if (after_point && !significant) {
            --point;
        }
        if (!significant) {
            continue;
        }
        if (parts->digit_count < KEPT_DIGITS) {
            parts->digits[parts->digit_count++] = text[i];
        } else if (text[i] != '0') {
            sticky = true;
        }
    }
    if (!any_digit) {
        return false;
    }
    int64_t written = 0;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        size_t at = i + 1;
        bool negative = at < length && text[at] == '-';
        at += at < length && (text[at] == '-' || text[at] == '+') ? 1 : 0;
        if (at == length || !is_digit(text[at])) {
            return false; // from_chars would stop before the 'e'
        }
        for (; at < length && is_digit(text[at]); ++at) {
            written = written < WRITTEN_EXPONENT_CLAMP / 10 ? written * 10 + (text[at] - '0')
                                                            : WRITTEN_EXPONENT_CLAMP;
        }
        written = negative ? -written : written;
        i = at;
    }
    if (sticky) {
        parts->digits[parts->digit_count++] = '1';
    }
    parts->exponent = clamp_exponent(point + written, EXPONENT_CLAMP);
    return i == length;
}

// Writes "e", the exponent in decimal and a zero byte; the exponent lies
// within EXPONENT_CLAMP, six digits at most.
void write_exponent(char* at, int64_t exponent)
{
    *at++ = 'e';
    if (exponent < 0) {
        *at++ = '-';
        exponent = -exponent;
    }
    char digits[8];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + exponent % 10);
        exponent /= 10;
    } while (exponent != 0);
    while (count != 0) {
        *at++ = digits[--count];
    }
    *at = '\0';
}

} // namespace

number_parse parse_float32_decimal(const char* text, size_t length, uint32_t* bits)
{
    bool negative = length != 0 && text[0] == '-';
    const char* body = text + (negative ? 1 : 0);
    size_t body_length = length - (negative ? 1 : 0);
    float value = 0;
    decimal_parts parts;
    if (lower_equals(body, body_length, "inf") || lower_equals(body, body_length, "infinity")) {
        value = std::numeric_limits<float>::infinity();
    } else if (is_nan_text(body, body_length)) {
        value = std::numeric_limits<float>::quiet_NaN();
    } else if (!split_decimal(body, body_length, &parts)) {
        return number_parse::NOT_A_NUMBER;
    } else if (parts.digit_count != 0) {
        // strtof reads "0.DIGITSeEXP" in the C locale's terms: the library
        // never sets a locale, and the text holds no character a locale
        // changes but the '.'.
        char copy[sizeof "0." + KEPT_DIGITS + 1 + sizeof "e-100000"];
        std::memcpy(copy, "0.", 2);
        std::memcpy(copy + 2, parts.digits, parts.digit_count);
        write_exponent(copy + 2 + parts.digit_count, parts.exponent);
        value = std::strtof(copy, nullptr);
        if (std::isinf(value)) {
            return number_parse::OUT_OF_RANGE;
        }
    }
    value = negative ? -value : value;
    std::memcpy(bits, &value, sizeof *bits);
    return number_parse::OK;
}

// Where the C++ library has floating-point from_chars (libstdc++, not libc++
// 14) it reads every text in range; a text out of range is a zero of its sign
// when it lies below the smallest subnormal's half and refused when too large,
// which the portable parser decides.
number_parse parse_float32_text(const char* text, size_t length, uint32_t* bits)
{
#if defined(__cpp_lib_to_chars)
    float value = 0;
    auto [end, error] = std::from_chars(text, text + length, value);
    if (length == 0 || end != text + length || error == std::errc::invalid_argument) {
        return number_parse::NOT_A_NUMBER;
    }
    if (error == std::errc::result_out_of_range) {
        return parse_float32_decimal(text, length, bits);
    }
    std::memcpy(bits, &value, sizeof *bits);
    return number_parse::OK;
#else
    return parse_float32_decimal(text, length, bits);
#endif
}

bool is_int32_text(const char* text, size_t length)
{
    int32_t value;
    return parse_int32_text(text, length, &value) == number_parse::OK;
}

bool is_float32_text(const char* text, size_t length)
{
    // The converter's float text is at most FLOAT32_TEXT_MAX bytes and always
    // "inf", "-inf", "nan" or has a '.' and six decimals.
    if (length > FLOAT32_TEXT_MAX || length < 3) {
        return false;
    }
    uint32_t bits;
    if (parse_float32_text(text, length, &bits) != number_parse::OK) {
        return false;
    }
    char canonical[FLOAT32_TEXT_MAX];
    char* canonical_end = write_float32_text(canonical, bits);
    return static_cast<size_t>(canonical_end - canonical) == length &&
           std::memcmp(canonical, text, length) == 0;
}

size_t line_number_at(const ini_text& text, size_t pos)
{
    size_t number = 1;
    const char* at = text.data;
    const char* end = text.data + (pos < text.size ? pos : text.size);
    while (at != end) {
        const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
        if (found == nullptr) {
            break;
        }
        ++number;
        at = static_cast<const char*>(found) + 1;
    }
    return number;
}
