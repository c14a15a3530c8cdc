// Reading INI text in the shape the converter writes, for the way back.
//
// The text is held as it is (a mapped file or a buffer) and read through
// positions into it; nothing is copied. An ini_text knows its line end: a
// text in which every line ends in CR LF (at least one line end, and every
// LF right after a CR), except that the last may end in LF alone, is CR LF
// text; any other is LF text. The last line may lack its line end.
//
// The comparisons take the converter's own bytes (a name, a string) and ask
// whether the text at a position is exactly what the converter writes for
// them: in CR LF text each newline of those bytes stands for CR LF, as the
// converter's text mode writes it.
//
// classify_line splits one line that differs from anything a template
// expects. A line that starts with '[' and ends with ']' is a section line,
// its name everything between the first '[' and the last ']'. Otherwise a
// line holding '=' is a value line, split at the first '='. A line that
// starts with '[' and holds no '=' is a broken section line (no ']' at all,
// or text after the last one); any other line without '=' is an error too.
//
// The number parsers accept text for a key whose type is known:
// parse_int32_text exactly the converter's text of some int32 (an optional
// '-', no '+', no leading zero, no "-0", within range), so that an int32
// written back gives the same text; parse_float32_text any decimal that
// std::from_chars takes (fixed or exponent notation, "inf", "infinity",
// "nan"), correctly rounded to float32, a value too small for a float32
// being its zero of that sign. is_float32_text is true for exactly the
// converter's text of some float32.
//
// Nothing here allocates, prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>

struct ini_text {
    const char* data;
    size_t size;
    bool crlf; // every line ends in CR LF
};

ini_text ini_text_over(const char* data, size_t size);

inline constexpr size_t NO_MATCH = ~size_t{0};

// One line: [begin, end) without its line end; `next` is where the next
// line starts (the text's size after the last one).
struct ini_line {
    size_t begin;
    size_t end;
    size_t next;
};

ini_line line_at(const ini_text& text, size_t pos);

// The position after `length` bytes at `pos` that are exactly `bytes` (each
// '\n' standing for CR LF in CR LF text), or NO_MATCH.
size_t match_bytes(const ini_text& text, size_t pos, const unsigned char* bytes, size_t length);

// The position after a line end at `pos`, the text's end when `pos` is the
// end of a text whose last line lacks its line end, otherwise NO_MATCH. (In
// a text that ends in a line end, a line cut short at the end is not one the
// converter wrote: a string ending in a newline must show both.)
inline size_t match_line_end(const ini_text& text, size_t pos)
{
    if (pos == text.size) {
        return text.size != 0 && text.data[text.size - 1] == '\n' ? NO_MATCH : pos;
    }
    if (text.crlf) {
        return text.size - pos >= 2 && text.data[pos] == '\r' && text.data[pos + 1] == '\n'
                   ? pos + 2
                   : NO_MATCH;
    }
    return text.data[pos] == '\n' ? pos + 1 : NO_MATCH;
}

enum class line_kind : uint8_t {
    SECTION,
    VALUE,
    NO_EQUALS,        // neither a section line nor a value line
    SECTION_UNCLOSED, // starts with '[', holds no ']' and no '='
    SECTION_TRAILING, // starts with '[', text after the last ']', no '='
};

struct line_parts {
    line_kind kind;
    size_t name_begin; // section or key name
    size_t name_end;
    size_t value_begin; // VALUE only: after the '='
};

line_parts classify_line(const ini_text& text, const ini_line& line);

enum class number_parse : uint8_t { OK, NOT_A_NUMBER, OUT_OF_RANGE };

number_parse parse_int32_text(const char* text, size_t length, int32_t* value);
number_parse parse_float32_text(const char* text, size_t length, uint32_t* bits);

bool is_int32_text(const char* text, size_t length);
bool is_float32_text(const char* text, size_t length);

// The 1-based number of the line holding `pos`.
size_t line_number_at(const ini_text& text, size_t pos);
