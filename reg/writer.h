// Writing REG files in the one canonical layout:
//
//   header, section directory, then each section body in directory order,
//   each followed at once by its key records in key order; no gaps.
//
// A section body, its key directory and its key records only ever hold
// offsets from the start of that body, so the bodies are written one after
// another into `body` as they come, with no knowledge of how many sections
// there will be; reg_finish_head then writes the header and the section
// directory, whose offsets are the only absolute ones, into `head`. The file
// is `head` followed by `body`.
//
// A section's key directory lies before its key records, and its size is
// known only when the section ends: reg_begin_section reserves room for the
// number of keys the caller expects, and reg_finish_section moves the records
// when the guess was wrong (never on a section that keeps its key count).
// A key record's element count is patched when the key ends; a single value
// that gets a second element becomes an array in place (reg_grow_to_array).
//
// The writer checks nothing against the format's limits: its caller counts
// sections, keys, elements and bytes and stops before a field would wrap.
// It allocates only what is written (growing by half), never prints, never
// exits and never throws. Storage that cannot be had marks the buffer
// `failed`: from then on every write to it is dropped (its size stays, so a
// patch of bytes already written stays in bounds) and the caller, which
// checks `failed` where it likes, gives up with "not enough memory".
#pragma once

#include "reg/format.h"

#include "reg/growable.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <memory>

// Where a buffer's storage comes from. The default takes it from the C++
// heap; a program may hand in its own (large anonymous mappings in huge
// pages, say), which must return storage of at least `size` bytes or
// nullptr, and take back exactly what it returned, with that size.
struct reg_allocator {
    unsigned char* (*allocate)(size_t size);
    void (*release)(unsigned char* storage, size_t size);
};

extern const reg_allocator REG_HEAP_ALLOCATOR;

struct reg_storage_release {
    const reg_allocator* allocator = &REG_HEAP_ALLOCATOR;
    size_t size = 0;
    void operator()(unsigned char* storage) const { allocator->release(storage, size); }
};

// Bytes of the buffer that are not stored in it: they are `length` bytes
// at `source`, which its owner keeps until the buffer is written out.
struct reg_hole {
    size_t at; // where they lie in the buffer
    const unsigned char* source;
    size_t length;
};

// A growable byte buffer whose unused room is left uninitialised: filling a
// few hundred megabytes with zeros first would cost as much as the copy.
//
// Where its owner allows it (`shortest_hole` not 0), a copy of at least that
// many bytes that the owner keeps (reg_append_kept) is noted as a hole instead of made: the
// room stays untouched, so no page of it is ever faulted in, and the buffer
// is written out as its stored bytes between the holes and each hole's
// source (reg_fill_holes makes it one block). Holes lie in order, and the
// bytes the writer patches (counts, directories) are always stored.
struct reg_bytes {
    std::unique_ptr<unsigned char[], reg_storage_release> storage;
    size_t size = 0;
    size_t capacity = 0;
    const reg_allocator* allocator = &REG_HEAP_ALLOCATOR;
    bool failed = false;      // storage could not be had: nothing more is written
    size_t shortest_hole = 0; // 0: every copy is made
    growable<reg_hole> holes;
    size_t kept_end = 0; // where the last kept copy made ends, and its source
    const unsigned char* kept_source_end = nullptr;
};

// The shortest hole worth leaving in a large file: below it, a piece more to
// write costs more than the pages saved.
inline constexpr size_t REG_SHORTEST_HOLE = size_t{32} << 10;

// Room for `length` more bytes at the returned pointer; `size` is unchanged.
// nullptr, with `failed` set, when the room cannot be had or the buffer had
// failed before.
unsigned char* reg_room(reg_bytes* bytes, size_t length);

inline unsigned char* reg_data(reg_bytes* bytes)
{
    return bytes->storage.get();
}

inline void reg_store_u16(unsigned char* at, uint16_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

inline void reg_store_u32(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline void reg_append(reg_bytes* bytes, const void* data, size_t length)
{
    unsigned char* at = reg_room(bytes, length);
    if (at == nullptr) {
        return;
    }
    if (length != 0) {
        std::memcpy(at, data, length);
    }
    bytes->size += length;
}

// Appends `length` bytes that the caller keeps until the buffer is written
// out: where the buffer takes holes, the end of the last hole where they
// follow its bytes in their source, else a hole of their own where they are
// at least `shortest_hole` long, or `may_chain` (the next copies may well
// follow them in their source) and the copy just before them was made of
// the bytes right before theirs, else a copy. A hole that ends up shorter
// than `shortest_hole` is stored once the next one starts, or on
// reg_settle_holes.
void reg_append_kept(reg_bytes* bytes, const unsigned char* data, size_t length,
                     bool may_chain = false);

// Stores the last hole if it is short: holes then all have the length asked.
void reg_settle_holes(reg_bytes* bytes);

// Copies `length` bytes of the buffer from `at` on, stored or in holes, to
// `to`.
void reg_read(const reg_bytes& bytes, size_t at, size_t length, unsigned char* to);

// Copies every hole's bytes into the buffer, which then holds them all.
void reg_fill_holes(reg_bytes* bytes);

inline void reg_append_u16(reg_bytes* bytes, uint16_t value)
{
    unsigned char* at = reg_room(bytes, 2);
    if (at != nullptr) {
        reg_store_u16(at, value);
        bytes->size += 2;
    }
}

inline void reg_append_u32(reg_bytes* bytes, uint32_t value)
{
    unsigned char* at = reg_room(bytes, 4);
    if (at != nullptr) {
        reg_store_u32(at, value);
        bytes->size += 4;
    }
}

// Bytes of a key directory (or section directory) of `entries` entries.
inline size_t reg_directory_size(size_t entries)
{
    return DIRECTORY_ENTRY_SIZE * entries;
}

// One entry of a directory: the tag and the body's (or record's) offset,
// here from the start of `body` for sections and from the section body for
// keys.
struct reg_entry {
    uint16_t tag;
    size_t offset;
};

using reg_entries = growable<reg_entry>;

struct reg_section_writer {
    size_t body;       // where the section body starts in `body`
    size_t directory;  // where its key directory starts
    size_t reserved;   // key directory entries reserved
    reg_entries* keys; // the section's keys so far, owned by the caller
};

// Writes the key count (patched later), the name and room for
// `expected_keys` key directory entries. Clears `keys`.
reg_section_writer reg_begin_section(reg_bytes* body, const unsigned char* name,
                                     uint16_t name_length, size_t expected_keys, reg_entries* keys);

// Writes the key count and the key directory, moving the records if the
// reservation was not exactly the key count. At most 65,535 keys.
void reg_finish_section(reg_bytes* body, const reg_section_writer& section);

struct reg_key_writer {
    size_t record;   // where the type byte lies in `body`
    size_t count_at; // where the element count lies; 0 for a single value
    uint8_t type_byte;
};

// Writes a key record's header, records its entry in the section's table
// and leaves `body` at the first value. An array gets its element count in
// reg_finish_key. A key entry that cannot be stored fails `body`.
reg_key_writer reg_begin_key(reg_bytes* body, reg_section_writer* section, uint16_t tag,
                             uint8_t type_byte, const unsigned char* name, uint16_t name_length);

// Turns a single value whose element is already written into an array: sets
// ARRAY_FLAG and opens the element count's two bytes before the element.
void reg_grow_to_array(reg_bytes* body, reg_key_writer* key);

// Patches the element count of an array (at most 65,535).
void reg_finish_key(reg_bytes* body, const reg_key_writer& key, size_t count);

// A string element: its 16-bit length, then its bytes.
inline void reg_append_string(reg_bytes* body, const unsigned char* bytes, uint16_t length)
{
    unsigned char* at = reg_room(body, STRING_LENGTH_SIZE + length);
    if (at == nullptr) {
        return;
    }
    reg_store_u16(at, length);
    if (length != 0) {
        std::memcpy(at + 2, bytes, length);
    }
    body->size += STRING_LENGTH_SIZE + length;
}

// The size of the header and section directory for `section_count` sections.
inline size_t reg_head_size(size_t section_count)
{
    return HEADER_SIZE + reg_directory_size(section_count);
}

// Writes the signature, the section count and the section directory, each
// offset being the head's size plus the body's offset in `body`. The caller
// has checked that every offset lies below 0x80000000.
void reg_finish_head(reg_bytes* head, const reg_entries& sections);
