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
constexpr const char* CHANGES_STOPPED_TEXT = "failed: the change sink stopped the pack\n";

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
    return message_sink{catch_message, report, c_locale_error_words};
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
// count when the file has one (at most 65,535 entries). The section table
// is a growable array, which reports a failed allocation.
bool reserve_sections(conversion_tables* tables, const unsigned char* reg, size_t size)
{
    size_t count = size >= 6 ? reg_load_u16(reg + 4) : 0;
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

// dovrin-pack's message, with "template" where it names the template's path.
void report_pack_failed(dovrin_report* report, const pack_failure& failure)
{
    report_pack_failure(report_sink(report), failure, nullptr);
    report->line = failure.line;
}

void report_pack_out_of_memory(dovrin_report* report)
{
    pack_failure failure{};
    failure.error = pack_error::OUT_OF_MEMORY;
    report_pack_failed(report, failure);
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

// Each change that the pack core records, in the words of
// report_pack_change (the one list of texts), handed to the caller's change
// sink until it asks to stop.
struct change_relay {
    dovrin_change_sink sink;
    void* context;
    bool stopped;
    bool out_of_memory;        // a change's text could not be had
    const pack_change* change; // the one being handed over
};

// report_pack_change's one message, handed to the caller without its
// newline.
void hand_over_change(void* context, const char* text, size_t length)
{
    auto* relay = static_cast<change_relay*>(context);
    if (length != 0 && text[length - 1] == '\n') {
        --length;
    }
    dovrin_change record{relay->change->line, relay->change->template_line, text, length};
    relay->stopped = relay->sink(relay->context, &record) != 0;
}

void relay_change(void* context, const pack_change& change)
{
    auto* relay = static_cast<change_relay*>(context);
    if (relay->stopped || relay->out_of_memory) {
        return;
    }
    relay->change = &change;
    if (!report_pack_change(message_sink{hand_over_change, relay, c_locale_error_words}, change)) {
        relay->out_of_memory = true;
    }
}

void copy_counts(const pack_change_counts& counts, dovrin_change_counts* changes)
{
    changes->values_changed = counts.values_changed;
    changes->elements_added = counts.elements_added;
    changes->elements_removed = counts.elements_removed;
    changes->keys_added = counts.keys_added;
    changes->keys_removed = counts.keys_removed;
    changes->sections_added = counts.sections_added;
    changes->sections_removed = counts.sections_removed;
}

// The "changed: ..." line into report->summary, without its newline.
void catch_summary(void* context, const char* text, size_t length)
{
    auto* report = static_cast<dovrin_report*>(context);
    if (length != 0 && text[length - 1] == '\n') {
        --length;
    }
    size_t room = sizeof report->summary - 1;
    length = length < room ? length : room;
    std::memcpy(report->summary, text, length);
    report->summary[length] = '\0';
}

// `out` nullptr: a dry run, every check made and the file dropped.
int pack(const unsigned char* template_reg, size_t template_size, const char* ini, size_t ini_size,
         change_relay* relay, dovrin_bytes* out, dovrin_report* report)
{
    packed_reg packed;
    packed.body.allocator = &MALLOC_ALLOCATOR;
    if (relay != nullptr) {
        packed.observer = pack_observer{relay_change, relay};
    }
    pack_failure failure{};
    int status = pack_reg(template_reg, template_size, template_reg != nullptr, ini, ini_size,
                          &packed, &failure);
    // A change left out is a failure before any that came after it.
    if (relay != nullptr && relay->out_of_memory) {
        report_pack_out_of_memory(report);
        return report->status;
    }
    if (status != 0) {
        report_pack_failed(report, failure);
        return report->status;
    }
    if (relay != nullptr && relay->stopped) {
        return fail(report, CHANGES_STOPPED_TEXT);
    }
    report->section_count = reg_load_u16(packed.head.storage.get() + 4);
    copy_counts(packed.counts, &report->changes);
    report_pack_summary(message_sink{catch_summary, report, c_locale_error_words}, packed.counts);
    if (out != nullptr && !join_file(&packed, out)) {
        std::memset(report, 0, sizeof *report);
        report_pack_out_of_memory(report);
        return report->status;
    }
    return 0;
}

// The calls of dovrin_pack and dovrin_pack_changes, `out` nullptr for a dry
// run. Checks the arguments, and turns an exception into the report it
// stands for: the texts allocate nothing that throws, but the catch stays
// as a net for any storage of the C++ library that would.
int pack_checked(const void* template_reg, size_t template_size, const char* ini, size_t ini_size,
                 dovrin_change_sink on_change, void* context, dovrin_bytes* out,
                 dovrin_report* report)
{
    if (out != nullptr) {
        *out = dovrin_bytes{nullptr, 0};
    }
    if ((template_reg == nullptr && template_size != 0) || (ini == nullptr && ini_size != 0)) {
        return fail(report, NULL_ARGUMENT_TEXT);
    }
    auto* template_bytes = static_cast<const unsigned char*>(template_reg);
#if defined(__cpp_exceptions)
    try {
#endif
        change_relay relay{on_change, context, false, false, nullptr};
        return pack(template_bytes, template_size, ini, ini_size,
                    on_change != nullptr ? &relay : nullptr, out, report);
#if defined(__cpp_exceptions)
    } catch (const std::bad_alloc&) {
        if (out != nullptr) {
            std::free(out->data);
            *out = dovrin_bytes{nullptr, 0};
        }
        std::memset(report, 0, sizeof *report);
        report_pack_out_of_memory(report);
        return report->status;
    }
#endif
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
    return pack_checked(template_reg, template_size, ini, ini_size, nullptr, nullptr, out, report);
}

int dovrin_pack_changes(const void* template_reg, size_t template_size, const char* ini,
                        size_t ini_size, dovrin_change_sink on_change, void* context,
                        dovrin_bytes* out, dovrin_report* report)
{
    if (report == nullptr) {
        return 1;
    }
    std::memset(report, 0, sizeof *report);
    return pack_checked(template_reg, template_size, ini, ini_size, on_change, context, out,
                        report);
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
