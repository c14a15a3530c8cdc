// libFuzzer target: converts the input bytes with convert_reg, the program's
// own driver, reader and printers, and checks every promise the converter
// makes about a REG file, valid or damaged:
//   - exit status 0 comes with exactly "found N section(s)" and "success";
//     status 1 with exactly one "failed: " line, last, and never "success";
//   - the INI text reaches the sink in whole lines;
//   - the INI text equals, byte for byte, what a second and deliberately naive
//     walk of the same bytes (below; float text from the C library's "%f")
//     says the file holds, up to the point where the file turns out damaged;
//   - on a damaged file the status is 1 and the text is every line read in
//     full before the fault.
// A violation aborts with a line saying which promise broke.
//
// Shared bodies make enormous legal outputs from tiny files, so the sink
// accepts at most OUTPUT_BOUND bytes per input and refuses the rest with an
// errno, the way a full disk would: the driver then takes its write-failure
// path, which is itself checked. That bound only shortens the run; it does
// not change what the converter does with the bytes it was given.
#include "convert/driver.h"
#include "ini/out_buffer.h"
#include "reg/format.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// More than one output block (below), so that flushes between lines are
// exercised; past that, a run only repeats lines of shared bodies, and the
// reference text from printf costs far more than the converter.
constexpr size_t OUTPUT_BOUND = size_t{160} << 10;
constexpr int OUTPUT_REFUSED = EFBIG;

void require(bool holds, const char* promise)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_convert: broken promise: %s\n", promise);
        std::abort();
    }
}

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ---- What the converter hands out ----------------------------------------

struct recorded_output {
    std::string text;
    bool refused; // the sink turned a block away: the text is a prefix
};

int record_output(void* context, const char* bytes, size_t length)
{
    auto* out = static_cast<recorded_output*>(context);
    require(!out->refused, "no block reaches the sink after it failed");
    require(length != 0 && bytes[length - 1] == '\n', "the sink receives whole lines");
    if (length > OUTPUT_BOUND - out->text.size()) {
        out->refused = true;
        return OUTPUT_REFUSED;
    }
    out->text.append(bytes, length);
    return 0;
}

void record_message(void* context, const char* text, size_t length)
{
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, length);
}

// ---- The naive walk: what the file holds -------------------------------------

enum class model_end {
    SUCCESS,         // every section and key read in full
    WRONG_SIGNATURE, // the first four bytes are not the signature
    DAMAGED,         // a field runs past the end, a seek is too far, a bad type
    PAST_OUTPUT,     // the walk goes on past the end of the converter's text
    MISMATCH,        // the walk wants a line the converter did not write
};

// The naive walk's state: a cursor that only answers "are these bytes in the
// file" (every failure ends the walk as DAMAGED), and how much of the
// converter's text the walk has confirmed so far. It shares no code with the
// converter beyond the signature and type-code constants, on purpose.
struct model {
    const unsigned char* data;
    size_t size;
    uint64_t pos;
    const std::string* text; // the converter's INI text
    size_t matched;          // bytes of it that the walk has confirmed
    std::string line;
    bool counted; // the section count was read
    uint16_t section_count;
};

bool model_take(model* m, size_t length, const unsigned char** bytes)
{
    if (m->pos > m->size || m->size - m->pos < length) {
        return false;
    }
    *bytes = m->data + m->pos;
    m->pos += length;
    return true;
}

uint32_t load_u32(const unsigned char* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool model_u8(model* m, uint32_t* value)
{
    const unsigned char* b;
    if (!model_take(m, 1, &b)) {
        return false;
    }
    *value = b[0];
    return true;
}

bool model_u16(model* m, uint32_t* value)
{
    const unsigned char* b;
    if (!model_take(m, 2, &b)) {
        return false;
    }
    *value = uint32_t{b[0]} | uint32_t{b[1]} << 8;
    return true;
}

bool model_u32(model* m, uint32_t* value)
{
    const unsigned char* b;
    if (!model_take(m, 4, &b)) {
        return false;
    }
    *value = load_u32(b);
    return true;
}

bool model_seek(model* m, uint32_t position)
{
    if (position >= 0x80000000u) {
        return false;
    }
    m->pos = position;
    return true;
}

// Names and strings as written: up to the first zero byte.
void append_visible(std::string* line, const unsigned char* bytes, size_t length)
{
    for (size_t i = 0; i < length && bytes[i] != 0; ++i) {
        line->push_back(static_cast<char>(bytes[i]));
    }
}

// Compares the line just built with the converter's text at the same place.
model_end model_emit(model* m)
{
    const std::string& text = *m->text;
    if (m->line.size() > text.size() - m->matched) {
        return m->matched == text.size() ? model_end::PAST_OUTPUT : model_end::MISMATCH;
    }
    if (text.compare(m->matched, m->line.size(), m->line) != 0) {
        return model_end::MISMATCH;
    }
    m->matched += m->line.size();
    return model_end::SUCCESS;
}

void append_int32(std::string* line, uint32_t bits)
{
    char text[16];
    char* end = std::to_chars(text, text + sizeof text, static_cast<int32_t>(bits)).ptr;
    line->append(text, end);
}

// The C library's "%f" is the reference for float text; only its "-nan" for
// a NaN with the sign bit set differs from what the converter writes.
void append_float32(std::string* line, uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isnan(value)) {
        line->append("nan");
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    line->append(text);
}

struct model_key {
    uint32_t type;
    const unsigned char* name;
    uint32_t name_length;
    uint32_t count;
};

model_end model_values(model* m, const model_key& key)
{
    // A numeric key's elements are one read: a short array writes nothing.
    const unsigned char* elements = nullptr;
    if (key.type != TYPE_STRING && !model_take(m, size_t{key.count} * 4, &elements)) {
        return model_end::DAMAGED;
    }
    for (uint32_t element = 0; element < key.count; ++element) {
        m->line.clear();
        append_visible(&m->line, key.name, key.name_length);
        m->line.push_back('=');
        if (key.type == TYPE_STRING) {
            uint32_t length;
            const unsigned char* bytes;
            if (!model_u16(m, &length) || !model_take(m, length, &bytes)) {
                return model_end::DAMAGED;
            }
            append_visible(&m->line, bytes, length);
        } else {
            uint32_t bits = load_u32(elements + size_t{element} * 4);
            if (key.type == TYPE_INT32) {
                append_int32(&m->line, bits);
            } else {
                append_float32(&m->line, bits);
            }
        }
        m->line.push_back('\n');
        if (model_end end = model_emit(m); end != model_end::SUCCESS) {
            return end;
        }
    }
    return model_end::SUCCESS;
}

model_end model_key_record(model* m, uint32_t record)
{
    model_key key{};
    uint32_t type_byte;
    if (!model_seek(m, record) || !model_u8(m, &type_byte) || !model_u16(m, &key.name_length) ||
        !model_take(m, key.name_length, &key.name)) {
        return model_end::DAMAGED;
    }
    key.count = 1;
    if ((type_byte & 0x80u) != 0 && !model_u16(m, &key.count)) {
        return model_end::DAMAGED;
    }
    key.type = type_byte & 0x7Fu;
    if (key.type > TYPE_STRING) {
        return model_end::DAMAGED;
    }
    return model_values(m, key);
}

model_end model_section(model* m, uint32_t offset)
{
    uint32_t key_count;
    uint32_t name_length;
    const unsigned char* name;
    if (!model_seek(m, offset) || !model_u16(m, &key_count) || !model_u16(m, &name_length) ||
        !model_take(m, name_length, &name)) {
        return model_end::DAMAGED;
    }
    m->line.clear();
    m->line.push_back('[');
    append_visible(&m->line, name, name_length);
    m->line.append("]\n");
    if (model_end end = model_emit(m); end != model_end::SUCCESS) {
        return end;
    }
    const unsigned char* directory;
    if (!model_take(m, size_t{key_count} * 6, &directory)) {
        return model_end::DAMAGED;
    }
    for (uint32_t key = 0; key < key_count; ++key) {
        uint32_t key_offset = load_u32(directory + size_t{key} * 6 + 2);
        if (model_end end = model_key_record(m, offset + key_offset); end != model_end::SUCCESS) {
            return end;
        }
    }
    return model_end::SUCCESS;
}

model_end model_walk(model* m)
{
    uint32_t signature;
    if (!model_u32(m, &signature) || signature != REG_SIGNATURE) {
        return model_end::WRONG_SIGNATURE;
    }
    uint32_t section_count;
    if (!model_u16(m, &section_count)) {
        return model_end::DAMAGED;
    }
    m->counted = true;
    m->section_count = static_cast<uint16_t>(section_count);
    // A directory is read whole before any of its entries is visited.
    const unsigned char* directory;
    if (!model_take(m, size_t{section_count} * 6, &directory)) {
        return model_end::DAMAGED;
    }
    for (uint32_t section = 0; section < section_count; ++section) {
        uint32_t offset = load_u32(directory + size_t{section} * 6 + 2);
        if (model_end end = model_section(m, offset); end != model_end::SUCCESS) {
            return end;
        }
    }
    return model_end::SUCCESS;
}

// ---- The checks --------------------------------------------------------------

// The standard-error side on its own: one line per message, the count first,
// one outcome last.
void check_message_shape(const std::vector<std::string>& messages, int status)
{
    require(status == 0 || status == 1, "the exit status is 0 or 1");
    size_t failed = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& message = messages[i];
        require(!message.empty() && message.find('\n') == message.size() - 1,
                "every message is one line ending in a newline");
        require(!starts_with(message, "found ") || i == 0, "the section count comes first");
        require(message != "success\n" || status == 0, "no success after a failure");
        if (starts_with(message, "failed: ")) {
            ++failed;
        }
    }
    require(!messages.empty(), "there is always an outcome message");
    if (status == 0) {
        require(messages.size() == 2 && starts_with(messages[0], "found ") &&
                    messages[1] == "success\n",
                "status 0 comes with the count and success only");
    } else {
        require(failed == 1 && starts_with(messages.back(), "failed: "),
                "status 1 comes with exactly one failed line, last");
        require(messages.size() == 1 || starts_with(messages[0], "found "),
                "nothing but the count precedes the failed line");
    }
}

void check_against_model(const unsigned char* data, size_t size, const recorded_output& output,
                         const std::vector<std::string>& messages, int status)
{
    model m{data, size, 0, &output.text, 0, {}, false, 0};
    model_end end = model_walk(&m);
    require(end != model_end::MISMATCH, "the INI text is what the file holds");
    if (end == model_end::WRONG_SIGNATURE) {
        require(status == 1 && output.text.empty() && messages.size() == 1 &&
                    messages[0] == "failed: wrong REG signature\n",
                "a wrong signature gives its message and nothing else");
        return;
    }
    char count_line[32];
    std::snprintf(count_line, sizeof count_line, "found %u section(s)\n",
                  unsigned{m.section_count});
    require(m.counted ? messages[0] == count_line : !starts_with(messages[0], "found "),
            "the section count is the file's, reported once it was read");
    if (output.refused) {
        require(status == 1 && end == model_end::PAST_OUTPUT,
                "a refused write fails, and the text kept is a prefix in whole lines");
        return;
    }
    require(end != model_end::PAST_OUTPUT, "no line of the file is missing from the text");
    require(m.matched == output.text.size(), "the text holds nothing the file does not");
    require(status == (end == model_end::SUCCESS ? 0 : 1),
            "status 0 exactly when the whole file was read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // An exactly sized copy, so that a read past the end is a heap overflow.
    std::unique_ptr<unsigned char[]> data(new unsigned char[size]);
    if (size != 0) {
        std::memcpy(data.get(), bytes, size);
    }
    // The smallest legal block: it makes every input of more than one block of
    // text exercise the flush between lines.
    std::unique_ptr<char[]> storage(new char[MAX_LINE_LENGTH]);
    recorded_output output{{}, false};
    out_buffer out =
        out_buffer_over(storage.get(), MAX_LINE_LENGTH, out_sink{record_output, &output});
    std::vector<std::string> messages;
    conversion_tables tables;
    int status =
        convert_reg(data.get(), size, &tables, &out, message_sink{record_message, &messages});

    check_message_shape(messages, status);
    require(output.text.empty() || output.text[0] == '[', "the text starts with a section line");
    check_against_model(data.get(), size, output, messages, status);
    return 0;
}
