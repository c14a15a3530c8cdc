#include "pack/pack_driver.h"

#include "pack/pack_align.h"
#include "pack/pack_merge.h"
#include "pack/pack_state.h"
#include "pack/pack_unchanged.h"
#include "pack/template_text.h"

#include <cstring>

namespace {

bool starts_with(const char* text, size_t size, const char* prefix, size_t length)
{
    return size >= length && std::memcmp(text, prefix, length) == 0;
}

// Whether the sections' bodies lie in directory order, so that the passes
// over the template read it from start to end.
bool sections_in_order(const growable<template_section>& sections)
{
    for (size_t s = 1; s < sections.size(); ++s) {
        if (sections[s].offset < sections[s - 1].offset) {
            return false;
        }
    }
    return true;
}

// Every section body and key record must lie below 0x80000000. The key
// offsets are read back from the directories written, after
// reg_finish_section has moved the records where a guess was wrong.
bool check_positions(pack_state* p)
{
    size_t head = reg_head_size(p->out_sections.size());
    const reg_bytes& out = p->out->body;
    // The reads go forward through the body: the holes are passed in turn,
    // and bytes no hole covers are read where they are stored.
    const reg_hole* hole = out.holes.begin();
    auto read = [&](size_t at, size_t length, unsigned char* to) {
        while (hole != out.holes.end() && hole->at + hole->length <= at) {
            ++hole;
        }
        if (hole == out.holes.end() || hole->at >= at + length) {
            std::memcpy(to, out.storage.get() + at, length);
        } else {
            reg_read(out, at, length, to);
        }
    };
    for (size_t s = 0; s < p->out_sections.size(); ++s) {
        size_t in_body = p->out_sections[s].offset;
        size_t body = head + in_body;
        const section_written& written = p->written[s];
        if (body > MAX_SEEK_POSITION) {
            return fail_at(p, pack_error::BEYOND_SEEKABLE, written.line);
        }
        unsigned char counts[4]; // a section body may lie in a hole (reg_read)
        read(in_body, sizeof counts, counts);
        uint16_t key_count = reg_load_u16(counts);
        uint16_t name_length = reg_load_u16(counts + 2);
        if (key_count == 0) {
            continue;
        }
        unsigned char last_entry[DIRECTORY_ENTRY_SIZE];
        read(in_body + 4 + name_length + DIRECTORY_ENTRY_SIZE * (key_count - 1u),
             DIRECTORY_ENTRY_SIZE, last_entry);
        if (reg_load_u32(last_entry + 2) > MAX_SEEK_POSITION - body) {
            return fail_at(p, pack_error::BEYOND_SEEKABLE, written.last_key_line);
        }
    }
    return true;
}

bool read_inputs(pack_state* p, const unsigned char* template_bytes, size_t template_size,
                 const char* ini, size_t ini_size)
{
    if (starts_with(ini, ini_size, "\xFF\xFE", 2) || starts_with(ini, ini_size, "\xFE\xFF", 2)) {
        p->failure->error = pack_error::UTF16_TEXT;
        p->failure->line = 1;
        return false;
    }
    p->text_offset = starts_with(ini, ini_size, "\xEF\xBB\xBF", 3) ? 3 : 0;
    p->text = ini_text_over(ini + p->text_offset, ini_size - p->text_offset);
    p->template_data = template_bytes;
    p->template_size = p->has_template ? template_size : 0;
    if (p->has_template) {
        reg_reader in = reg_reader_over(template_bytes, template_size);
        if (!read_template(&in, &p->sections, p->failure)) {
            return false;
        }
        p->template_in_order = sections_in_order(p->sections);
    }
    return align_with_template(p);
}

} // namespace

void report_template_progress(pack_state* p, size_t pos)
{
    constexpr size_t STEP = size_t{1} << 20; // template bytes between reports
    const pack_progress& progress = p->out->progress;
    if (progress.template_read_up_to != nullptr && p->template_in_order &&
        pos > p->template_reported && pos - p->template_reported >= STEP) {
        progress.template_read_up_to(progress.template_context, pos);
        p->template_reported = pos;
    }
}

void begin_input_pass(pack_state* p)
{
    p->reported = 0;
    p->template_reported = 0;
}

namespace {

// Whether the file to write is the template byte for byte: the edited text
// is the template's whole text, one aligned run, so every section is left
// alone in full, in order, and copied as it is (rule 9); and the template
// has the writer's layout, each section body right after the one before,
// its records in order after its key directory, nothing after the last,
// and nothing at or past the last seekable position.
bool file_is_template(const pack_state* p)
{
    size_t n = p->sections.size();
    if (!p->has_template || n == 0 || p->runs.size() != 1) {
        return false;
    }
    const aligned_run& run = p->runs[0];
    if (run.t_begin != 0 || run.t_end != p->section_begin[n] || run.e_begin != 0 ||
        run.e_end != p->text.size) {
        return false;
    }
    size_t at = reg_head_size(n);
    for (const template_section& section : p->sections) {
        if (section.offset != at || !section.canonical_records) {
            return false;
        }
        at += section.canonical_size;
    }
    return at == p->template_size && at <= MAX_SEEK_POSITION;
}

} // namespace

int pack_reg(const unsigned char* template_bytes, size_t template_size, bool has_template,
             const char* ini, size_t ini_size, packed_reg* out, pack_failure* failure)
{
    *failure = pack_failure{pack_error::NONE, 0, reg_fault{}, template_size};
    const reg_allocator* body_allocator = out->body.allocator;
    size_t shortest_hole = out->body.shortest_hole;
    pack_progress progress = out->progress;
    pack_observer observer = out->observer;
    bool may_be_template = out->may_be_template;
    *out = packed_reg{};
    out->body.allocator = body_allocator;
    out->body.shortest_hole = shortest_hole;
    out->progress = progress;
    out->observer = observer;
    out->may_be_template = may_be_template;
    pack_state p{};
    p.failure = failure;
    p.out = out;
    p.has_template = has_template;
    p.observer = observer;
    if (!read_inputs(&p, template_bytes, template_size, ini, ini_size)) {
        return 1;
    }
    if (may_be_template && file_is_template(&p)) {
        out->is_template = true; // nothing changed, nothing to report
        return 0;
    }
    if (!merge_text(&p) || !check_positions(&p)) {
        return 1;
    }
    reg_settle_holes(&out->body);
    reg_finish_head(&out->head, p.out_sections);
    if (out->head.failed || out->body.failed) {
        fail_memory(&p);
        return 1;
    }
    out->counts = p.counts;
    return 0;
}

std::vector<unsigned char> packed_reg_bytes(const packed_reg& packed,
                                            const unsigned char* template_bytes,
                                            size_t template_size)
{
    if (packed.is_template) {
        return std::vector<unsigned char>(template_bytes, template_bytes + template_size);
    }
    std::vector<unsigned char> bytes(packed.head.size + packed.body.size);
    if (packed.head.size != 0) {
        std::memcpy(bytes.data(), packed.head.storage.get(), packed.head.size);
    }
    if (packed.body.size != 0) {
        std::memcpy(bytes.data() + packed.head.size, packed.body.storage.get(), packed.body.size);
    }
    for (const reg_hole& hole : packed.body.holes) {
        std::memcpy(bytes.data() + packed.head.size + hole.at, hole.source, hole.length);
    }
    return bytes;
}
