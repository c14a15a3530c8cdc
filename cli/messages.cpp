/*
 * Turns each outcome of a run into one message and hands it to the caller's sink, passing the
 * sink's own context back to it. Fixed texts go out as they are, while texts with arguments are
 * first measured, then built in a string, so a message reaches the sink in a single write. Error
 * numbers become words through error_reason, and reader faults select their format by kind and
 * name the damaged item through a table. Nothing is kept between calls.
 */
#include "cli/messages.h"
#include "cli/system_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* USAGE_FORMAT =
    "dovrin - REG to INI file converter\n"
    "Written by the dovrin developers; free to use, study and share.\n"
    "\n"
    "It's a small tool from reverse engineering REG file format for project Morvath.\n"
    "\n"
    "usage: %s file.reg\n"
    "       %s file.reg > file.ini\n";

constexpr const char* OPEN_FAILED_FORMAT = "could not open file '%s'\n";
constexpr const char* NOT_MAPPABLE_FORMAT = "failed: cannot map '%s' into memory: %s\n";
constexpr const char* WRONG_SIGNATURE_TEXT = "failed: wrong REG signature\n";
constexpr const char* SECTION_COUNT_FORMAT = "found %hu section(s)\n";
constexpr const char* SUCCESS_TEXT = "success\n";
// Takes the file size, the item's name and the fault offset, in that order; report_fault must pass
// them so, with types that match the conversions.
constexpr const char* SHORT_READ_FORMAT =
    "failed: file ends at offset %zu while reading %s at offset %llu\n";
// The limit, 2^31 - 1, is spelled out in the text, so it has to be edited here if the reader's
// limit changes.
constexpr const char* SEEK_FORMAT =
    "failed: %s at offset %llu lies beyond the last seekable position 2147483647\n";
constexpr const char* UNKNOWN_TYPE_FORMAT =
    "failed: unknown type code %u in the key record at offset %llu\n";
constexpr const char* WRITE_FAILED_FORMAT = "failed: cannot write the INI text: %s\n";
constexpr const char* FILE_CHANGED_FORMAT =
    "failed: the file shrank while it was being read (no data at offset %zu)\n";
constexpr const char* NOT_REGULAR_REASON = "not a regular file";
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
// Holds as long as STRING_BYTES is the last enumerator. It catches a missing or surplus name, but
// not two names in the wrong order.
static_assert(sizeof ITEM_NAMES / sizeof ITEM_NAMES[0] ==
              static_cast<size_t>(reg_item::STRING_BYTES) + 1);

const char* item_name(reg_item item)
{
    return ITEM_NAMES[static_cast<size_t>(item)];
}

// Formats into a string sized to the text, since paths have no fixed bound.
void report_formatted(message_sink sink, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Formatting uses up an argument list, and the text is formatted twice, so the measuring pass
    // works on a copy.
    va_list measuring;
    va_copy(measuring, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    // A negative length means that formatting failed and zero that there is no text; in both cases
    // the sink is not called.
    if (length > 0) {
        std::string text(static_cast<size_t>(length), '\0');
        // The extra byte is for the terminator, which lands on the string's own. "found 3
        // section(s)" with its newline measures 19, so the call is given 20 bytes and the sink
        // gets 19.
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
        sink.write(sink.context, text.data(), text.size());
    }
    va_end(arguments);
}

void report_text(message_sink sink, const char* text)
{
    sink.write(sink.context, text, std::strlen(text));
}

std::string error_reason(int error)
{
    std::string reason = system_error_text(error);
    if (reason.empty()) {
        // The longest text, "error code -2147483648", takes 22 characters and a terminator, so 32
        // bytes hold any int. The second resize trims the string to what was written.
        reason.resize(32);
        int length = std::snprintf(reason.data(), reason.size(), UNKNOWN_REASON_FORMAT, error);
        reason.resize(length > 0 ? static_cast<size_t>(length) : 0);
    }
    return reason;
}

} // namespace

void report_usage(message_sink sink, const char* program_name)
{
    report_formatted(sink, USAGE_FORMAT, program_name, program_name);
}

void report_open_failed(message_sink sink, const char* path)
{
    report_formatted(sink, OPEN_FAILED_FORMAT, path);
}

void report_not_mappable(message_sink sink, const char* path, int error)
{
    // An error of 0 stands for a file that is not a regular one. The temporary string from
    // error_reason lives until the whole call ends, so its pointer stays valid while the message
    // is formatted.
    report_formatted(sink, NOT_MAPPABLE_FORMAT, path,
                     error != 0 ? error_reason(error).c_str() : NOT_REGULAR_REASON);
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
    // The cast makes the argument fit %llu whatever integer type the fault stores.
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
    report_formatted(sink, WRITE_FAILED_FORMAT, error_reason(error).c_str());
}

void report_file_changed(message_sink sink, size_t offset)
{
    report_formatted(sink, FILE_CHANGED_FORMAT, offset);
}
