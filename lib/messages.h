// Every text that the library reports (include/dovrin.h), which dovrin and
// dovrin-pack write to standard error too, in one place: the converter's in
// lib/messages.cpp, dovrin-pack's core's in lib/pack_messages.cpp.
//
// Each report_* function formats one complete message, ending in a newline,
// and hands it to the sink in one call. Messages never quote bytes from the
// file: names there are raw bytes of no known character set.
//
// None of these names a path or asks the system for words: an error code's
// words come from the sink. The texts only the programs report (usage,
// version, every message naming a path, the fault guard's) are
// programs/program_messages.h's; the library is built without them and
// without the system's error words.
#pragma once

#include "platform/system_error.h"
#include "reg/reader.h"

#include <cstddef>
#include <cstdint>

using message_write_fn = void (*)(void* context, const char* text, size_t length);

// Writes the words for an error code, as they follow a colon in a message,
// into `words`: at most `room` - 1 bytes and a zero. Returns their length, 0
// when there are none ("error code N" is then written).
using error_words_fn = size_t (*)(int error, char* words, size_t room);

struct message_sink {
    message_write_fn write;
    void* context;
    // The programs take the system's words; the library gives its own table
    // (lib/error_text.h), which depends on no locale and no shared buffer.
    error_words_fn error_words = system_error_words;
};

void report_wrong_signature(message_sink sink);
void report_section_count(message_sink sink, uint16_t section_count);
void report_success(message_sink sink);
void report_fault(message_sink sink, const reg_fault& fault, size_t file_size);
// "cannot write the INI text: " and the sink's words for `error`.
void report_write_failed(message_sink sink, int error);
void report_out_of_memory(message_sink sink);

// ---- dovrin-pack: the way back from INI text to a REG file.

struct pack_failure;
struct pack_change;
struct pack_change_counts;

// One "failed: " line for a failed pack_reg; `template_path` names the
// template in the messages about it.
void report_pack_failure(message_sink sink, const pack_failure& failure, const char* template_path);
// "line N: [SECTION] KEY: OLD -> NEW" (or "template line N: ..." for a
// removal; "[SECTION]" alone for a section added or removed), OLD or NEW
// "(none)" when absent. Bytes below 0x20, 0x7F, '\\' and bytes that are
// not UTF-8 are C-escaped: names and values here come from the user's files.
// Returns false, having written nothing, when the storage for the text
// cannot be had.
bool report_pack_change(message_sink sink, const pack_change& change);
// "changed: V value(s), +E/-E element(s), +K/-K key(s), +S/-S section(s)",
// or "changed: nothing".
void report_pack_summary(message_sink sink, const pack_change_counts& counts);
void report_pack_out_of_memory(message_sink sink);
