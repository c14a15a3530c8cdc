// The pack driver: INI text and, optionally, the REG file it came from (the
// template) in, the bytes of a REG file out. The way back of convert_reg.
//
// pack_reg runs in memory on bytes: no I/O, no messages. It returns 0 with
// the file in `out` (head, then body: see reg/writer.h), or 1 with `failure`
// filled and `out` to be dropped. This is the interface that dovrin-pack's
// entry point and the fuzz targets call; it stays as it is.
//
// How the text is merged with the template: pack/pack_merge.h states the
// rules, each with the function that carries it out. Before the merge:
//
// - A text starting with FF FE or FE FF is refused (UTF16_TEXT); a UTF-8
//   BOM at the start is skipped.
// - A text in which every line but perhaps the last ends in CR LF, and at
//   least one does, is CR LF text (ini_reader.h); in CR LF text each
//   newline inside a template's name or string stands for CR LF, as the
//   converter's text mode writes it.
// - The template is read whole first (pack/pack_template.h): a damaged one
//   fails before any text is read, with the converter's fault.
//
// The file written has the one canonical layout of reg/writer.h; template
// directory entries that share one body are written as two bodies. Counts
// over 65,535, names or strings over 65,535 bytes and any section body or
// key record at 0x80000000 or beyond are errors naming the INI line, never a
// wrapped field. No record is begun past that position, so however shared
// template bodies would multiply a short text, the output stops near 2 GiB.
//
// Nothing in the pack core throws: storage that cannot be had is
// OUT_OF_MEMORY.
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
    UTF16_TEXT,           // the text starts with FF FE or FE FF
    MIXED_LINE_ENDS,      // a line of LF text, read as an ordinary line, ends in CR
    SPACES_AROUND_EQUALS, // "Width = 1": without the spaces the name is a key of the section
    NO_SHARED_SECTION,    // a template with sections, a text sharing none of them
    SPACES_IN_SECTION,    // "[ Main ]": without the spaces the name is a template section
};

struct pack_failure {
    pack_error error;
    size_t line;              // 1-based INI line; 0 for template failures
    reg_fault template_fault; // TEMPLATE_DAMAGED only
    size_t template_size;
};

// Told now and then how far the text has been read in the pass over it
// that the pack is making: the bytes before `position` are seldom read
// again in that pass (only to count lines for a message, or a new key's
// name), so a caller holding the text in a file mapping may let the kernel
// take those pages back; they must stay readable. The pack reads its
// inputs in a few passes, each from start to end (the line ends, the
// alignment, the blocks, the file written): within a pass the positions go
// forward, and the next pass starts again from the start, reading again
// only what it needs.
//
// Likewise for the template, when its sections lie in their directory
// order (in any other order it is not told).
struct pack_progress {
    void (*text_read_up_to)(void* context, size_t position) = nullptr;
    void* context = nullptr;
    void (*template_read_up_to)(void* context, size_t position) = nullptr;
    void* template_context = nullptr;
};

// What a successful pack changed (pack/pack_merge.h says how each counts).
struct pack_change_counts {
    uint64_t values_changed, elements_added, elements_removed, keys_added, keys_removed,
        sections_added, sections_removed;
};

// One change, in the order of the text. Names are the visible bytes (before
// a first zero byte). The pointers are valid during the call only.
struct pack_change {
    size_t line;          // line in the edited text (1-based); 0 for a removal
    size_t template_line; // line in the converter's text of the template; 0 for an addition
    const unsigned char* section;
    size_t section_size;
    const unsigned char* key; // key == nullptr: a section added or removed
    size_t key_size;
    const unsigned char* old_text; // old_text == nullptr: "(none)"
    size_t old_size;
    const unsigned char* new_text; // new_text == nullptr: "(none)"
    size_t new_size;
};

struct pack_observer {
    void (*on_change)(void* context, const pack_change& change) = nullptr;
    void* context = nullptr;
};

struct packed_reg {
    reg_bytes head;            // header and section directory
    reg_bytes body;            // the section bodies and key records
    pack_progress progress;    // set by the caller before the call, if at all
    pack_observer observer;    // likewise
    pack_change_counts counts; // filled on success
    // Set by a caller that keeps the template's bytes until it has written
    // the file: when the file would be the template byte for byte (an
    // unchanged text over a template in the canonical layout), pack_reg
    // then builds nothing, leaves `head` and `body` empty and sets
    // `is_template`, and the file to write is the template itself.
    bool may_be_template = false;
    bool is_template = false; // filled on success
};

// `template_bytes` is ignored unless `has_template`. Returns 0 or 1. The
// allocator set in out->body before the call (the heap's by default) is the
// one the body's storage comes from; `out->progress`, if set, is called
// while the text is read. With out->body.shortest_hole set, copies of the
// template's bytes may be left as holes in the body (reg/writer.h), which
// point into `template_bytes`: the caller keeps it until the file is
// written, or calls reg_fill_holes first.
int pack_reg(const unsigned char* template_bytes, size_t template_size, bool has_template,
             const char* ini, size_t ini_size, packed_reg* out, pack_failure* failure);

// The whole file as one buffer, for tests and fuzz targets; `template_bytes`
// is the template passed to pack_reg, for a file that is the template.
std::vector<unsigned char> packed_reg_bytes(const packed_reg& packed,
                                            const unsigned char* template_bytes = nullptr,
                                            size_t template_size = 0);
