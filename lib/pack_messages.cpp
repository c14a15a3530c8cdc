// The messages of dovrin-pack's core that the library reports as well as
// dovrin-pack (lib/messages.h): the failures of a pack, its changes and their
// summary. Apart from the converter's, so that dovrin links none of them.
#include "lib/message_format.h"
#include "pack/pack_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Failures, changes and summaries of a pack become text along separate paths. Failures about the
// template or one line of the text fill a format through report_formatted, and fixed texts go
// through report_text. A change is composed piece by piece by compose_change, which
// report_pack_change runs twice over the same input, because names and values need escaping and
// have no small bound. The summary is a single formatted line of counts.
constexpr const char* PACK_LINE_FORMAT = "failed: line %zu: %s\n";
constexpr const char* TEMPLATE_SIGNATURE_FORMAT =
    "failed: %s%s%s is not a REG file (wrong REG signature)\n";
constexpr const char* TEMPLATE_SHORT_READ_FORMAT =
    "failed: %s%s%s is damaged: file ends at offset %zu while reading %s at offset %llu\n";
constexpr const char* TEMPLATE_SEEK_FORMAT =
    "failed: %s%s%s is damaged: %s at offset %llu lies beyond the last seekable position "
    "2147483647\n";
constexpr const char* TEMPLATE_UNKNOWN_TYPE_FORMAT =
    "failed: %s%s%s is damaged: unknown type code %u in the key record at offset %llu\n";
constexpr const char* PACK_OUT_OF_MEMORY_TEXT = "failed: not enough memory to pack the text\n";

// Indexed by pack_error, from VALUE_BEFORE_SECTION on.
constexpr const char* PACK_LINE_REASONS[] = {
    "a value line before the first section line",
    "neither a section line nor a name=value line",
    "a section line without its closing ']'",
    "text after the closing ']' of a section line",
    "a zero byte in a name or value",
    "not an int32 in decimal, as this integer key needs",
    "integer out of the int32 range -2147483648 to 2147483647",
    "not a decimal number, as this float32 key needs",
    "number too large for a float32",
    "a name longer than 65535 bytes",
    "a string longer than 65535 bytes",
    "more than 65535 sections",
    "more than 65535 keys in one section",
    "more than 65535 values for one key",
    "the REG file would reach past offset 2147483647, the last seekable position",
};
// The table must cover VALUE_BEFORE_SECTION to BEYOND_SEEKABLE without a gap. A reason added
// between them without its enumerator, or the reverse, stops the build, but a different order of
// the two does not.
static_assert(sizeof PACK_LINE_REASONS / sizeof PACK_LINE_REASONS[0] ==
              static_cast<size_t>(pack_error::BEYOND_SEEKABLE) -
                  static_cast<size_t>(pack_error::VALUE_BEFORE_SECTION) + 1);

constexpr const char* SPACES_AROUND_EQUALS_TEXT =
    "spaces around '=' (without them the name is a key of this section)";
constexpr const char* SPACES_IN_SECTION_TEXT =
    "spaces inside '[ ]' (without them the name is a section of the template)";
constexpr const char* MIXED_LINE_ENDS_TEXT =
    "this line ends in CR but the text's lines end in LF (mixed line ends)";
constexpr const char* UTF16_TEXT = "UTF-16 text (save it as UTF-8)";
constexpr const char* NO_SHARED_SECTION_TEXT =
    "failed: the text shares no section line with the template (use --new to write a file "
    "from the text alone)\n";

// "template 'PATH'", or for the library, which has no path, "template": the
// three parts of the formats' "%s%s%s", so that no text is built for it.
struct template_name {
    // All three parts go to %s, so none may be null; an absent part is an empty string.
    const char* before;
    const char* path;
    const char* after;
};

template_name name_template(const char* path)
{
    // With the path "a.reg" a message begins "failed: template 'a.reg' is ..."; with a null path
    // it begins "failed: template is ...".
    return path != nullptr ? template_name{"template '", path, "'"}
                           : template_name{"template", "", ""};
}

// Repeats the choice that report_fault makes for the converter, with the template named in front.
// A new kind of fault needs a case in both.
void report_template_fault(message_sink sink, const template_name& name, const reg_fault& fault,
                           size_t file_size)
{
    auto offset = static_cast<unsigned long long>(fault.offset);
    switch (fault.kind) {
    case reg_fault_kind::SHORT_READ:
        report_formatted(sink, TEMPLATE_SHORT_READ_FORMAT, name.before, name.path, name.after,
                         file_size, item_name(fault.item), offset);
        break;
    case reg_fault_kind::SEEK_OUT_OF_RANGE:
        report_formatted(sink, TEMPLATE_SEEK_FORMAT, name.before, name.path, name.after,
                         item_name(fault.item), offset);
        break;
    case reg_fault_kind::UNKNOWN_TYPE:
        report_formatted(sink, TEMPLATE_UNKNOWN_TYPE_FORMAT, name.before, name.path, name.after,
                         fault.value, offset);
        break;
    case reg_fault_kind::NONE:
        break;
    }
}

} // namespace

void report_pack_failure(message_sink sink, const pack_failure& failure, const char* template_path)
{
    template_name named = name_template(template_path);
    // Errors that need the template's name, a fixed text or a reason kept outside the table are
    // handled here and return. The rest must lie within the range of PACK_LINE_REASONS.
    switch (failure.error) {
    case pack_error::NONE:
        return;
    case pack_error::TEMPLATE_SIGNATURE:
        report_formatted(sink, TEMPLATE_SIGNATURE_FORMAT, named.before, named.path, named.after);
        return;
    case pack_error::TEMPLATE_DAMAGED:
        report_template_fault(sink, named, failure.template_fault, failure.template_size);
        return;
    case pack_error::OUT_OF_MEMORY:
        report_text(sink, PACK_OUT_OF_MEMORY_TEXT);
        return;
    case pack_error::NO_SHARED_SECTION:
        report_text(sink, NO_SHARED_SECTION_TEXT);
        return;
    case pack_error::UTF16_TEXT:
        report_formatted(sink, PACK_LINE_FORMAT, failure.line, UTF16_TEXT);
        return;
    case pack_error::MIXED_LINE_ENDS:
        report_formatted(sink, PACK_LINE_FORMAT, failure.line, MIXED_LINE_ENDS_TEXT);
        return;
    case pack_error::SPACES_AROUND_EQUALS:
        report_formatted(sink, PACK_LINE_FORMAT, failure.line, SPACES_AROUND_EQUALS_TEXT);
        return;
    case pack_error::SPACES_IN_SECTION:
        report_formatted(sink, PACK_LINE_FORMAT, failure.line, SPACES_IN_SECTION_TEXT);
        return;
    default:
        break;
    }
    // VALUE_BEFORE_SECTION gives index 0 and BEYOND_SEEKABLE gives 14, the last reason. An
    // enumerator outside that range without a case above would index outside the table; one before
    // the range would wrap to a huge index.
    auto reason =
        static_cast<size_t>(failure.error) - static_cast<size_t>(pack_error::VALUE_BEFORE_SECTION);
    report_formatted(sink, PACK_LINE_FORMAT, failure.line, PACK_LINE_REASONS[reason]);
}

namespace {

// The length of the UTF-8 sequence at `at` (at most `left` bytes), or 0
// when it is not one: overlong forms, surrogates and values past U+10FFFF
// are not.
size_t utf8_sequence(const unsigned char* at, size_t left)
{
    // The caller must have at least one byte left, since the lead byte is read before `left` is
    // looked at.
    unsigned char lead = at[0];
    // 0x80 to 0xBF are continuation bytes and cannot lead. 0xC0 and 0xC1 could only begin overlong
    // forms, and leads from 0xF5 on lie past U+10FFFF.
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || length > left) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Four leads narrow the range of their second byte: E0 80 80 would be an overlong zero, ED A0
    // 80 is the surrogate U+D800, F0 80 80 80 is overlong again, and F4 90 80 80 is U+110000.
    // Reading at[1] is within bounds because these leads have a length of 3 or 4, already checked
    // against `left`.
    if ((lead == 0xE0 && at[1] < 0xA0) || (lead == 0xED && at[1] > 0x9F) ||
        (lead == 0xF0 && at[1] < 0x90) || (lead == 0xF4 && at[1] > 0x8F)) {
        return 0;
    }
    return length;
}

// A change's text is composed twice: once to measure it, then into storage
// of that size, so that its one allocation is checked and never throws.
struct change_text {
    char* bytes; // nullptr while measuring
    // Bytes put so far, counted in both passes; while writing it is also the position of the next
    // byte.
    size_t length;
};

// Nothing is checked against the size of the storage. The writing pass must put exactly what the
// measuring pass counted, so whatever is composed may depend only on the change itself.
void put(change_text* text, const char* bytes, size_t length)
{
    if (text->bytes != nullptr) {
        std::memcpy(text->bytes + text->length, bytes, length);
    }
    text->length += length;
}

void put(change_text* text, const char* words)
{
    put(text, words, std::strlen(words));
}

// Valid UTF-8 is copied a whole sequence at a time and other bytes are escaped one by one, so
// reading resumes right after a bad byte. The three bytes 41 0A FF become A\n\xff, which is 1 + 2
// + 4 = 7 bytes.
void put_escaped(change_text* text, const unsigned char* bytes, size_t size)
{
    static const char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < size;) {
        unsigned char c = bytes[i];
        // The backslash is excluded here so that it gets doubled below; otherwise a name holding
        // the characters \n would look the same as one holding a newline.
        size_t length =
            c >= 0x20 && c != 0x7F && c != '\\' ? utf8_sequence(bytes + i, size - i) : 0;
        if (length != 0) {
            put(text, reinterpret_cast<const char*>(bytes + i), length);
            i += length;
            continue;
        }
        switch (c) {
        case '\n':
            put(text, "\\n");
            break;
        case '\r':
            put(text, "\\r");
            break;
        case '\t':
            put(text, "\\t");
            break;
        case '\\':
            put(text, "\\\\");
            break;
        default: {
            // The high four bits come first: 0x1F gives \x1f. The array has no terminating zero,
            // so its size is passed along.
            const char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
            put(text, escape, sizeof escape);
        }
        }
        ++i;
    }
}

void put_value(change_text* text, const unsigned char* bytes, size_t size)
{
    // Null means that there is no value on this side of the change. A present but empty value has
    // a pointer and size 0, and prints as nothing.
    if (bytes == nullptr) {
        put(text, "(none)");
        return;
    }
    put_escaped(text, bytes, size);
}

void compose_change(change_text* text, const pack_change& change)
{
    // The longest text is "template line " (14 bytes) and a 64-bit number of up to 20 digits, 34
    // bytes and a zero.
    char line[48];
    // A line of 0 means that the change has no line in the text, as with a removal, so the
    // template's line is named instead.
    int length = change.line != 0
                     ? std::snprintf(line, sizeof line, "line %zu", change.line)
                     : std::snprintf(line, sizeof line, "template line %zu", change.template_line);
    put(text, line, length > 0 ? static_cast<size_t>(length) : 0);
    put(text, ": [");
    put_escaped(text, change.section, change.section_size);
    put(text, "]");
    // A null key marks a change to the section as a whole. Whether it was added or removed then
    // follows from `line`, by the same rule as above.
    if (change.key != nullptr) {
        put(text, " ");
        put_escaped(text, change.key, change.key_size);
        put(text, ": ");
        put_value(text, change.old_text, change.old_size);
        put(text, " -> ");
        put_value(text, change.new_text, change.new_size);
    } else {
        put(text, change.line != 0 ? " (section added)" : " (section removed)");
    }
    put(text, "\n");
}

} // namespace

bool report_pack_change(message_sink sink, const pack_change& change)
{
    change_text measured{nullptr, 0};
    compose_change(&measured, change);
    // The measured length is never 0, as the brackets and the newline are always put, so a null
    // result can only mean that the allocation failed. No room is kept for a zero, since the sink
    // is given the length.
    change_text text{static_cast<char*>(std::malloc(measured.length)), 0};
    if (text.bytes == nullptr) {
        return false;
    }
    compose_change(&text, change);
    sink.write(sink.context, text.bytes, text.length);
    std::free(text.bytes);
    return true;
}

void report_pack_summary(message_sink sink, const pack_change_counts& counts)
{
    // All seven counts must be zero. A count added to the summary belongs in this test too, or a
    // change of that sort alone would be reported as "changed: nothing".
    bool nothing = counts.values_changed == 0 && counts.elements_added == 0 &&
                   counts.elements_removed == 0 && counts.keys_added == 0 &&
                   counts.keys_removed == 0 && counts.sections_added == 0 &&
                   counts.sections_removed == 0;
    if (nothing) {
        report_text(sink, "changed: nothing\n");
        return;
    }
    // The arguments follow the order of the format, added before removed in each pair.
    report_formatted(sink,
                     "changed: %llu value(s), +%llu/-%llu element(s), +%llu/-%llu key(s), "
                     "+%llu/-%llu section(s)\n",
                     static_cast<unsigned long long>(counts.values_changed),
                     static_cast<unsigned long long>(counts.elements_added),
                     static_cast<unsigned long long>(counts.elements_removed),
                     static_cast<unsigned long long>(counts.keys_added),
                     static_cast<unsigned long long>(counts.keys_removed),
                     static_cast<unsigned long long>(counts.sections_added),
                     static_cast<unsigned long long>(counts.sections_removed));
}

void report_pack_out_of_memory(message_sink sink)
{
    report_text(sink, PACK_OUT_OF_MEMORY_TEXT);
}
