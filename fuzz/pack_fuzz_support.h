// What the two dovrin-pack fuzz targets share: the broken-promise abort, the
// converter's own text of a REG file (through convert_reg, as dovrin runs it)
// and pack_reg on bytes, each input copied into an exactly sized heap buffer
// so that AddressSanitizer sees a read past its end, and the edit property
// (tests/pack_edits.h) over a template's text.
#pragma once

#include "convert/driver.h"
#include "ini/out_buffer.h"
#include "pack/pack_driver.h"
#include "pack_edits.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pack_fuzz {

inline void require(bool holds, const char* promise)
{
    if (!holds) {
        std::fprintf(stderr, "dovrin-pack fuzz target: broken promise: %s\n", promise);
        std::abort();
    }
}

// An exactly sized heap copy; new[0] still gives a distinct pointer.
inline std::unique_ptr<unsigned char[]> exact_copy(const void* bytes, size_t size)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    if (size != 0) {
        std::memcpy(copy.get(), bytes, size);
    }
    return copy;
}

struct converted {
    int status;
    bool too_long; // the text passed `bound`: only a prefix is kept
    std::string text;
    std::string fault; // the last message line: "failed: ..." when status is 1
};

struct bounded_text {
    std::string* text;
    size_t bound;
    bool* too_long;
};

inline int append_bounded(void* context, const char* bytes, size_t length)
{
    auto* out = static_cast<bounded_text*>(context);
    if (length > out->bound - out->text->size()) {
        *out->too_long = true;
        return EFBIG; // the driver stops at the first refused block
    }
    out->text->append(bytes, length);
    return 0;
}

// Keeps the last message line.
inline void keep_last_message(void* context, const char* text, size_t length)
{
    auto* last = static_cast<std::string*>(context);
    if (last->empty() || last->back() == '\n') {
        last->clear();
    }
    last->append(text, length);
}

// The converter's text of `reg`, at most `bound` bytes of it.
inline converted convert_text(const unsigned char* reg, size_t size, size_t bound)
{
    std::unique_ptr<unsigned char[]> data = exact_copy(reg, size);
    converted result{1, false, {}, {}};
    bounded_text sink{&result.text, bound, &result.too_long};
    std::unique_ptr<char[]> storage(new char[MAX_LINE_LENGTH]);
    out_buffer out =
        out_buffer_over(storage.get(), MAX_LINE_LENGTH, out_sink{append_bounded, &sink});
    conversion_tables tables;
    result.status = convert_reg(data.get(), size, &tables, &out,
                                message_sink{keep_last_message, &result.fault});
    return result;
}

struct packed {
    int status;
    std::vector<unsigned char> reg; // status 0
    pack_failure failure;           // status 1
};

// pack_reg over exact copies of the template (when there is one) and the text.
inline packed pack_bytes(const std::vector<unsigned char>* template_reg, const std::string& ini)
{
    std::unique_ptr<unsigned char[]> text = exact_copy(ini.data(), ini.size());
    std::unique_ptr<unsigned char[]> reg;
    if (template_reg != nullptr) {
        reg = exact_copy(template_reg->data(), template_reg->size());
    }
    packed result{1, {}, {}};
    packed_reg out;
    out.body.shortest_hole = 1; // every copy a hole, as dovrin-pack leaves the long ones
    result.status =
        pack_reg(reg.get(), template_reg ? template_reg->size() : 0, template_reg != nullptr,
                 reinterpret_cast<const char*>(text.get()), ini.size(), &out, &result.failure);
    require(result.status == 0 || result.status == 1, "pack_reg returns 0 or 1");
    if (result.status == 0) {
        result.reg = packed_reg_bytes(out);
    }
    return result;
}

// Edits the converter's text of `template_reg` with choices from `choices`
// bytes and checks what the pack makes of it.
inline void check_an_edit(const std::string& template_reg, const unsigned char* choices,
                          size_t size)
{
#if defined(DOVRIN_FUZZ_NO_EDIT_CHECK)
    (void)template_reg;
    (void)choices;
    (void)size;
#else
    std::vector<text_unit> units;
    require(walk_units(template_reg, &units), "a template the converter reads is whole");
    edit_choices from_input{nullptr, choices, size, 0};
    text_edit edit = make_edit(units, &from_input, EDIT_KINDS_CHECKED);
    std::string broken = check_edit(template_reg, units, edit);
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
    }
    require(broken.empty(), "an edit packs as the rules say, or fails where they name");
#endif
}

} // namespace pack_fuzz
