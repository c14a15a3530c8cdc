#include "cli/driver.h"

#include "ini/ini_text.h"

namespace {

// Nothing in these frames owns a resource: a fault guard may leave them by a
// jump at any read of the input.
struct walk {
    reg_reader in;
    conversion_tables* tables;
    out_buffer* out;
    message_sink messages;
};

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
    std::vector<section_entry>& sections = w->tables->sections;
    sections.resize(section_count);
    for (section_entry& section : sections) {
        section.tag = reg_load_u16(entry);
        section.offset = reg_load_u32(entry + 2);
        entry += DIRECTORY_ENTRY_SIZE;
    }
    return true;
}

// Reads the key header at the key's record, checking each field in file
// order against the size and data held in locals (a printer may change the
// reader, never these): the type byte and the name length as one 3-byte
// field, which when cut faults at the name length if the type byte is whole,
// as reading the two one by one would; then the name, then the element count
// of an array. Leaves the reader at the key's first value.
bool read_cut_key_header(reg_reader* in, uint32_t record, key_descriptor* key)
{
    if (!reg_seek(in, record, reg_item::KEY_RECORD)) {
        return false;
    }
    size_t size = in->size;
    if (record >= size) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_TYPE, record);
    }
    if (size - record < 3) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_NAME_LENGTH, record + 1);
    }
    const unsigned char* bytes = in->data + record;
    uint8_t type = bytes[0];
    key->name_length = reg_load_u16(bytes + 1);
    key->name = bytes + 3;
    size_t next = record + 3;
    if (size - next < key->name_length) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_NAME, next);
    }
    next += key->name_length;
    key->count = 1;
    if ((type & ARRAY_FLAG) != 0) {
        if (size - next < 2) {
            return reg_fail(in, reg_fault_kind::SHORT_READ, reg_item::KEY_ELEMENT_COUNT, next);
        }
        key->count = reg_load_u16(in->data + next);
        next += 2;
    }
    in->pos = next;
    key->type = static_cast<uint8_t>(type & ~ARRAY_FLAG);
    if (key->type >= TYPE_CODE_COUNT) {
        return reg_fail(in, reg_fault_kind::UNKNOWN_TYPE, reg_item::KEY_TYPE, record, key->type);
    }
    return true;
}

bool read_cut_key_header_and_printer(reg_reader* in, uint32_t record, key_descriptor* key,
                                     value_printer* printer)
{
    if (!read_cut_key_header(in, record, key)) {
        return false;
    }
    *printer = value_printers[key->type];
    return true;
}

// The input as the key walk reads it. Records before `quick_record_end` are
// seekable and have their type byte and name length in the file; records
// from there on take read_cut_key_header's checks.
struct key_record_bounds {
    const unsigned char* data;
    size_t size;
    size_t quick_record_end;
};

key_record_bounds key_record_bounds_of(const reg_reader* in)
{
    size_t end = in->size < 3 ? 0 : in->size - 2;
    size_t seekable = size_t{MAX_SEEK_POSITION} + 1;
    return key_record_bounds{in->data, in->size, end < seekable ? end : seekable};
}

// Stands for the type byte of a record beyond the file, which is not read.
constexpr unsigned TYPE_BYTE_UNREAD = 256;

// The printer for each value of the type byte, array flag and all, so that
// the byte indexes it as it is read: none for an unknown type code, nor for
// an unread byte.
struct printer_table {
    value_printer by_type_byte[TYPE_BYTE_UNREAD + 1];
};

constexpr printer_table PRINTERS_BY_TYPE_BYTE = [] {
    printer_table table{};
    for (unsigned byte = 0; byte < TYPE_BYTE_UNREAD; ++byte) {
        unsigned code = byte & ~unsigned{ARRAY_FLAG};
        table.by_type_byte[byte] = code < TYPE_CODE_COUNT ? value_printers[code] : nullptr;
    }
    return table;
}();

// The type byte of the record that a key's entry points at and the printer
// it names, both read before the key is visited. The call through the printer
// table is mispredicted for most keys (types follow no pattern in a file),
// and the processor finds out only once the call's target is known: from the
// hint it is known at once, where the header read would first load the
// entry, then the type byte, then the table. The header read takes the type
// from this same byte, so the printer is always that of the type it checks;
// one that takes every test reads the byte again and picks from the table.
struct key_type_hint {
    unsigned type_byte;
    value_printer printer;
};

key_type_hint type_hint_at(const key_record_bounds& bounds, uint32_t record)
{
    unsigned byte = record < bounds.size ? bounds.data[record] : TYPE_BYTE_UNREAD;
    return key_type_hint{byte, PRINTERS_BY_TYPE_BYTE.by_type_byte[byte]};
}

// Reads the key header at the key's record and leaves the reader at its first
// value. The record lies at the section offset plus the key offset, modulo
// 2^32: a large key offset reaches back before the section body. A header
// with two bytes to spare after its name (room for an element count) needs
// no test per field; any other takes every test, in file order, so that a cut
// header faults where reading it field by field would. Picks the key's
// printer, from the type byte read before (`hint`) unless every test is
// taken.
bool read_key_header(reg_reader* in, const key_record_bounds& bounds, uint32_t record,
                     key_type_hint hint, key_descriptor* key, value_printer* printer)
{
    if (record >= bounds.quick_record_end) {
        return read_cut_key_header_and_printer(in, record, key, printer);
    }
    const unsigned char* bytes = bounds.data + record;
    uint16_t name_length = reg_load_u16(bytes + 1);
    size_t next = size_t{record} + 3 + name_length;
    if (next + 2 > bounds.size) {
        return read_cut_key_header_and_printer(in, record, key, printer);
    }
    // A record before quick_record_end lies in the file: its byte was read.
    auto type = static_cast<uint8_t>(hint.type_byte);
    key->name_length = name_length;
    key->name = bytes + 3;
    key->count = 1;
    if ((type & ARRAY_FLAG) != 0) {
        key->count = reg_load_u16(bounds.data + next);
        next += 2;
    }
    in->pos = next;
    key->type = static_cast<uint8_t>(type & ~ARRAY_FLAG);
    *printer = hint.printer;
    if (*printer == nullptr) {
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
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(bounds.data) + record));
}

bool print_key(walk* w, const key_record_bounds& bounds, uint32_t record,
               const unsigned char* entry, key_type_hint hint)
{
    key_descriptor key;
    key.tag = reg_load_u16(entry);
    key.offset = reg_load_u32(entry + 2);
    value_printer printer;
    if (!read_key_header(&w->in, bounds, record, hint, &key, &printer)) {
        return false;
    }
    return printer(&w->in, &key, w->out) == 0;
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
    if (offset > MAX_SEEK_POSITION || size < 4 || offset > size - 4) {
        return read_cut_section_header(in, section, name);
    }
    const unsigned char* body = in->data + offset;
    uint16_t name_length = reg_load_u16(body + 2);
    size_t end = size_t{offset} + 4 + name_length;
    if (end > size) {
        return read_cut_section_header(in, section, name);
    }
    section->key_count = reg_load_u16(body);
    section->name_length = name_length;
    *name = body + 4;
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
    key_type_hint hint = type_hint_at(bounds, record);
    const unsigned char* entry = entries;
    for (size_t left = key_count; left != 0; --left) {
        if (left > KEY_PREFETCH_DISTANCE) {
            prefetch_key_record(bounds,
                                key_record_at(section_offset, entry + KEY_PREFETCH_DISTANCE *
                                                                          DIRECTORY_ENTRY_SIZE));
        }
        uint32_t next_record = 0;
        key_type_hint next_hint{TYPE_BYTE_UNREAD, nullptr};
        if (left > 1) {
            next_record = key_record_at(section_offset, entry + DIRECTORY_ENTRY_SIZE);
            next_hint = type_hint_at(bounds, next_record);
        }
        if (!print_key(w, bounds, record, entry, hint)) {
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
    walk w{reg_reader_over(data, size), tables, out, messages};
    if (!signature_matches(&w.in)) {
        report_wrong_signature(messages);
        return 1;
    }
    return finish(&w, walk_file(&w));
}
