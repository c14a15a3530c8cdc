// Bounds-checked field reading over the bytes of one REG file.
//
// A reg_reader is a cursor over an immutable byte range (the mapped file).
// Every read checks the bytes actually present before touching them and
// either delivers the whole field or records a reg_fault and returns false;
// the cursor never yields bytes that are not in the range. Seeks are
// absolute and free: they only move the cursor, so a position past the end
// of the file is accepted and the next read reports the short read, exactly
// as a stream would.
//
// The reader never prints and never exits: what went wrong is left in
// `fault` for the caller to turn into a message.
#pragma once

#include "reg/format.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// What was being read when a fault occurred; the driver names it in its
// message.
enum class reg_item : uint8_t {
    SECTION_COUNT,
    SECTION_DIRECTORY,
    SECTION_BODY,
    SECTION_KEY_COUNT,
    SECTION_NAME_LENGTH,
    SECTION_NAME,
    KEY_DIRECTORY,
    KEY_RECORD,
    KEY_TYPE,
    KEY_NAME_LENGTH,
    KEY_NAME,
    KEY_ELEMENT_COUNT,
    NUMERIC_VALUES,
    STRING_LENGTH,
    STRING_BYTES,
};

enum class reg_fault_kind : uint8_t {
    NONE,
    SHORT_READ,        // the file ends before the field does
    SEEK_OUT_OF_RANGE, // a position of 0x80000000 or more
    UNKNOWN_TYPE,      // a decoded type code of 3 or more
};

struct reg_fault {
    reg_fault_kind kind;
    reg_item item;
    uint64_t offset; // where the field or the record starts
    uint32_t value;  // the type code for UNKNOWN_TYPE, otherwise 0
};

struct reg_reader {
    const unsigned char* data;
    size_t size;
    uint64_t pos; // may lie beyond `size` after a seek
    reg_fault fault;
};

inline reg_reader reg_reader_over(const unsigned char* data, size_t size)
{
    return reg_reader{data, size, 0, reg_fault{reg_fault_kind::NONE, reg_item{}, 0, 0}};
}

inline bool reg_fail(reg_reader* in, reg_fault_kind kind, reg_item item, uint64_t offset,
                     uint32_t value = 0)
{
    in->fault = reg_fault{kind, item, offset, value};
    return false;
}

// Hands out the next `length` bytes, or records a short read. The bounds test
// is written so that it cannot wrap: pos may exceed size after a seek.
inline bool reg_take(reg_reader* in, size_t length, reg_item item, const unsigned char** bytes)
{
    if (in->pos > in->size || length > in->size - in->pos) {
        return reg_fail(in, reg_fault_kind::SHORT_READ, item, in->pos);
    }
    *bytes = in->data + in->pos;
    in->pos += length;
    return true;
}

// Like reg_take, for runs of bytes that are copied out later (names, strings,
// value arrays). The last byte is loaded at once: if the mapped file has
// shrunk, the fault strikes here, inside the read, and never halfway through
// an output line. A file only ever loses a suffix, so a readable last byte
// means the whole run is readable.
inline bool reg_take_run(reg_reader* in, size_t length, reg_item item, const unsigned char** bytes)
{
    if (!reg_take(in, length, item, bytes)) {
        return false;
    }
    if (length != 0) {
        (void)*static_cast<const volatile unsigned char*>(*bytes + length - 1);
    }
    return true;
}

// Hands out a whole directory of `count` entries with one bounds test. When
// the file cuts it, the fault is the one that reading the entries field by
// field meets first: at the tag of the first entry cut, or at its offset when
// the tag is whole. Like any run, a directory is one read: its last byte is
// loaded at once, so that its entries may be read ahead of their keys even
// in a file that shrinks.
inline bool reg_take_directory(reg_reader* in, size_t count, reg_item item,
                               const unsigned char** entries)
{
    if (reg_take_run(in, count * DIRECTORY_ENTRY_SIZE, item, entries)) {
        return true;
    }
    if (in->pos < in->size) {
        auto left = static_cast<size_t>(in->size - in->pos);
        size_t cut_at = left - left % DIRECTORY_ENTRY_SIZE;
        in->fault.offset += left - cut_at >= 2 ? cut_at + 2 : cut_at;
    }
    return false;
}

inline uint16_t reg_load_u16(const unsigned char* bytes)
{
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap16(value);
    }
    return value;
}

inline uint32_t reg_load_u32(const unsigned char* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap32(value);
    }
    return value;
}

inline bool reg_read_u8(reg_reader* in, reg_item item, uint8_t* value)
{
    const unsigned char* bytes;
    if (!reg_take(in, 1, item, &bytes)) {
        return false;
    }
    *value = bytes[0];
    return true;
}

inline bool reg_read_u16(reg_reader* in, reg_item item, uint16_t* value)
{
    const unsigned char* bytes;
    if (!reg_take(in, 2, item, &bytes)) {
        return false;
    }
    *value = reg_load_u16(bytes);
    return true;
}

inline bool reg_read_u32(reg_reader* in, reg_item item, uint32_t* value)
{
    const unsigned char* bytes;
    if (!reg_take(in, 4, item, &bytes)) {
        return false;
    }
    *value = reg_load_u32(bytes);
    return true;
}

// Moves the cursor to an absolute position from the start of the file.
inline bool reg_seek(reg_reader* in, uint32_t position, reg_item item)
{
    if (position > MAX_SEEK_POSITION) {
        return reg_fail(in, reg_fault_kind::SEEK_OUT_OF_RANGE, item, position);
    }
    in->pos = position;
    return true;
}
