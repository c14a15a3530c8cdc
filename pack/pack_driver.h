// The pack driver: INI text and, optionally, the REG file it came from (the
// template) in, the bytes of a REG file out. The way back of convert_reg.
//
// pack_reg runs in memory on bytes: no I/O, no messages. It returns 0 with
// the file in `out` (head, then body: see reg/writer.h), or 1 with `failure`
// filled and `out` to be dropped. This is the interface that dovrin-pack's
// entry point and the fuzz targets call; it stays as it is.
//
// How the text is read and merged:
//
// - The template's own text comes first. Where the text at the current point
//   is exactly what the converter writes for the template's next section
//   line or next element, it is that section or element, unchanged, and
//   keeps the template's bytes (names and strings past a zero byte, float
//   bits that six decimals hide, NaN payloads), even when a name or string
//   holds a newline, '=' or ']'. The template's next element is the next one
//   of the key being read, else the first element of the next template key
//   that shows lines (or, failing it, the first template key with lines not
//   yet matched); the next section is the one after the last matched (or,
//   failing it, the first not yet matched).
// - Only other text is split into lines (ini/ini_reader.h). A value line's
//   name is the longest of these that, with '=', begins the line: the name
//   of the key being read, that of the template's next key, any template
//   key name of the section holding '=' or a newline; failing those, the
//   line is split at its first '='. So a key whose name holds a newline
//   takes edited values only while it is the key being read or the next.
// - Sections and keys match the template's by visible name (the bytes
//   before a first zero byte, which is all the text shows), in order of
//   appearance: the k-th [Main] is the k-th section named Main. Within a
//   section, consecutive lines with one name are one key's elements; a
//   group of lines goes to the first template key of that name not yet
//   matched that shows lines, or else to an empty array of that name.
//   A template run of adjacent single-value keys with one name keeps its
//   shape while it has as many lines as keys; with another number of lines
//   they are all the first key's elements (an array), the others removed.
//   A matched section or key keeps the template's name bytes, those after
//   a zero byte included, its tag and its type byte.
// - A value whose text is exactly the converter's text of the template's
//   element at that index keeps the template's bytes. Other text is parsed
//   for the key's type: int32 exactly as the converter writes one (so "07",
//   "+7" and "2147483648" are errors, and an int32 always comes back as the
//   same text), float32 from any decimal std::from_chars takes, correctly
//   rounded, string as its bytes.
// - More lines than elements grow a key: a single value with two lines
//   becomes an array, type byte and tag kept. Fewer shrink it. An array with
//   no line left stays, as an empty array: one the text passes over stays in
//   its place, one whose lines were all deleted goes to the end of its
//   section. A single-value key with no line left, and a template section
//   absent from the text, are removed.
// - A key or section the template lacks is new, with tag 0. A new key is
//   int32 when every one of its lines is exactly the converter's text of an
//   int32, float32 when every one is exactly its text of a float32 ("1.500000",
//   "inf", "nan"), otherwise string (one key has one type, so "7" and
//   "1.500000" together make a string key). Several lines make an array.
//   Without a template every section and key is new.
// - A zero byte in text that is parsed is an error, with a template or
//   without: the converter could never write it back.
// - In CR LF text each newline inside a template's name or string stands for
//   CR LF, as the converter's text mode writes it. A last line without its
//   line end matches the template's only in a text that lacks its final
//   line end.
//
// The file written has the one canonical layout of reg/writer.h; template
// directory entries that share one body are written as two bodies. Counts
// over 65,535, names or strings over 65,535 bytes and any section body or
// key record at 0x80000000 or beyond are errors naming the INI line, never a
// wrapped field. No record is begun past that position, so however shared
// template bodies would multiply a short text, the output stops near 2 GiB
// (plus the values of the key being read).
//
// The template is read whole first (pack/pack_template.h): a damaged one
// fails before any text is read, with the converter's fault.
#pragma once

#include "reg/reader.h"
#include "reg/writer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum class pack_error : uint8_t {
    NONE,
    TEMPLATE_SIGNATURE,   // the template does not start with the REG signature
    TEMPLATE_DAMAGED,     // a read of the template failed: template_fault says where
    VALUE_BEFORE_SECTION, // a value line before the first section line
    NO_EQUALS,            // a line that is neither a section line nor holds '='
    SECTION_UNCLOSED,     // a line starting with '[' that holds no ']' and no '='
    SECTION_TRAILING,     // a line starting with '[' with text after its last ']'
    ZERO_BYTE,            // a zero byte in a name or value that is parsed
    NOT_INT32,            // not the decimal text of an int32, for an int32 key
    INT32_OUT_OF_RANGE,   // a decimal integer outside the int32 range
    NOT_FLOAT32,          // not a decimal number, for a float32 key
    FLOAT32_OUT_OF_RANGE, // a number too large for a float32
    NAME_TOO_LONG,        // a section or key name over 65,535 bytes
    STRING_TOO_LONG,      // a string value over 65,535 bytes
    TOO_MANY_SECTIONS,    // a 65,536th section
    TOO_MANY_KEYS,        // a 65,536th key in one section
    TOO_MANY_ELEMENTS,    // a 65,536th element of one key
    BEYOND_SEEKABLE,      // a section body or key record at 0x80000000 or beyond
    OUT_OF_MEMORY,        // storage for the file being written could not be had
};

struct pack_failure {
    pack_error error;
    size_t line;              // 1-based INI line; 0 for template failures
    reg_fault template_fault; // TEMPLATE_DAMAGED only
    size_t template_size;
};

// Told now and then how far the text has been read: the bytes before
// `position` are seldom read again (only to count lines for a message, or
// a new key's name), so a caller holding the text in a file mapping may
// let the kernel take those pages back; they must stay readable.
struct pack_progress {
    void (*text_read_up_to)(void* context, size_t position) = nullptr;
    void* context = nullptr;
};

struct packed_reg {
    reg_bytes head;         // header and section directory
    reg_bytes body;         // the section bodies and key records
    pack_progress progress; // set by the caller before the call, if at all
};

// `template_bytes` is ignored unless `has_template`. Returns 0 or 1. The
// allocator set in out->body before the call (the heap's by default) is the
// one the body's storage comes from; `out->progress`, if set, is called
// while the text is read.
int pack_reg(const unsigned char* template_bytes, size_t template_size, bool has_template,
             const char* ini, size_t ini_size, packed_reg* out, pack_failure* failure);

// The whole file as one buffer, for tests and fuzz targets.
std::vector<unsigned char> packed_reg_bytes(const packed_reg& packed);
