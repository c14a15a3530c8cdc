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

// Positions are seeked with a signed 32-bit offset in the format's original
// reader, so no section body or key record may start at 0x80000000 or above.
inline constexpr uint32_t MAX_SEEK_POSITION = 0x7FFFFFFFu;

// Longest name or string: the 16-bit length field bounds it.
inline constexpr size_t MAX_BYTE_STRING = 0xFFFF;
