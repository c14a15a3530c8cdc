// The texts that only dovrin and dovrin-pack report, which the library
// never links: the usage banners, the version, every message that names a
// path, the system's words for a failed open, map or read, and the fault
// guard's. They are formatted as lib/messages.h's are, one complete message
// per call to the sink; the texts the library reports too are there.
#pragma once

#include "lib/messages.h"

#include <cstddef>

// ---- dovrin

// The program name used when the argument vector is empty.
inline constexpr const char* DEFAULT_PROGRAM_NAME = "dovrin";

void report_usage(message_sink sink, const char* program_name);
void report_open_failed(message_sink sink, const char* path);
void report_not_mappable(message_sink sink, const char* path, int error);
void report_read_failed(message_sink sink, const char* path, int error);
void report_file_changed(message_sink sink, size_t offset);

// ---- dovrin-pack

inline constexpr const char* DEFAULT_PACK_PROGRAM_NAME = "dovrin-pack";

// The banner: on standard error for a usage error, on standard output for
// -h/--help.
void report_pack_usage(message_sink sink, const char* program_name);
void report_pack_version(message_sink sink, const char* version);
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
