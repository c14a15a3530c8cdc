// The library's reports never depend on the C++ library's operator new: the
// WebAssembly module is built without exceptions, where a failed allocation
// of a message's text would abort instead of reporting. Each call is made
// once as usual and once with every operator new refused (it throws, which
// the library would turn into "not enough memory"): the two reports must be
// the same, to the last byte of every message and change.
#include "dovrin.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Set only around the calls under test, on this test's one thread.
bool refuse_new = false;

} // namespace

// Every form the C++ library calls, so that none reaches another allocator
// (a sanitizer's runtime has its own). The nothrow forms answer nullptr when
// refused, as they do when memory runs out: std::stable_sort asks for its
// buffer that way and does without.
void* operator new(size_t size)
{
    if (refuse_new) {
        throw std::bad_alloc();
    }
    void* storage = std::malloc(size != 0 ? size : 1);
    if (storage == nullptr) {
        throw std::bad_alloc();
    }
    return storage;
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return refuse_new ? nullptr : std::malloc(size != 0 ? size : 1);
}

void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept
{
    return operator new(size, nothrow);
}

// Out of line: inlined into the C++ library's allocators, malloc and free
// would look mismatched with the new and delete they stand for.
__attribute__((noinline)) void operator delete(void* storage) noexcept
{
    std::free(storage);
}

__attribute__((noinline)) void operator delete[](void* storage) noexcept
{
    std::free(storage);
}

__attribute__((noinline)) void operator delete(void* storage, size_t) noexcept
{
    std::free(storage);
}

__attribute__((noinline)) void operator delete[](void* storage, size_t) noexcept
{
    std::free(storage);
}

__attribute__((noinline)) void operator delete(void* storage, const std::nothrow_t&) noexcept
{
    std::free(storage);
}

__attribute__((noinline)) void operator delete[](void* storage, const std::nothrow_t&) noexcept
{
    std::free(storage);
}

namespace {

// What a call gives, with the pointers of its callbacks copied out before
// new may be used again.
struct outcome {
    int status;
    unsigned section_count;
    size_t line;
    std::string message;
    std::string summary;
    std::vector<char> text; // the INI text, or each change's line and text
};

struct convert_case {
    const char* name;
    std::string reg;
    int sink_error; // returned by the sink for every chunk
};

struct sink_state {
    int error;
    char seen[4096];
    size_t size;
};

int keep_chunk(void* context, const char* bytes, size_t size)
{
    auto* state = static_cast<sink_state*>(context);
    size_t room = sizeof state->seen - state->size;
    size_t kept = size < room ? size : room;
    std::memcpy(state->seen + state->size, bytes, kept);
    state->size += kept;
    return state->error;
}

outcome convert(const convert_case& c, bool refused)
{
    sink_state state{c.sink_error, {}, 0};
    dovrin_report report;
    refuse_new = refused;
    dovrin_convert(c.reg.data(), c.reg.size(), keep_chunk, &state, &report);
    refuse_new = false;
    return outcome{report.status,  report.section_count,
                   report.line,    report.message,
                   report.summary, std::vector<char>(state.seen, state.seen + state.size)};
}

void expect_same(const outcome& usual, const outcome& refused)
{
    EXPECT_EQ(refused.status, usual.status);
    EXPECT_EQ(refused.section_count, usual.section_count);
    EXPECT_EQ(refused.line, usual.line);
    EXPECT_EQ(refused.message, usual.message);
    EXPECT_EQ(refused.summary, usual.summary);
    EXPECT_EQ(refused.text, usual.text);
}

std::string example_reg()
{
    file_desc file;
    file.sections = {section("Main", {int_key("Width", 640), string_key("Tags", "ab"),
                                      float_array("Scale", {1.5f, 2.0f})})};
    return build_reg(file);
}

TEST(ApiMemory, ConversionReportsNeedNoOperatorNew)
{
    std::string whole = example_reg();
    const convert_case cases[] = {
        {"converted", whole, 0},
        {"cut short", whole.substr(0, whole.size() - 3), 0},
        {"wrong signature", std::string("\x01\x02\x03\x04\x00\x00", 6), 0},
        {"sink fails", whole, EIO},
    };
    for (const convert_case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome usual = convert(c, false);
        outcome refused = convert(c, true);
        expect_same(usual, refused);
    }
    // The usual runs say what the cases are for: a success, the damaged
    // file's message and the sink's error words, none about memory.
    EXPECT_EQ(convert(cases[0], false).status, 0);
    EXPECT_EQ(convert(cases[1], false).message.rfind("file ends at offset ", 0), 0u);
    EXPECT_EQ(convert(cases[3], false).message, "cannot write the INI text: Input/output error");
}

struct pack_case {
    const char* name;
    std::string ini;
};

struct change_state {
    std::vector<char> seen;
};

int keep_change(void* context, const dovrin_change* change)
{
    auto* state = static_cast<change_state*>(context);
    // Reserved before the call: push_back then never allocates.
    char line[32];
    int length = std::snprintf(line, sizeof line, "%zu %zu ", change->line, change->template_line);
    for (int i = 0; i < length; ++i) {
        state->seen.push_back(line[i]);
    }
    for (size_t i = 0; i < change->text_size; ++i) {
        state->seen.push_back(change->text[i]);
    }
    state->seen.push_back('\n');
    return 0;
}

outcome pack(const std::string& reg, const pack_case& c, bool refused)
{
    change_state state;
    state.seen.reserve(1 << 20);
    dovrin_report report;
    dovrin_bytes out{};
    refuse_new = refused;
    dovrin_pack_changes(reg.data(), reg.size(), c.ini.data(), c.ini.size(), keep_change, &state,
                        &out, &report);
    refuse_new = false;
    std::vector<char> seen = state.seen;
    seen.insert(seen.end(), out.data, out.data + out.size);
    dovrin_bytes_free(&out);
    return outcome{report.status,  report.section_count, report.line,
                   report.message, report.summary,       seen};
}

TEST(ApiMemory, PackReportsAndChangesNeedNoOperatorNew)
{
    std::string reg = example_reg();
    // A name past the stack's room for a message, with bytes that are
    // escaped in the change's text.
    std::string long_name(3000, 'n');
    long_name[10] = '\t';
    long_name[20] = '\xff';
    const pack_case cases[] = {
        {"values changed", "[Main]\nWidth=800\nTags=a\\b\nScale=1.5\nScale=3\n"},
        {"long key added", "[Main]\nWidth=640\nTags=ab\nScale=1.5\nScale=2\n" + long_name + "=v\n"},
        {"bad line", "[Main]\nWidth=640\nno equals sign here\n"},
        {"bad number", "[Main]\nWidth=wide\n"},
    };
    for (const pack_case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome usual = pack(reg, c, false);
        outcome refused = pack(reg, c, true);
        expect_same(usual, refused);
    }
    EXPECT_EQ(pack(reg, cases[0], false).status, 0);
    outcome added = pack(reg, cases[1], false);
    EXPECT_EQ(added.status, 0);
    std::string listed(added.text.begin(), added.text.end());
    EXPECT_NE(listed.find("nnnnnnnnnn\\tnnnnnnnnn\\xffnnn"), std::string::npos);
    EXPECT_EQ(pack(reg, cases[2], false).line, 3u);
}

} // namespace
