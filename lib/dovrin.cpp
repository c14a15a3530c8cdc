// The C API of include/dovrin.h over the core: convert_reg and pack_reg run
// on the caller's bytes, and the messages they would print are caught into
// the report instead. Nothing here prints, exits, reads the environment or
// the locale, or keeps state between calls: each call owns what it
// allocates, so calls on different buffers never share memory.
//
// The report's message is the text of the last "failed: " message without
// that prefix and the newline, and its section count that of the "found N
// section(s)" message: the same single list of texts as the programs', with
// the error words of lib/error_text.h instead of the system's.
//
// No exception leaves a function of the API: storage that cannot be had is
// a report ("not enough memory ..."), as in the programs.
//
// convert_reg and pack_reg run here without the programs' fault guard
// (programs/guarded_conversion.h, the platform layers' run_guarded): the
// guard is for a mapped file that shrinks while it is read, and a caller's
// byte buffer cannot shrink. A caller that passes a mapping keeps its file
// from shrinking, as dovrin(3) says.
#include "dovrin.h"

#include "convert/driver.h"
#include "lib/error_text.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

#define DOVRIN_TEXT(x) #x
#define DOVRIN_VERSION_TEXT(major, minor, patch)                                                   \
    DOVRIN_TEXT(major) "." DOVRIN_TEXT(minor) "." DOVRIN_TEXT(patch)

constexpr const char VERSION[] =
    DOVRIN_VERSION_TEXT(DOVRIN_VERSION_MAJOR, DOVRIN_VERSION_MINOR, DOVRIN_VERSION_PATCH);

constexpr char FAILED_PREFIX[] = "failed: ";
constexpr char FOUND_PREFIX[] = "found ";

// The library's own texts: for calls the programs never make.
constexpr const char* NULL_ARGUMENT_TEXT = "failed: a NULL pointer where the call needs one\n";
constexpr const char* PACK_OUT_OF_MEMORY_TEXT = "failed: not enough memory to pack the text\n";
constexpr const char* TEMPLATE_SIGNATURE_TEXT =
    "failed: template is not a REG file (wrong REG signature)\n";
constexpr char TEMPLATE_DAMAGED_PREFIX[] = "template is damaged: ";

bool starts_with(const char* text, size_t length, const char* prefix, size_t prefix_length)
{
    return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

// Sets report->message to `prefix` then `text` (without its newline), cut
// to what the field holds.
void set_message(dovrin_report* report, const char* prefix, const char* text, size_t length)
{
    if (length != 0 && text[length - 1] == '\n') {
        --length;
    }
    size_t room = sizeof report->message - 1;
    size_t prefix_length = std::strlen(prefix);
    prefix_length = prefix_length < room ? prefix_length : room;
    std::memcpy(report->message, prefix, prefix_length);
    room -= prefix_length;
    length = length < room ? length : room;
    std::memcpy(report->message + prefix_length, text, length);
    report->message[prefix_length + length] = '\0';
}

unsigned parse_count(const char* text, size_t length)
{
    unsigned count = 0;
    for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        count = count * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return count;
}

// The messages of one call, caught into its report.
void catch_message(void* context, const char* text, size_t length)
{
    auto* report = static_cast<dovrin_report*>(context);
    constexpr size_t FAILED_LENGTH = sizeof FAILED_PREFIX - 1;
    constexpr size_t FOUND_LENGTH = sizeof FOUND_PREFIX - 1;
    if (starts_with(text, length, FAILED_PREFIX, FAILED_LENGTH)) {
        report->status = 1;
        set_message(report, "", text + FAILED_LENGTH, length - FAILED_LENGTH);
    } else if (starts_with(text, length, FOUND_PREFIX, FOUND_LENGTH)) {
        report->section_count = parse_count(text + FOUND_LENGTH, length - FOUND_LENGTH);
    }
}

message_sink report_sink(dovrin_report* report)
{
    return message_sink{catch_message, report, c_locale_error_text};
}

int fail(dovrin_report* report, const char* text)
{
    catch_message(report, text, std::strlen(text));
    return report->status;
}

struct caller_sink {
    dovrin_sink sink;
    void* context;
};

int write_to_caller(void* context, const char* bytes, size_t length)
{
    auto* caller = static_cast<caller_sink*>(context);
    return caller->sink(caller->context, bytes, length);
}

// The walk's one allocation, made before it starts, sized by the header's
// count when the file has one (at most 65,535 entries).
bool reserve_sections(conversion_tables* tables, const unsigned char* reg, size_t size)
{
    size_t count = 0;
    if (size >= 6) {
        count = reg_load_u16(reg + 4);
    }
    // The section table is a growable array: it reports a failed allocation.
    return tables->sections.reserve(count);
}

int convert(const unsigned char* reg, size_t size, caller_sink* caller, dovrin_report* report)
{
    message_sink messages = report_sink(report);
    conversion_tables tables;
    char* storage = static_cast<char*>(std::malloc(OUT_BUFFER_SIZE));
    if (storage == nullptr || !reserve_sections(&tables, reg, size)) {
        std::free(storage);
        report_out_of_memory(report_sink(report));
        return report->status;
    }
    out_buffer out = out_buffer_over(storage, OUT_BUFFER_SIZE, out_sink{write_to_caller, caller});
    int status = convert_reg(reg, size, &tables, &out, messages);
    std::free(storage);
    report->status = status;
    return status;
}

void report_pack_failure_without_path(dovrin_report* report, const pack_failure& failure)
{
    if (failure.error == pack_error::TEMPLATE_SIGNATURE) {
        fail(report, TEMPLATE_SIGNATURE_TEXT);
        return;
    }
    if (failure.error == pack_error::TEMPLATE_DAMAGED) {
        // The converter's words for the fault, after the template's prefix.
        dovrin_report fault{};
        report_fault(report_sink(&fault), failure.template_fault, failure.template_size);
        report->status = 1;
        set_message(report, TEMPLATE_DAMAGED_PREFIX, fault.message, std::strlen(fault.message));
        return;
    }
    report_pack_failure(report_sink(report), failure, nullptr);
    report->line = failure.line;
}

unsigned char* heap_allocate(size_t size)
{
    return static_cast<unsigned char*>(std::malloc(size));
}

void heap_release(unsigned char* storage, size_t)
{
    std::free(storage);
}

// The body comes from malloc, so that the file can be made one block by
// growing the body in place and moving it behind the head.
const reg_allocator MALLOC_ALLOCATOR = {heap_allocate, heap_release};

bool join_file(packed_reg* packed, dovrin_bytes* out)
{
    size_t head = packed->head.size;
    size_t body = packed->body.size;
    unsigned char* storage = packed->body.storage.get();
    auto* joined = static_cast<unsigned char*>(std::realloc(storage, head + body));
    if (joined == nullptr) {
        return false;
    }
    packed->body.storage.release();
    std::memmove(joined + head, joined, body);
    std::memcpy(joined, packed->head.storage.get(), head);
    out->data = joined;
    out->size = head + body;
    return true;
}

int pack(const unsigned char* template_reg, size_t template_size, const char* ini, size_t ini_size,
         dovrin_bytes* out, dovrin_report* report)
{
    packed_reg packed;
    packed.body.allocator = &MALLOC_ALLOCATOR;
    pack_failure failure{};
    if (pack_reg(template_reg, template_size, template_reg != nullptr, ini, ini_size, &packed,
                 &failure) != 0) {
        report_pack_failure_without_path(report, failure);
        return report->status;
    }
    if (!join_file(&packed, out)) {
        return fail(report, PACK_OUT_OF_MEMORY_TEXT);
    }
    report->section_count = reg_load_u16(out->data + 4);
    return 0;
}

} // namespace

extern "C" {

const char* dovrin_version(void)
{
    return VERSION;
}

int dovrin_convert(const void* reg, size_t reg_size, dovrin_sink sink, void* context,
                   dovrin_report* report)
{
    if (report == nullptr) {
        return 1;
    }
    std::memset(report, 0, sizeof *report);
    if (sink == nullptr || (reg == nullptr && reg_size != 0)) {
        return fail(report, NULL_ARGUMENT_TEXT);
    }
    caller_sink caller{sink, context};
#if defined(__cpp_exceptions)
    try {
        return convert(static_cast<const unsigned char*>(reg), reg_size, &caller, report);
    } catch (const std::bad_alloc&) {
        std::memset(report, 0, sizeof *report);
        report_out_of_memory(report_sink(report));
        return report->status;
    }
#else
    return convert(static_cast<const unsigned char*>(reg), reg_size, &caller, report);
#endif
}

int dovrin_pack(const void* template_reg, size_t template_size, const char* ini, size_t ini_size,
                dovrin_bytes* out, dovrin_report* report)
{
    if (report == nullptr) {
        return 1;
    }
    std::memset(report, 0, sizeof *report);
    if (out == nullptr) {
        return fail(report, NULL_ARGUMENT_TEXT);
    }
    *out = dovrin_bytes{nullptr, 0};
    if ((template_reg == nullptr && template_size != 0) || (ini == nullptr && ini_size != 0)) {
        return fail(report, NULL_ARGUMENT_TEXT);
    }
    auto* template_bytes = static_cast<const unsigned char*>(template_reg);
#if defined(__cpp_exceptions)
    try {
        return pack(template_bytes, template_size, ini, ini_size, out, report);
    } catch (const std::bad_alloc&) {
        std::free(out->data);
        *out = dovrin_bytes{nullptr, 0};
        std::memset(report, 0, sizeof *report);
        return fail(report, PACK_OUT_OF_MEMORY_TEXT);
    }
#else
    return pack(template_bytes, template_size, ini, ini_size, out, report);
#endif
}

void dovrin_bytes_free(dovrin_bytes* bytes)
{
    if (bytes == nullptr) {
        return;
    }
    std::free(bytes->data);
    *bytes = dovrin_bytes{nullptr, 0};
}

} // extern "C"
