// The WebAssembly module's exports: the C API of include/dovrin.h, and what
// JavaScript needs around it that a C caller would write itself: an
// allocator for the bytes it passes in, and adapters that collect what the
// API hands to its callbacks (the INI text, the --dry-run lines, the walk's
// items) into memory that web/src/dovrin_module.js reads.
//
// Every call takes its inputs in memory from dovrin_wasm_alloc and returns a
// dovrin_wasm_result that it allocated; JavaScript reads it, then gives it
// back with dovrin_wasm_result_free. A result whose storage could not be had
// fails with a "not enough memory" message, as a pack or conversion that ran
// out does; the module is then best replaced by a fresh instance, since its
// memory may be fragmented.
#include "include/dovrin.h"
#include "ini/line_ends.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#define DOVRIN_WASM_EXPORT(name) __attribute__((export_name(#name)))

// Answered by dovrin_module.js: the conversion's progress, in REG bytes,
// estimated from the sections written so far.
extern "C" __attribute__((import_module("dovrin"), import_name("progress"))) void
dovrin_wasm_progress(uint32_t done, uint32_t total);

namespace {

constexpr const char* CONVERT_OUT_OF_MEMORY = "not enough memory for the conversion";
constexpr const char* PACK_OUT_OF_MEMORY = "not enough memory to pack the text";
constexpr const char* WALK_OUT_OF_MEMORY = "not enough memory for the walk";

// Bytes appended in order to one block that doubles as it fills; `failed`
// once a growth could not be had, after which appends are dropped.
struct byte_collector {
    unsigned char* data;
    size_t size;
    size_t capacity;
    bool failed;
};

bool collect(byte_collector* out, const void* bytes, size_t size)
{
    if (out->failed) {
        return false;
    }
    if (size > out->capacity - out->size) {
        size_t wanted = out->capacity < 4096 ? 4096 : out->capacity;
        while (wanted - out->size < size) {
            if (wanted > SIZE_MAX / 2) {
                out->failed = true;
                return false;
            }
            wanted *= 2;
        }
        void* grown = std::realloc(out->data, wanted);
        if (grown == nullptr) {
            out->failed = true;
            return false;
        }
        out->data = static_cast<unsigned char*>(grown);
        out->capacity = wanted;
    }
    if (size != 0) {
        std::memcpy(out->data + out->size, bytes, size);
        out->size += size;
    }
    return true;
}

} // namespace

// What a call returns to JavaScript: the report, and up to two blocks of
// bytes (the INI text or REG file, and the --dry-run lines or walk items).
// The layout is read by dovrin_module.js: keep the two in step.
struct dovrin_wasm_result {
    dovrin_report report;
    unsigned char* bytes;
    uint32_t bytes_size;
    unsigned char* extra;
    uint32_t extra_size;
};

namespace {

dovrin_wasm_result* new_result()
{
    return static_cast<dovrin_wasm_result*>(std::calloc(1, sizeof(dovrin_wasm_result)));
}

void fail_for_memory(dovrin_report* report, const char* text)
{
    report->status = 1;
    std::strncpy(report->message, text, sizeof report->message - 1);
}

// The conversion's sink: the text into memory, and the progress by the
// section lines seen (a key line that starts with '[' counts too: it is an
// estimate for a progress bar, never past the total).
struct convert_context {
    byte_collector text;
    uint32_t total;
    uint32_t section_count;
    uint32_t sections_seen;
    bool at_line_start;
};

// The first '[' in [at, end), or end: wasi-libc's memchr reads a word at a
// time, 16 bytes a step read a third as long on the strings profile.
const char* find_bracket(const char* at, const char* end)
{
#if defined(__wasm_simd128__)
    v128_t bracket = wasm_i8x16_splat('[');
    for (; end - at >= 16; at += 16) {
        auto bits =
            static_cast<uint32_t>(wasm_i8x16_bitmask(wasm_i8x16_eq(wasm_v128_load(at), bracket)));
        if (bits != 0) {
            return at + __builtin_ctz(bits);
        }
    }
#endif
    const void* found = std::memchr(at, '[', static_cast<size_t>(end - at));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

// Looks for '[' rather than for each line end: a numeric text holds none
// but its section lines, and a search per line cost as much as the
// conversion itself (ints: 186 MB of text, 20 million lines).
uint32_t count_section_starts(convert_context* c, const char* bytes, size_t size)
{
    uint32_t seen = 0;
    const char* end = bytes + size;
    for (const char* at = bytes; at < end;) {
        const char* bracket = find_bracket(at, end);
        if (bracket == end) {
            break;
        }
        bool line_start = bracket == bytes ? c->at_line_start : bracket[-1] == '\n';
        seen += line_start ? 1u : 0u;
        at = bracket + 1;
    }
    c->at_line_start = size != 0 ? end[-1] == '\n' : c->at_line_start;
    return seen;
}

int collect_text(void* context, const char* bytes, size_t size)
{
    auto* c = static_cast<convert_context*>(context);
    if (!collect(&c->text, bytes, size)) {
        return ENOMEM;
    }
    if (c->section_count != 0) {
        c->sections_seen += count_section_starts(c, bytes, size);
        uint32_t seen = c->sections_seen < c->section_count ? c->sections_seen : c->section_count;
        dovrin_wasm_progress(static_cast<uint32_t>(uint64_t{c->total} * seen / c->section_count),
                             c->total);
    }
    return 0;
}

// The --dry-run lines, each ended by a newline.
int collect_change(void* context, const dovrin_change* change)
{
    auto* lines = static_cast<byte_collector*>(context);
    return collect(lines, change->text, change->text_size) && collect(lines, "\n", 1) ? 0 : 1;
}

// The walk's items as ten 32-bit words each, in the order of
// dovrin_module.js's WALK_FIELDS. Offsets and sizes fit: the module's
// memory, and so the file, is below 4 GiB.
constexpr size_t WALK_WORDS = 10;

int collect_item(void* context, const dovrin_walk_item* item)
{
    uint32_t words[WALK_WORDS] = {
        static_cast<uint32_t>(item->kind),
        static_cast<uint32_t>(item->fault),
        static_cast<uint32_t>(item->offset),
        static_cast<uint32_t>(item->size),
        item->section,
        item->key,
        item->element,
        item->type,
        static_cast<uint32_t>(item->value),
        static_cast<uint32_t>(item->line),
    };
    return collect(static_cast<byte_collector*>(context), words, sizeof words) ? 0 : 1;
}

// A dry run checks everything and keeps nothing, and lists every change.
void pack_with_changes(const unsigned char* template_reg, size_t template_size, const char* ini,
                       size_t ini_size, bool dry_run, byte_collector* lines, dovrin_bytes* out,
                       dovrin_report* report)
{
    dovrin_pack_changes(template_reg, template_size, ini, ini_size,
                        dry_run ? collect_change : nullptr, lines, dry_run ? nullptr : out, report);
}

void give_bytes(const byte_collector& from, unsigned char** to, uint32_t* size)
{
    *to = from.data;
    *size = static_cast<uint32_t>(from.size);
}

} // namespace

extern "C" {

DOVRIN_WASM_EXPORT(dovrin_wasm_alloc) void* dovrin_wasm_alloc(size_t size)
{
    return std::malloc(size != 0 ? size : 1);
}

DOVRIN_WASM_EXPORT(dovrin_wasm_free) void dovrin_wasm_free(void* block)
{
    std::free(block);
}

DOVRIN_WASM_EXPORT(dovrin_wasm_result_free) void dovrin_wasm_result_free(dovrin_wasm_result* result)
{
    if (result != nullptr) {
        std::free(result->bytes);
        std::free(result->extra);
        std::free(result);
    }
}

DOVRIN_WASM_EXPORT(dovrin_wasm_version) const char* dovrin_wasm_version()
{
    return dovrin_version();
}

DOVRIN_WASM_EXPORT(dovrin_wasm_convert)
dovrin_wasm_result* dovrin_wasm_convert(const unsigned char* reg, size_t size)
{
    dovrin_wasm_result* result = new_result();
    if (result == nullptr) {
        return nullptr;
    }
    convert_context c{};
    c.total = static_cast<uint32_t>(size);
    c.section_count = size >= 6 ? uint32_t{reg[4]} | uint32_t{reg[5]} << 8 : 0;
    c.at_line_start = true;
    dovrin_convert(reg, size, collect_text, &c, &result->report);
    if (c.text.failed) {
        fail_for_memory(&result->report, CONVERT_OUT_OF_MEMORY);
    }
    give_bytes(c.text, &result->bytes, &result->bytes_size);
    return result;
}

// A pack with the opened file as its template (template_reg NULL: --new);
// a dry run keeps no file and lists every change.
DOVRIN_WASM_EXPORT(dovrin_wasm_pack)
dovrin_wasm_result* dovrin_wasm_pack(const unsigned char* template_reg, size_t template_size,
                                     const char* ini, size_t ini_size, int dry_run)
{
    dovrin_wasm_result* result = new_result();
    if (result == nullptr) {
        return nullptr;
    }
    byte_collector lines{};
    dovrin_bytes out{nullptr, 0};
    pack_with_changes(template_reg, template_size, ini, ini_size, dry_run != 0, &lines, &out,
                      &result->report);
    if (lines.failed) {
        std::free(out.data);
        out = dovrin_bytes{nullptr, 0};
        fail_for_memory(&result->report, PACK_OUT_OF_MEMORY);
    }
    result->bytes = out.data;
    result->bytes_size = static_cast<uint32_t>(out.size);
    give_bytes(lines, &result->extra, &result->extra_size);
    return result;
}

DOVRIN_WASM_EXPORT(dovrin_wasm_walk)
dovrin_wasm_result* dovrin_wasm_walk(const unsigned char* reg, size_t size)
{
    dovrin_wasm_result* result = new_result();
    if (result == nullptr) {
        return nullptr;
    }
    byte_collector items{};
    dovrin_walk(reg, size, collect_item, &items, &result->report);
    if (items.failed) {
        fail_for_memory(&result->report, WALK_OUT_OF_MEMORY);
    }
    give_bytes(items, &result->extra, &result->extra_size);
    return result;
}

// LF text to CR LF, as dovrin.exe writes it: twice the input is always
// room enough.
DOVRIN_WASM_EXPORT(dovrin_wasm_crlf)
dovrin_wasm_result* dovrin_wasm_crlf(const char* text, size_t size)
{
    dovrin_wasm_result* result = new_result();
    if (result == nullptr) {
        return nullptr;
    }
    auto* out =
        static_cast<unsigned char*>(size <= SIZE_MAX / 2 ? std::malloc(2 * size + 1) : nullptr);
    if (out == nullptr) {
        fail_for_memory(&result->report, "not enough memory for the CR LF text");
        return result;
    }
    size_t consumed = 0;
    size_t written = crlf_from_lf(text, size, reinterpret_cast<char*>(out), 2 * size, &consumed);
    result->bytes = out;
    result->bytes_size = static_cast<uint32_t>(written);
    return result;
}

// Where JavaScript finds the result's fields.
DOVRIN_WASM_EXPORT(dovrin_wasm_result_layout) uint32_t dovrin_wasm_result_layout(int field)
{
    switch (field) {
    case 0:
        return sizeof(dovrin_wasm_result);
    case 1:
        return offsetof(dovrin_wasm_result, report) + offsetof(dovrin_report, status);
    case 2:
        return offsetof(dovrin_wasm_result, report) + offsetof(dovrin_report, section_count);
    case 3:
        return offsetof(dovrin_wasm_result, report) + offsetof(dovrin_report, line);
    case 4:
        return offsetof(dovrin_wasm_result, report) + offsetof(dovrin_report, message);
    case 5:
        return offsetof(dovrin_wasm_result, report) + offsetof(dovrin_report, summary);
    case 6:
        return offsetof(dovrin_wasm_result, bytes);
    case 7:
        return offsetof(dovrin_wasm_result, bytes_size);
    case 8:
        return offsetof(dovrin_wasm_result, extra);
    case 9:
        return offsetof(dovrin_wasm_result, extra_size);
    default:
        return 0;
    }
}

} // extern "C"
