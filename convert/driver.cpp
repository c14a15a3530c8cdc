#include "convert/driver.h"

#include "ini/ini_text.h"

#include <type_traits>

namespace {

// Nothing in these frames owns a resource: a fault guard may leave them by a
// jump at any read of the input (run_guarded states the rules).
struct walk {
    reg_reader in;
    conversion_tables* tables;
    out_buffer* out;
    message_sink messages;
    bool out_of_memory;
};
static_assert(std::is_trivially_destructible_v<walk> &&
              std::is_trivially_destructible_v<key_descriptor>);

// A file too short to hold a signature has the wrong one: the fault the read
// records is never reported.
bool signature_matches(reg_reader* in)
{
    uint32_t signature;
    return reg_read_u32(in, reg_item::SECTION_COUNT, &signature) && signature == REG_SIGNATURE;
}

bool read_section_directory(walk* w, uint16_t section_count)
{
    const unsigned char* entry;
    if (!reg_take_directory(&w->in, section_count, reg_item::SECTION_DIRECTORY, &entry)) {
        return false;
    }
    growable<section_entry>& sections = w->tables->sections;
    sections.clear();
    if (!sections.reserve(section_count)) {
        w->out_of_memory = true;
        return false;
    }
    sections.count = section_count;
    for (section_entry& section : sections) {
        section.tag = reg_load_u16(entry);
        section.offset = reg_load_u32(entry + 2);
        entry += DIRECTORY_ENTRY_SIZE;
    }
    return true;
}

// The input as the key walk reads it. Records before `quick_record_end` are
// seekable and have their type byte and name length in the file.
struct key_record_bounds {
    const unsigned char* data;
    size_t size;
    size_t quick_record_end;
};

key_record_bounds key_record_bounds_of(const reg_reader* in)
{
    size_t end = in->size < KEY_HEAD_SIZE ? 0 : in->size - (KEY_HEAD_SIZE - 1);
    size_t seekable = size_t{MAX_SEEK_POSITION} + 1;
    return key_record_bounds{in->data, in->size, end < seekable ? end : seekable};
}

// The fault of a key header that read_key_header found cut or out of reach:
// the one that reading its fields one by one, in file order, meets first.
[[gnu::noinline]] bool fail_key_header(reg_reader* in, uint32_t record)
{
    if (!reg_seek(in, record, reg_item::KEY_RECORD)) {
        return false;
    }
    size_t size = in->size;
    if (record >= size) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_TYPE, record);
    }
    if (size - record < KEY_HEAD_SIZE) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_NAME_LENGTH, record + 1);
    }
    size_t name_at = size_t{record} + KEY_HEAD_SIZE;
    if (size - name_at < reg_load_u16(in->data + record + 1)) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_NAME, name_at);
    }
    return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_ELEMENT_COUNT,
                    name_at + reg_load_u16(in->data + record + 1));
}

// Calls the printer of the key's type code, read with its header.
int print_by_type_code(reg_reader* in, const key_descriptor* key, out_buffer* out)
{
    return value_printers[key->type](in, key, out);
}

// A key's type byte read ahead, while the key before it is printed. The call
// through the printer is mispredicted for most keys (types follow no pattern
// in a file), and the processor finds out only once the call's target is
// known: from the hint it is known at once, where the header read would
// first load the entry, then the type byte, then the table (without the
// hint config took 7 to 20 % more time, with the pointer loaded from the
// table at the call 10 %). TYPE_HINT_UNREAD, the unknown code 3, stands for
// a byte not read ahead: the header read then reads it, and an actual 3 is
// refused as unknown either way.
constexpr unsigned char TYPE_HINT_UNREAD = 3;
constexpr unsigned char TYPE_HINT_UNREAD_BYTE = TYPE_HINT_UNREAD;

struct key_type_hint {
    unsigned type_byte;
    value_printer printer;
};

// The printer each type byte names, indexed by the byte as it is read. An
// unknown code is refused by read_key_header before any printer is called;
// the unread byte takes the printer of the code that the header read finds.
struct printer_table {
    value_printer by_type_byte[256];
};

constexpr printer_table PRINTERS_BY_TYPE_BYTE = [] {
    printer_table table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned code = reg_type_code(static_cast<uint8_t>(byte));
        table.by_type_byte[byte] =
            code < TYPE_CODE_COUNT ? value_printers[code] : print_by_type_code;
    }
    return table;
}();

// Reads the type byte at `next` ahead of the key at `current` when that
// cannot lose the current key's lines: a file that shrinks loses a suffix, so
// if the page holding `next` is gone, so is the one holding `current`, whose
// header read would stop the walk before any of its lines (the message may
// then name `next`). Pages are at least 4 KiB, so a `next` in the 4 KiB
// block of `current` or below it qualifies; any other byte is read in turn,
// with its header, and the hint reads TYPE_HINT_UNREAD_BYTE instead. (Half
// the keys of scattered, whose records are shuffled, go unhinted: 102.7 to
// 102.6 instructions per line, the same time.)
key_type_hint type_hint_at(const key_record_bounds& bounds, uint32_t next, uint32_t current)
{
    constexpr uint32_t SAFE_BLOCK_LAST = 4095;
    bool safe = next < bounds.size && next <= (current | SAFE_BLOCK_LAST);
    unsigned byte = *(safe ? bounds.data + next : &TYPE_HINT_UNREAD_BYTE);
    return key_type_hint{byte, PRINTERS_BY_TYPE_BYTE.by_type_byte[byte]};
}

// Reads the key header at the key's record and leaves the reader at its first
// value. The record lies at the section offset plus the key offset, modulo
// 2^32: a large key offset reaches back before the section body. The header
// is read with one test of its end; one that fails it is handed to
// fail_key_header, which works out which field was cut. An unknown type code
// is reported once the header is whole, as reading it field by field would.
// The type is that of the hint when it was read ahead, so that the printer
// is always that of the type checked here.
bool read_key_header(reg_reader* in, const key_record_bounds& bounds, uint32_t record,
                     key_type_hint hint, key_descriptor* key)
{
    if (record >= bounds.quick_record_end) {
        return fail_key_header(in, record);
    }
    const unsigned char* bytes = bounds.data + record;
    unsigned type_byte = hint.type_byte != TYPE_HINT_UNREAD ? hint.type_byte : bytes[0];
    uint16_t name_length = reg_load_u16(bytes + 1);
    size_t name_end = size_t{record} + KEY_HEAD_SIZE + name_length;
    bool is_array = reg_is_array(static_cast<uint8_t>(type_byte));
    size_t end = name_end + (is_array ? ELEMENT_COUNT_SIZE : 0);
    if (end > bounds.size) {
        return fail_key_header(in, record);
    }
    key->name_length = name_length;
    key->name = bytes + KEY_HEAD_SIZE;
    key->count = is_array ? reg_load_u16(bounds.data + name_end) : 1;
    key->type = reg_type_code(static_cast<uint8_t>(type_byte));
    in->pos = end;
    if (key->type >= TYPE_CODE_COUNT) {
        return reg_fail(in, reg_fault_kind::UNKNOWN_TYPE, reg_item::KEY_TYPE, record, key->type);
    }
    return true;
}

// Key records may lie anywhere in the file: each far one costs a cache miss
// (or several) that the processor can serve while earlier keys are printed.
constexpr size_t KEY_PREFETCH_DISTANCE = 4;

uint32_t key_record_at(uint32_t section_offset, const unsigned char* entry)
{
    return section_offset + reg_load_u32(entry + 2);
}

// A prefetch reads nothing and cannot fault, wherever it points: a record
// offset beyond the file only wastes the hint, so it is not tested. The
// address is formed as an integer, as it may lie outside the mapped bytes.
void prefetch_key_record(const key_record_bounds& bounds, uint32_t record)
{
    auto at = reinterpret_cast<uintptr_t>(bounds.data) + record;
    __builtin_prefetch(reinterpret_cast<const void*>(at));
    // A record of a few dozen bytes near a line's end goes on in the next.
    __builtin_prefetch(reinterpret_cast<const void*>(at + 48));
}

bool print_key(walk* w, const key_record_bounds& bounds, uint32_t record, key_type_hint hint)
{
    key_descriptor key;
    if (!read_key_header(&w->in, bounds, record, hint, &key)) {
        return false;
    }
    return hint.printer(&w->in, &key, w->out) == 0;
}

// Reads a section body's key count, name length and name, each in turn, as
// a cut file faults them.
bool read_cut_section_header(reg_reader* in, section_entry* section, const unsigned char** name)
{
    return reg_seek(in, section->offset, reg_item::SECTION_BODY) &&
           reg_read_u16(in, reg_item::SECTION_KEY_COUNT, &section->key_count) &&
           reg_read_u16(in, reg_item::SECTION_NAME_LENGTH, &section->name_length) &&
           reg_take_run(in, section->name_length, reg_item::SECTION_NAME, name);
}

// Reads a section body's key count, name length and name, and leaves the
// reader at its key directory. A body whose counts and name lie in the file
// takes two tests, its start and its end; any other takes every read in turn.
bool read_section_header(reg_reader* in, section_entry* section, const unsigned char** name)
{
    uint32_t offset = section->offset;
    size_t size = in->size;
    if (offset > MAX_SEEK_POSITION || size < SECTION_HEAD_SIZE ||
        offset > size - SECTION_HEAD_SIZE) {
        return read_cut_section_header(in, section, name);
    }
    const unsigned char* body = in->data + offset;
    uint16_t name_length = reg_load_u16(body + 2);
    size_t end = size_t{offset} + SECTION_HEAD_SIZE + name_length;
    if (end > size) {
        return read_cut_section_header(in, section, name);
    }
    section->key_count = reg_load_u16(body);
    section->name_length = name_length;
    *name = body + SECTION_HEAD_SIZE;
    in->pos = end;
    return true;
}

// The key directory is bounds-checked whole before any key is visited; its
// entries are then read where they lie in the file, each when its key is
// visited, which is the table the walk needs without a copy of it. The walk
// stops after the section line or the key whose text met a failed write: a
// printer fails such a key, and only the printers' paths that may flush the
// buffer need ask.
bool walk_section(walk* w, section_entry* section)
{
    reg_reader* in = &w->in;
    const unsigned char* name;
    if (!read_section_header(in, section, &name)) {
        return false;
    }
    write_section_line(w->out, name, section->name_length, in->data + in->size);
    if (w->out->error != 0) {
        return false;
    }
    const unsigned char* entries;
    size_t key_count = section->key_count;
    if (!reg_take_directory(in, key_count, reg_item::KEY_DIRECTORY, &entries)) {
        return false;
    }
    if (key_count == 0) {
        return true;
    }
    key_record_bounds bounds = key_record_bounds_of(in);
    uint32_t section_offset = section->offset;
    size_t ahead = key_count < KEY_PREFETCH_DISTANCE ? key_count : KEY_PREFETCH_DISTANCE;
    for (size_t k = 0; k < ahead; ++k) {
        prefetch_key_record(bounds,
                            key_record_at(section_offset, entries + k * DIRECTORY_ENTRY_SIZE));
    }
    uint32_t record = key_record_at(section_offset, entries);
    // The first key's type byte is the walk's next read in any case.
    key_type_hint hint = type_hint_at(bounds, record, record);
    const unsigned char* entry = entries;
    for (size_t left = key_count; left != 0; --left) {
        if (left > KEY_PREFETCH_DISTANCE) {
            prefetch_key_record(bounds,
                                key_record_at(section_offset, entry + KEY_PREFETCH_DISTANCE *
                                                                          DIRECTORY_ENTRY_SIZE));
        }
        uint32_t next_record = 0;
        key_type_hint next_hint{TYPE_HINT_UNREAD, print_by_type_code};
        if (left > 1) {
            next_record = key_record_at(section_offset, entry + DIRECTORY_ENTRY_SIZE);
            next_hint = type_hint_at(bounds, next_record, record);
        }
        if (!print_key(w, bounds, record, hint)) {
            return false;
        }
        entry += DIRECTORY_ENTRY_SIZE;
        record = next_record;
        hint = next_hint;
    }
    return true;
}

bool walk_file(walk* w)
{
    uint16_t section_count;
    if (!reg_read_u16(&w->in, reg_item::SECTION_COUNT, &section_count)) {
        return false;
    }
    report_section_count(w->messages, section_count);
    if (!read_section_directory(w, section_count)) {
        return false;
    }
    for (section_entry& section : w->tables->sections) {
        if (!walk_section(w, &section)) {
            return false;
        }
    }
    return true;
}

// Flushes what was written and reports the one outcome: a damaged file comes
// before a write failure, and "success" only when the text reached the sink.
int finish(walk* w, bool walked)
{
    bool written = out_flush(w->out);
    if (w->out_of_memory) {
        report_out_of_memory(w->messages);
        return 1;
    }
    if (!walked && w->in.fault.kind != reg_fault_kind::NONE) {
        report_fault(w->messages, w->in.fault, w->in.size);
        return 1;
    }
    if (!written) {
        report_write_failed(w->messages, w->out->error);
        return 1;
    }
    report_success(w->messages);
    return 0;
}

} // namespace

int convert_reg(const unsigned char* data, size_t size, conversion_tables* tables, out_buffer* out,
                message_sink messages)
{
    walk w{reg_reader_over(data, size), tables, out, messages, false};
    if (!signature_matches(&w.in)) {
        report_wrong_signature(messages);
        return 1;
    }
    return finish(&w, walk_file(&w));
}

bool convert_section(const unsigned char* data, size_t size, uint32_t offset, out_buffer* out)
{
    // A section's walk reports nothing: the sink is never called.
    walk w{reg_reader_over(data, size), nullptr, out, message_sink{nullptr, nullptr, nullptr},
           false};
    section_entry section{0, offset, 0, 0};
    return walk_section(&w, &section);
}
