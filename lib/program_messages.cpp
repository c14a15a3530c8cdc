// The messages that only the programs report: the usage banners, the
// version, every message that names a path, the system's words for a failed
// open, map or read, and the fault guard's. The library never links this
// file; its texts are in lib/messages.cpp.
#include "lib/message_format.h"

#include <cstring>

namespace {

// Each function pairs one of these texts with its arguments and leaves the writing to
// report_formatted or report_text. Program names and paths are inserted whole and unescaped, so a
// message can outgrow the stack buffer and be formatted on the heap. Texts that take arguments are
// printf formats, in which a literal percent sign would have to be doubled; the one without
// arguments goes out exactly as it stands.
constexpr const char* USAGE_FORMAT =
    "dovrin - REG to INI file converter\n"
    "Written by the dovrin developers; free to use, study and share.\n"
    "\n"
    "It's a small tool from reverse engineering REG file format for project Morvath.\n"
    "\n"
    "usage: %s file.reg\n"
    "       %s file.reg > file.ini\n";

constexpr const char* OPEN_FAILED_FORMAT = "could not open file '%s'\n";
constexpr const char* NOT_MAPPABLE_FORMAT = "failed: cannot map '%s' into memory: %s\n";
constexpr const char* READ_FAILED_FORMAT = "failed: cannot read '%s': %s\n";
// Names no path, so with a 64-bit offset of at most 20 digits it always fits the stack buffer and
// needs no allocation.
constexpr const char* FILE_CHANGED_FORMAT =
    "failed: the file shrank while it was being read (no data at offset %zu)\n";
// Used as the reason in report_not_mappable when the error is 0, a refusal that has no error code
// to put into words.
constexpr const char* NOT_REGULAR_REASON = "not a regular file";

// Holds three %s, one for each usage line. A line added here needs one more argument in
// report_pack_usage, because nothing in report_formatted checks the number.
constexpr const char* PACK_USAGE_FORMAT =
    "dovrin-pack - INI to REG file packer, the way back of dovrin\n"
    "Written by the dovrin developers; free to use, study and share.\n"
    "\n"
    "usage: %s TEMPLATE.reg FILE.ini -o OUT.reg\n"
    "       %s TEMPLATE.reg FILE.ini > OUT.reg\n"
    "       %s --new FILE.ini -o OUT.reg\n"
    "\n"
    "TEMPLATE.reg is the REG file FILE.ini was converted from: what the text\n"
    "does not show (types, tags, float bits, bytes after a zero byte) is taken\n"
    "from it. OUT.reg may be TEMPLATE.reg itself. With --new the types come\n"
    "from the text. -h, --help: this text; --version: the version.\n";
constexpr const char* PACK_VERSION_FORMAT = "dovrin-pack %s\n";
constexpr const char* OUTPUT_IS_TERMINAL_TEXT =
    "failed: standard output is a terminal; write the REG bytes with -o OUT.reg or redirect "
    "them\n";
constexpr const char* OUTPUT_FAILED_FORMAT = "failed: cannot write '%s': %s\n";
constexpr const char* STANDARD_OUTPUT_FAILED_FORMAT = "failed: cannot write the REG bytes: %s\n";
// dovrin's own open failure has no "failed: " before it; every failure of
// dovrin-pack has.
constexpr const char* PACK_OPEN_FAILED_FORMAT = "failed: could not open file '%s'\n";
constexpr const char* PACK_INPUT_SHRANK_FORMAT = "failed: '%s' shrank while it was being read\n";

} // namespace

void report_usage(message_sink sink, const char* program_name)
{
    // The name is passed twice, once for each of the two usage lines.
    report_formatted(sink, USAGE_FORMAT, program_name, program_name);
}

void report_open_failed(message_sink sink, const char* path)
{
    // The fixed words take 23 bytes, so a path of up to 1000 bytes is formatted on the stack and a
    // longer one on the heap. If that allocation fails, the message still goes out, cut short but
    // ending in a newline.
    report_formatted(sink, OPEN_FAILED_FORMAT, path);
}

void report_not_mappable(message_sink sink, const char* path, int error)
{
    report_formatted(sink, NOT_MAPPABLE_FORMAT, path,
                     error != 0 ? error_reason(sink, error).c_str() : NOT_REGULAR_REASON);
}

void report_read_failed(message_sink sink, const char* path, int error)
{
    report_formatted(sink, READ_FAILED_FORMAT, path, std::strerror(error));
}

void report_file_changed(message_sink sink, size_t offset)
{
    report_formatted(sink, FILE_CHANGED_FORMAT, offset);
}

void report_pack_usage(message_sink sink, const char* program_name)
{
    report_formatted(sink, PACK_USAGE_FORMAT, program_name, program_name, program_name);
}

void report_pack_version(message_sink sink, const char* version)
{
    // The version is inserted as the caller gives it and must not be null.
    report_formatted(sink, PACK_VERSION_FORMAT, version);
}

void report_output_is_terminal(message_sink sink)
{
    report_text(sink, OUTPUT_IS_TERMINAL_TEXT);
}

void report_output_failed(message_sink sink, const char* path, int error)
{
    report_formatted(sink, OUTPUT_FAILED_FORMAT, path, error_reason(sink, error).c_str());
}

void report_standard_output_failed(message_sink sink, int error)
{
    report_formatted(sink, STANDARD_OUTPUT_FAILED_FORMAT, error_reason(sink, error).c_str());
}

void report_pack_open_failed(message_sink sink, const char* path)
{
    report_formatted(sink, PACK_OPEN_FAILED_FORMAT, path);
}

void report_pack_input_shrank(message_sink sink, const char* path)
{
    // Names the file because dovrin-pack can read two, the template and the text;
    // report_file_changed gives an offset instead.
    report_formatted(sink, PACK_INPUT_SHRANK_FORMAT, path);
}
