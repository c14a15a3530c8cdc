// Every text that dovrin and dovrin-pack write to standard error, in one
// place, and through it every message of the library (include/dovrin.h).
//
// Each report_* function formats one complete message, ending in a newline,
// and hands it to the sink in one call. Messages never quote bytes from the
// file: names there are raw bytes of no known character set.
//
// The texts are in two files: lib/messages.cpp holds those the library
// reports too, which name no path, and lib/program_messages.cpp those only
// the programs report (usage, version, every message naming a path, the
// fault guard's). The library is built without the second file and without
// the system's error words.
#pragma once

#include "platform/system_error.h"
#include "reg/reader.h"

#include <cstddef>
#include <cstdint>
#include <string>

using message_write_fn = void (*)(void* context, const char* text, size_t length);

// The words for an error code, as they follow a colon in a message; empty
// when there are none ("error code N" is then written).
using error_words_fn = std::string (*)(int error);

struct message_sink {
    message_write_fn write;
    void* context;
    // The programs take the system's words; the library gives its own table
    // (lib/error_text.h), which depends on no locale and no shared buffer.
    error_words_fn error_words = system_error_text;
};

// The program name used when the argument vector is empty.
inline constexpr const char* DEFAULT_PROGRAM_NAME = "dovrin";

void report_usage(message_sink sink, const char* program_name);
void report_open_failed(message_sink sink, const char* path);
void report_not_mappable(message_sink sink, const char* path, int error);
void report_read_failed(message_sink sink, const char* path, int error);
void report_wrong_signature(message_sink sink);
void report_section_count(message_sink sink, uint16_t section_count);
void report_success(message_sink sink);
void report_fault(message_sink sink, const reg_fault& fault, size_t file_size);
// "cannot write the INI text: " and the sink's words for `error`.
void report_write_failed(message_sink sink, int error);
void report_file_changed(message_sink sink, size_t offset);
void report_out_of_memory(message_sink sink);

// ---- dovrin-pack: the way back from INI text to a REG file.

struct pack_failure;

inline constexpr const char* DEFAULT_PACK_PROGRAM_NAME = "dovrin-pack";

// The banner: on standard error for a usage error, on standard output for
// -h/--help.
void report_pack_usage(message_sink sink, const char* program_name);
void report_pack_version(message_sink sink, const char* version);
// One "failed: " line for a failed pack_reg; `template_path` names the
// template in the messages about it.
void report_pack_failure(message_sink sink, const pack_failure& failure, const char* template_path);
void report_pack_open_failed(message_sink sink, const char* path);
void report_output_is_terminal(message_sink sink);
void report_output_failed(message_sink sink, const char* path, int error);
void report_standard_output_failed(message_sink sink, int error);
// For a template or INI text that shrank while it was mapped: written by the
// platform's fault guard, so prepared before the pack starts.
void report_pack_input_shrank(message_sink sink, const char* path);
