// The REG container layout: a little-endian header, a section directory,
// section bodies with their key directories, and key records with values.
//
//   header          signature:u32  section_count:u16  directory[section_count]
//   directory entry tag:u16  offset:u32            (offset from file start)
//   section body    key_count:u16  name_length:u16  name[name_length]
//                   key_directory[key_count]
//   key entry       tag:u16  offset:u32            (offset from section body)
//   key record      type:u8  name_length:u16  name[name_length]
//                   [element_count:u16 when ARRAY_FLAG is set]  values
//
// Fields are packed with no alignment or padding; nothing marks the end of a
// structure, every size follows from a count or a length.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t REG_SIGNATURE = 0x45AB3EFBu;

// Bit 7 of a key's type byte; bits 0 to 6 hold the type code.
inline constexpr uint8_t ARRAY_FLAG = 0x80;

inline constexpr uint8_t TYPE_INT32 = 0;   // int32 elements, 4 bytes each
inline constexpr uint8_t TYPE_FLOAT32 = 1; // IEEE-754 single, 4 bytes each
inline constexpr uint8_t TYPE_STRING = 2;  // u16 length, then that many bytes
inline constexpr size_t TYPE_CODE_COUNT = 3;

inline constexpr size_t NUMERIC_ELEMENT_SIZE = 4;

// The fixed parts of each structure, in bytes.
inline constexpr size_t HEADER_SIZE = 6;          // signature, section count
inline constexpr size_t DIRECTORY_ENTRY_SIZE = 6; // tag, offset
inline constexpr size_t SECTION_HEAD_SIZE = 4;    // key count, name length
inline constexpr size_t KEY_HEAD_SIZE = 3;        // type byte, name length
inline constexpr size_t ELEMENT_COUNT_SIZE = 2;   // after an array's name
inline constexpr size_t STRING_LENGTH_SIZE = 2;   // before each string's bytes

// Sections in a file, keys in a section, elements of a key: 16-bit counts.
inline constexpr size_t REG_MAX_COUNT = 0xFFFF;

inline constexpr uint8_t reg_type_code(uint8_t type_byte)
{
    return static_cast<uint8_t>(type_byte & ~ARRAY_FLAG);
}

inline constexpr bool reg_is_array(uint8_t type_byte)
{
    return (type_byte & ARRAY_FLAG) != 0;
}

// Positions are seeked with a signed 32-bit offset in the format's original
// reader, so no section body or key record may start at 0x80000000 or above.
inline constexpr uint32_t MAX_SEEK_POSITION = 0x7FFFFFFFu;

// Longest name or string: the 16-bit length field bounds it.
inline constexpr size_t MAX_BYTE_STRING = 0xFFFF;
