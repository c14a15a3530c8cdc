// Every text that dovrin writes to standard error, in one place.
//
// Each report_* function formats one complete message, ending in a newline,
// and hands it to the sink in one call. Messages never quote bytes from the
// file: names there are raw bytes of no known character set.
#pragma once

#include "reg/reader.h"

#include <cstddef>
#include <cstdint>

using message_write_fn = void (*)(void* context, const char* text, size_t length);

struct message_sink {
    message_write_fn write;
    void* context;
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
void report_write_failed(message_sink sink, int error);
void report_file_changed(message_sink sink, size_t offset);
void report_out_of_memory(message_sink sink);

// ---- dovrin-pack: the way back from INI text to a REG file.

struct pack_failure;
struct pack_change;
struct pack_change_counts;

inline constexpr const char* DEFAULT_PACK_PROGRAM_NAME = "dovrin-pack";

// The banner: on standard error for a usage error, on standard output for
// -h/--help.
void report_pack_usage(message_sink sink, const char* program_name);
void report_pack_version(message_sink sink, const char* version);
// One "failed: " line for a failed pack_reg; `template_path` names the
// template in the messages about it.
void report_pack_failure(message_sink sink, const pack_failure& failure, const char* template_path);
// "line N: [SECTION] KEY: OLD -> NEW" (or "template line N: ..." for a
// removal; "[SECTION]" alone for a section added or removed), OLD or NEW
// "(none)" when absent. Bytes below 0x20, 0x7F, '\\' and bytes that are
// not UTF-8 are C-escaped: names and values here come from the user's files.
void report_pack_change(message_sink sink, const pack_change& change);
// "changed: V value(s), +E/-E element(s), +K/-K key(s), +S/-S section(s)",
// or "changed: nothing".
void report_pack_summary(message_sink sink, const pack_change_counts& counts);
void report_pack_open_failed(message_sink sink, const char* path);
void report_output_is_terminal(message_sink sink);
void report_output_failed(message_sink sink, const char* path, int error);
void report_standard_output_failed(message_sink sink, int error);
// For a template or INI text that shrank while it was mapped: written by the
// platform's fault guard, so prepared before the pack starts.
void report_pack_input_shrank(message_sink sink, const char* path);

// ---- dovrin-pack's arguments and output file.

struct output_check;

// Argument errors, each one line that points to --help.
void report_option_needs_file(message_sink sink, const char* option);
void report_option_repeated(message_sink sink, const char* option);
void report_unknown_option(message_sink sink, const char* option);
void report_wrong_file_arguments(message_sink sink);
// --help or --version whose text could not be written.
void report_help_output_failed(message_sink sink, int error);
// OUT refused or failed, named as the user gave it, with the cause.
void report_output_refused(message_sink sink, const char* path, const output_check& check);
// A note that OUT's other hard links keep the old bytes.
void report_other_names_kept(message_sink sink, const char* path, unsigned long long other_names);
void report_pack_out_of_memory(message_sink sink);
