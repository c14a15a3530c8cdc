#include "reg/writer.h"

#include <algorithm>
#include <cstdlib>

namespace {

// malloc, not new: a failed allocation must come back as nullptr in a build
// without exceptions too.
unsigned char* heap_allocate(size_t size)
{
    return static_cast<unsigned char*>(std::malloc(size));
}

void heap_release(unsigned char* storage, size_t)
{
    std::free(storage);
}

} // namespace

const reg_allocator REG_HEAP_ALLOCATOR = {heap_allocate, heap_release};

unsigned char* reg_room(reg_bytes* bytes, size_t length)
{
    if (bytes->failed) {
        return nullptr;
    }
    if (bytes->capacity - bytes->size < length) {
        if (length > ~size_t{0} / 2 - bytes->size) {
            bytes->failed = true;
            return nullptr;
        }
        size_t wanted = std::max(bytes->size + length, bytes->capacity + bytes->capacity / 2);
        wanted = std::max<size_t>(wanted, 256);
        unsigned char* storage = bytes->allocator->allocate(wanted);
        if (storage == nullptr) {
            bytes->failed = true;
            return nullptr;
        }
        std::unique_ptr<unsigned char[], reg_storage_release> grown(
            storage, reg_storage_release{bytes->allocator, wanted});
        if (bytes->size != 0) {
            std::memcpy(grown.get(), bytes->storage.get(), bytes->size);
        }
        bytes->storage = std::move(grown);
        bytes->capacity = wanted;
    }
    return bytes->storage.get() + bytes->size;
}

reg_section_writer reg_begin_section(reg_bytes* body, const unsigned char* name,
                                     uint16_t name_length, size_t expected_keys, reg_entries* keys)
{
    reg_section_writer section{body->size, 0, expected_keys, keys};
    keys->clear();
    reg_append_u16(body, 0);
    reg_append_u16(body, name_length);
    reg_append(body, name, name_length);
    section.directory = body->size;
    if (reg_room(body, reg_directory_size(expected_keys)) != nullptr) {
        body->size += reg_directory_size(expected_keys);
    }
    return section;
}

void reg_finish_section(reg_bytes* body, const reg_section_writer& section)
{
    if (body->failed) {
        return;
    }
    const reg_entries& keys = *section.keys;
    size_t wanted = reg_directory_size(keys.size());
    size_t reserved = reg_directory_size(section.reserved);
    size_t records = section.directory + reserved;
    size_t records_size = body->size - records;
    if (wanted != reserved) {
        if (wanted > reserved && reg_room(body, wanted - reserved) == nullptr) {
            return;
        }
        unsigned char* data = reg_data(body);
        std::memmove(data + section.directory + wanted, data + records, records_size);
        body->size = section.directory + wanted + records_size;
    }
    // Every record moved by the same distance: its offset from the body too.
    size_t shift_up = wanted > reserved ? wanted - reserved : 0;
    size_t shift_down = reserved > wanted ? reserved - wanted : 0;
    unsigned char* data = reg_data(body);
    reg_store_u16(data + section.body, static_cast<uint16_t>(keys.size()));
    unsigned char* entry = data + section.directory;
    for (const reg_entry& key : keys) {
        size_t offset = key.offset + shift_up - shift_down;
        reg_store_u16(entry, key.tag);
        reg_store_u32(entry + 2, static_cast<uint32_t>(offset));
        entry += 6;
    }
}

reg_key_writer reg_begin_key(reg_bytes* body, reg_section_writer* section, uint16_t tag,
                             uint8_t type_byte, const unsigned char* name, uint16_t name_length)
{
    reg_key_writer key{body->size, 0, type_byte};
    unsigned char* at = reg_room(body, size_t{5} + name_length);
    if (at == nullptr) {
        return key;
    }
    if (!section->keys->push_back(reg_entry{tag, body->size - section->body})) {
        body->failed = true;
        return key;
    }
    at[0] = type_byte;
    reg_store_u16(at + 1, name_length);
    if (name_length != 0) {
        std::memcpy(at + 3, name, name_length);
    }
    body->size += size_t{3} + name_length;
    if ((type_byte & ARRAY_FLAG) != 0) {
        key.count_at = body->size;
        body->size += 2;
    }
    return key;
}

void reg_grow_to_array(reg_bytes* body, reg_key_writer* key)
{
    if (reg_room(body, 2) == nullptr) {
        return;
    }
    unsigned char* data = reg_data(body);
    size_t name_end =
        key->record + 3 + (size_t{data[key->record + 1]} | size_t{data[key->record + 2]} << 8);
    std::memmove(data + name_end + 2, data + name_end, body->size - name_end);
    body->size += 2;
    key->type_byte = static_cast<uint8_t>(key->type_byte | ARRAY_FLAG);
    data[key->record] = key->type_byte;
    key->count_at = name_end;
}

void reg_finish_key(reg_bytes* body, const reg_key_writer& key, size_t count)
{
    if (key.count_at != 0 && !body->failed) {
        reg_store_u16(reg_data(body) + key.count_at, static_cast<uint16_t>(count));
    }
}

void reg_finish_head(reg_bytes* head, const reg_entries& sections)
{
    size_t head_size = reg_head_size(sections.size());
    head->size = 0;
    reg_append_u32(head, REG_SIGNATURE);
    reg_append_u16(head, static_cast<uint16_t>(sections.size()));
    for (const reg_entry& section : sections) {
        reg_append_u16(head, section.tag);
        reg_append_u32(head, static_cast<uint32_t>(head_size + section.offset));
    }
}
