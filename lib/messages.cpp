// The messages that the library reports as well as the programs: none names
// a path or asks the system for words (an error code's words come from the
// sink). dovrin-pack's core's are in lib/pack_messages.cpp, so that dovrin
// links none of them; the programs' own are in programs/program_messages.cpp.
#include "lib/message_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each report_* function picks one of the texts below and passes it to report_text when it is
// fixed, or to report_formatted when it takes arguments. Both give the sink the bytes and their
// length in a single call. report_formatted works in a stack buffer and turns to report_long only
// when the message does not fit. item_name and error_reason supply the words that the formats
// insert, and nothing is kept between calls.
constexpr const char* WRONG_SIGNATURE_TEXT = "failed: wrong REG signature\n";
constexpr const char* SECTION_COUNT_FORMAT = "found %hu section(s)\n";
constexpr const char* SUCCESS_TEXT = "success\n";
// set_message (lib/walk.cpp) strips a leading "failed: " and the final newline from fault
// messages, so a change to that prefix must be made there too.
constexpr const char* SHORT_READ_FORMAT =
    "failed: file ends at offset %zu while reading %s at offset %llu\n";
constexpr const char* SEEK_FORMAT =
    "failed: %s at offset %llu lies beyond the last seekable position 2147483647\n";
constexpr const char* UNKNOWN_TYPE_FORMAT =
    "failed: unknown type code %u in the key record at offset %llu\n";
constexpr const char* WRITE_FAILED_FORMAT = "failed: cannot write the INI text: %s\n";
constexpr const char* OUT_OF_MEMORY_TEXT = "failed: not enough memory for the conversion\n";
// For an error code the system has no words for.
constexpr const char* UNKNOWN_REASON_FORMAT = "error code %d";

// Indexed by reg_item.
constexpr const char* ITEM_NAMES[] = {
    "the section count",
    "the section directory",
    "the body of a section",
    "the key count of a section",
    "the name length of a section",
    "the name of a section",
    "the key directory of a section",
    "the record of a key",
    "the type byte of a key",
    "the name length of a key",
    "the name of a key",
    "the element count of a key",
    "the values of a key",
    "the length of a string value",
    "the bytes of a string value",
};
// Stops the build when the table's length and STRING_BYTES disagree. It cannot see two names
// swapped, nor an item added after STRING_BYTES.
static_assert(sizeof ITEM_NAMES / sizeof ITEM_NAMES[0] ==
              static_cast<size_t>(reg_item::STRING_BYTES) + 1);

} // namespace

const char* item_name(reg_item item)
{
    // There is no range check: a value past STRING_BYTES would index beyond the table.
    return ITEM_NAMES[static_cast<size_t>(item)];
}

namespace {

// A message of `length` bytes that passed the stack's room, of which `cut`
// holds the first MESSAGE_ROOM - 1.
void report_long(message_sink sink, size_t length, char (&cut)[MESSAGE_ROOM], const char* format,
                 va_list arguments)
{
    auto* whole = static_cast<char*>(std::malloc(length + 1));
    if (whole == nullptr) {
        // The buffer's last byte, at 1023, is the terminating zero. The newline therefore replaces
        // the byte at 1022, and 1023 bytes go out.
        cut[MESSAGE_ROOM - 2] = '\n';
        sink.write(sink.context, cut, MESSAGE_ROOM - 1);
        return;
    }
    std::vsnprintf(whole, length + 1, format, arguments);
    sink.write(sink.context, whole, length);
    std::free(whole);
}

} // namespace

void report_formatted(message_sink sink, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The first vsnprintf uses up `arguments`, so the copy must be taken before it for report_long
    // to format the same values again.
    va_copy(again, arguments);
    char text[MESSAGE_ROOM];
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // vsnprintf returns the full length even when it cut the text. A length of 1023 still fits
    // beside the zero; 1024 goes to report_long. A formatting error (negative) or an empty result
    // writes nothing.
    if (length > 0 && static_cast<size_t>(length) < sizeof text) {
        sink.write(sink.context, text, static_cast<size_t>(length));
    } else if (length > 0) {
        report_long(sink, static_cast<size_t>(length), text, format, again);
    }
    va_end(again);
}

void report_text(message_sink sink, const char* text)
{
    sink.write(sink.context, text, std::strlen(text));
}

error_words_text error_reason(message_sink sink, int error)
{
    error_words_text reason;
    // error_words is called without a null check, so a sink that has none, like the walk's, can
    // only serve messages that carry no error code.
    if (sink.error_words(error, reason.text, sizeof reason.text) == 0) {
        std::snprintf(reason.text, sizeof reason.text, UNKNOWN_REASON_FORMAT, error);
    }
    return reason;
}

void report_wrong_signature(message_sink sink)
{
    report_text(sink, WRONG_SIGNATURE_TEXT);
}

void report_section_count(message_sink sink, uint16_t section_count)
{
    report_formatted(sink, SECTION_COUNT_FORMAT, section_count);
}

void report_success(message_sink sink)
{
    report_text(sink, SUCCESS_TEXT);
}

void report_fault(message_sink sink, const reg_fault& fault, size_t file_size)
{
    // The cast matches %llu whatever the width of the offset's own type; variadic arguments are
    // not converted to fit the format.
    auto offset = static_cast<unsigned long long>(fault.offset);
    switch (fault.kind) {
    case reg_fault_kind::SHORT_READ:
        report_formatted(sink, SHORT_READ_FORMAT, file_size, item_name(fault.item), offset);
        break;
    case reg_fault_kind::SEEK_OUT_OF_RANGE:
        report_formatted(sink, SEEK_FORMAT, item_name(fault.item), offset);
        break;
    case reg_fault_kind::UNKNOWN_TYPE:
        report_formatted(sink, UNKNOWN_TYPE_FORMAT, fault.value, offset);
        break;
    case reg_fault_kind::NONE:
        break;
    }
}

void report_write_failed(message_sink sink, int error)
{
    // The temporary that holds the words lives until the end of this full expression, so its text
    // is still valid while the message is formatted.
    report_formatted(sink, WRITE_FAILED_FORMAT, error_reason(sink, error).text);
}

void report_out_of_memory(message_sink sink)
{
    report_text(sink, OUT_OF_MEMORY_TEXT);
}
