#include "ini/ini_reader.h"

#include "ini/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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
    int64_t wide = 0;
    auto [end, error] = std::from_chars(text, text + length, wide);
    if (length == 0 || end != text + length || error == std::errc::invalid_argument) {
        return number_parse::NOT_A_NUMBER;
    }
    if (error == std::errc::result_out_of_range || wide < std::numeric_limits<int32_t>::min() ||
        wide > std::numeric_limits<int32_t>::max()) {
        // Only a canonical spelling of a too-large number counts as out of
        // range; "0099999999999" is simply not int32 text.
        bool negative = text[0] == '-';
        size_t digits = length - (negative ? 1 : 0);
        return digits > 1 && text[negative ? 1 : 0] == '0' ? number_parse::NOT_A_NUMBER
                                                           : number_parse::OUT_OF_RANGE;
    }
    auto parsed = static_cast<int32_t>(wide);
    char canonical[INT32_TEXT_MAX];
    char* canonical_end = write_int32_text(canonical, parsed);
    auto canonical_length = static_cast<size_t>(canonical_end - canonical);
    if (canonical_length != length || std::memcmp(canonical, text, length) != 0) {
        return number_parse::NOT_A_NUMBER; // "+7", "07", "-0"
    }
    *value = parsed;
    return number_parse::OK;
}

number_parse parse_float32_text(const char* text, size_t length, uint32_t* bits)
{
    float value = 0;
    auto [end, error] = std::from_chars(text, text + length, value);
    if (length == 0 || end != text + length || error == std::errc::invalid_argument) {
        return number_parse::NOT_A_NUMBER;
    }
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a float32: a value below the smallest
        // subnormal's half is that sign's zero, anything else is refused.
        double wide = 0;
        auto [wide_end, wide_error] = std::from_chars(text, text + length, wide);
        if (wide_end != text + length || wide_error != std::errc{} || std::fabs(wide) >= 1) {
            return number_parse::OUT_OF_RANGE;
        }
        value = std::signbit(wide) ? -0.0f : 0.0f;
    }
    std::memcpy(bits, &value, sizeof *bits);
    return number_parse::OK;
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
