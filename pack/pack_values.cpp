/*
 * Splits single lines of the edited text into name and value ranges, and turns value text into
 * bytes of the output body. The ranges read from a line are offsets into p->text, so nothing is
 * copied, and append_value_text takes such a range with a type code. Failures go into p->failure
 * and come back as false. The type votes use none of that state: both flags start true and are
 * narrowed value by value.
 */
#include "pack/pack_values.h"

#include <cstring>

// The line number is worked out from the byte position only here, once something has failed; the
// constant false lets a caller return the call directly.
bool fail_at(pack_state* p, pack_error error, size_t pos)
{
    p->failure->error = error;
    p->failure->line = line_number_at(p->text, pos);
    return false;
}

// p->reported is relative to p->text; text_offset is added only for the callback. Testing pos >
// p->reported first keeps the unsigned subtraction from wrapping when a position lies behind the
// last report. From 0, position 1048575 is silent and 1048576 is told.
void report_progress(pack_state* p, size_t pos)
{
    constexpr size_t STEP = size_t{1} << 20; // text between reports
    const pack_progress& progress = p->out->progress;
    if (progress.text_read_up_to != nullptr && pos > p->reported && pos - p->reported >= STEP) {
        progress.text_read_up_to(progress.context, p->text_offset + pos);
        p->reported = pos;
    }
}

bool fail_memory(pack_state* p)
{
    p->failure->error = pack_error::OUT_OF_MEMORY;
    // Running out of memory belongs to no line.
    p->failure->line = 0;
    return false;
}

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

bool is_skipped(const char* begin, size_t length)
{
    if (length == 0) {
        return true;
    }
    return (begin[0] == ';' || begin[0] == '#') && std::memchr(begin, '=', length) == nullptr;
}

} // namespace

// The trimmed view points into the name's own bytes and is set whatever the result. For " ab " it
// covers offsets 1 to 3; a name of spaces alone gives an empty view, as the second loop stops at
// begin.
bool has_outer_spaces(byte_view name, byte_view* trimmed)
{
    size_t begin = 0;
    size_t end = name.length;
    while (begin < end && is_space(static_cast<char>(name.data[begin]))) {
        ++begin;
    }
    while (end > begin && is_space(static_cast<char>(name.data[end - 1]))) {
        --end;
    }
    *trimmed = byte_view{name.data + begin, end - begin};
    return begin != 0 || end != name.length;
}

bool read_plain_line(pack_state* p, size_t pos, const equals_names& names, plain_line* line)
{
    ini_line span = line_at(p->text, pos);
    const char* begin = p->text.data + span.begin;
    size_t length = span.end - span.begin;
    *line = plain_line{plain_kind::SKIPPED, pos, span.next, 0, 0, 0, 0, false};
    // Tested before the skip, so a blank or comment line ending in CR is refused too.
    if (!p->text.crlf && length != 0 && begin[length - 1] == '\r') {
        return fail_at(p, pack_error::MIXED_LINE_ENDS, pos);
    }
    if (is_skipped(begin, length)) {
        return true;
    }
    line_parts parts = classify_line(p->text, span);
    switch (parts.kind) {
    case line_kind::SECTION:
        line->kind = plain_kind::SECTION;
        line->name_begin = parts.name_begin;
        line->name_end = parts.name_end;
        return true;
    case line_kind::VALUE:
        break;
    case line_kind::NO_EQUALS:
        return fail_at(p, pack_error::NO_EQUALS, pos);
    case line_kind::SECTION_UNCLOSED:
        return fail_at(p, pack_error::SECTION_UNCLOSED, pos);
    case line_kind::SECTION_TRAILING:
        return fail_at(p, pack_error::SECTION_TRAILING, pos);
    }
    size_t name_end = parts.name_end;
    // The longest fitting name wins, whatever the list's order: for "a=b=c" and a key "a=b", the
    // name end moves from 1 to 3 and the value is "c". The test key.shown < length keeps
    // begin[key.shown] inside the line.
    for (size_t i = 0; i < names.count; ++i) {
        const template_key& key = names.keys[names.list[i]];
        if (key.shown > name_end - span.begin && key.shown < length &&
            std::memcmp(begin, key.name, key.shown) == 0 && begin[key.shown] == '=') {
            name_end = span.begin + key.shown;
        }
    }
    line->kind = plain_kind::VALUE;
    line->name_begin = span.begin;
    line->name_end = name_end;
    line->value_begin = name_end + 1;
    line->value_end = span.end;
    return true;
}

// A value line of LF text that ends in CR, as the template's own text shows
// a value or name holding a CR at its end: it can only be a deleted element
// of exactly its text (a line the search set aside as a chance match), the
// CR part of the value.
bool read_cr_line(const pack_state* p, size_t pos, plain_line* line)
{
    ini_line span = line_at(p->text, pos);
    const char* begin = p->text.data + span.begin;
    const void* equals = std::memchr(begin, '=', span.end - span.begin);
    // A found '=' means the line has at least one byte, so begin[0] can be read.
    if (equals == nullptr || begin[0] == '[') {
        return false;
    }
    size_t name_end = static_cast<size_t>(static_cast<const char*>(equals) - p->text.data);
    *line = plain_line{plain_kind::VALUE, pos,          span.next, span.begin,
                       name_end,          name_end + 1, span.end,  true};
    return true;
}

// Here `line` is a byte position that fail_at converts, not a line number. Each check precedes its
// append, so a refused value leaves the body as it was.
bool append_value_text(pack_state* p, uint8_t code, size_t value_begin, size_t value_end,
                       size_t line)
{
    const char* bytes = p->text.data + value_begin;
    size_t length = value_end - value_begin;
    reg_bytes* body = &p->out->body;
    if (length != 0 && std::memchr(bytes, 0, length) != nullptr) {
        return fail_at(p, pack_error::ZERO_BYTE, line);
    }
    if (code == TYPE_STRING) {
        // Must come before the cast to uint16_t, which would cut a length of 65537 down to 1.
        if (length > MAX_BYTE_STRING) {
            return fail_at(p, pack_error::STRING_TOO_LONG, line);
        }
        reg_append_string(body, reinterpret_cast<const unsigned char*>(bytes),
                          static_cast<uint16_t>(length));
        return true;
    }
    uint32_t bits = 0;
    if (code == TYPE_INT32) {
        int32_t number = 0;
        number_parse parsed = parse_int32_text(bytes, length, &number);
        if (parsed != number_parse::OK) {
            return fail_at(p,
                           parsed == number_parse::OUT_OF_RANGE ? pack_error::INT32_OUT_OF_RANGE
                                                                : pack_error::NOT_INT32,
                           line);
        }
        bits = static_cast<uint32_t>(number);
    } else {
        // Every code other than string and int32 is parsed here, straight into the bit pattern.
        number_parse parsed = parse_float32_text(bytes, length, &bits);
        if (parsed != number_parse::OK) {
            return fail_at(p,
                           parsed == number_parse::OUT_OF_RANGE ? pack_error::FLOAT32_OUT_OF_RANGE
                                                                : pack_error::NOT_FLOAT32,
                           line);
        }
    }
    reg_append_u32(body, bits);
    return true;
}

void vote_type(type_vote* vote, const char* text, size_t length)
{
    // The order matters: all_float reads the new all_int, so a first value that is int32 text
    // clears all_float for good. If a later value is not int32 text, the vote ends as string.
    vote->all_int = vote->all_int && is_int32_text(text, length);
    vote->all_float = vote->all_float && !vote->all_int && is_float32_text(text, length);
}

uint8_t voted_type(const type_vote& vote)
{
    // With no value voted on, both flags are still true and the result is int32.
    return vote.all_int ? TYPE_INT32 : vote.all_float ? TYPE_FLOAT32 : TYPE_STRING;
}
