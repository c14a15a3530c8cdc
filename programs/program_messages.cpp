// The messages that only the programs report (programs/program_messages.h).
// The library never links this file; its texts are in lib/messages.cpp.
#include "programs/program_messages.h"

#include "lib/message_format.h"
#include "platform/platform.h"

#include <cstring>

namespace {

// Both usage lines take the program name, so report_usage passes it twice; another %s here needs
// another argument there.
constexpr const char* USAGE_FORMAT =
    "dovrin - REG to INI file converter\n"
    "Written by the dovrin developers; free to use, study and share.\n"
    "\n"
    "It's a small tool from reverse engineering REG file format for project Morvath.\n"
    "\n"
    "usage: %s file.reg\n"
    "       %s file.reg > file.ini\n";

constexpr const char* OPEN_FAILED_FORMAT = "could not open file '%s'\n";
// The second %s is the reason: the system's words for an error code, or NOT_REGULAR_REASON when
// there is no code.
constexpr const char* NOT_MAPPABLE_FORMAT = "failed: cannot map '%s' into memory: %s\n";
constexpr const char* READ_FAILED_FORMAT = "failed: cannot read '%s': %s\n";
// The %zu goes with the size_t that report_file_changed passes; the two must change together.
constexpr const char* FILE_CHANGED_FORMAT =
    "failed: the file shrank while it was being read (no data at offset %zu)\n";
constexpr const char* NOT_REGULAR_REASON = "not a regular file";

// Three usage lines, so report_pack_usage passes the program name three times. This is a format,
// so a literal percent sign in the text would have to be doubled.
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
    "from it. OUT.reg may be TEMPLATE.reg itself; -o - is standard output. With\n"
    "--new the types come from the text. -n, --dry-run: write nothing, list\n"
    "the changes. -h, --help: this text; --version: the version.\n";
constexpr const char* PACK_VERSION_FORMAT = "dovrin-pack %s\n";
// Goes out through report_text with no arguments, so a conversion put here would have no value to
// take.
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
    report_formatted(sink, USAGE_FORMAT, program_name, program_name);
}

void report_open_failed(message_sink sink, const char* path)
{
    report_formatted(sink, OPEN_FAILED_FORMAT, path);
}

void report_not_mappable(message_sink sink, const char* path, int error)
{
    // With an error of 0 there is no system code to look up, so the fixed reason is given. The
    // error_reason result is a temporary that lasts until this statement ends, so its text is used
    // within the same call; keeping only the pointer for a later statement could leave it
    // dangling.
    report_formatted(sink, NOT_MAPPABLE_FORMAT, path,
                     error != 0 ? error_reason(sink, error).text : NOT_REGULAR_REASON);
}

void report_read_failed(message_sink sink, const char* path, int error)
{
    // The text comes from strerror, so `error` must be an errno value. A later strerror call may
    // overwrite that text, so it is passed on at once.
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
    report_formatted(sink, PACK_VERSION_FORMAT, version);
}

void report_output_is_terminal(message_sink sink)
{
    report_text(sink, OUTPUT_IS_TERMINAL_TEXT);
}

// Also reached from report_output_refused for a SYSTEM_ERROR, so both word a failed write alike.
void report_output_failed(message_sink sink, const char* path, int error)
{
    report_formatted(sink, OUTPUT_FAILED_FORMAT, path, error_reason(sink, error).text);
}

void report_standard_output_failed(message_sink sink, int error)
{
    report_formatted(sink, STANDARD_OUTPUT_FAILED_FORMAT, error_reason(sink, error).text);
}

void report_pack_open_failed(message_sink sink, const char* path)
{
    report_formatted(sink, PACK_OPEN_FAILED_FORMAT, path);
}

void report_pack_input_shrank(message_sink sink, const char* path)
{
    report_formatted(sink, PACK_INPUT_SHRANK_FORMAT, path);
}

// ---- dovrin-pack's arguments and output file.

namespace {

constexpr const char* OPTION_NEEDS_FILE_FORMAT =
    "failed: %s needs a file name (see 'dovrin-pack --help')\n";
constexpr const char* OPTION_REPEATED_FORMAT =
    "failed: %s given more than once (see 'dovrin-pack --help')\n";
constexpr const char* UNKNOWN_OPTION_FORMAT =
    "failed: unknown option '%s' (see 'dovrin-pack --help')\n";
constexpr const char* WRONG_FILE_ARGUMENTS_TEXT =
    "failed: expected TEMPLATE.reg FILE.ini, or --new FILE.ini (see 'dovrin-pack --help')\n";
constexpr const char* HELP_OUTPUT_FAILED_FORMAT = "failed: cannot write to standard output: %s\n";
// The count leaves out the path itself: a file with three hard links in all has 2 other names.
constexpr const char* OTHER_NAMES_FORMAT =
    "note: '%s' has %llu other name(s) (hard links), which keep the old bytes\n";

// Indexed by output_refusal, from DEVICE on.
constexpr const char* OUTPUT_REFUSAL_REASONS[] = {
    "it is a device, not a regular file (left as it is)",
    "it is a FIFO, not a regular file (left as it is)",
    "it is a socket, not a regular file (left as it is)",
    "it is read-only (no write permission for this user)",
    "no permission to create and rename files in its folder",
    "its owner and group cannot be given by this user to the new file that replaces it",
    "it leads to a file that has no name in a folder to write beside",
    "another file took its place while the new bytes were written (left as it is)",
};
// Ties the table to the enumeration: eight reasons need REPLACED to be seven above DEVICE. A value
// added between them without a text, or a text without a value, stops the build. Only the number
// is checked, so the texts must also be kept in the order of the enumerators.
static_assert(sizeof OUTPUT_REFUSAL_REASONS / sizeof OUTPUT_REFUSAL_REASONS[0] ==
              static_cast<size_t>(output_refusal::REPLACED) -
                  static_cast<size_t>(output_refusal::DEVICE) + 1);

} // namespace

void report_option_needs_file(message_sink sink, const char* option)
{
    report_formatted(sink, OPTION_NEEDS_FILE_FORMAT, option);
}

void report_option_repeated(message_sink sink, const char* option)
{
    report_formatted(sink, OPTION_REPEATED_FORMAT, option);
}

void report_unknown_option(message_sink sink, const char* option)
{
    report_formatted(sink, UNKNOWN_OPTION_FORMAT, option);
}

void report_wrong_file_arguments(message_sink sink)
{
    report_text(sink, WRONG_FILE_ARGUMENTS_TEXT);
}

void report_help_output_failed(message_sink sink, int error)
{
    report_formatted(sink, HELP_OUTPUT_FAILED_FORMAT, error_reason(sink, error).text);
}

// Sorts a refusal into three cases: NONE writes nothing, SYSTEM_ERROR has its cause in
// check.error, and the rest have a fixed text and need no error code.
void report_output_refused(message_sink sink, const char* path, const output_check& check)
{
    switch (check.refusal) {
    case output_refusal::NONE:
        return;
    case output_refusal::SYSTEM_ERROR:
        report_output_failed(sink, path, check.error);
        return;
    // What is left must lie from DEVICE to REPLACED. A new enumerator outside that range needs a
    // case of its own here.
    default:
        break;
    }
    // DEVICE gives index 0 and REPLACED gives 7, the last text. The subtraction is unsigned, so a
    // value below DEVICE would wrap to a huge index.
    auto reason = static_cast<size_t>(check.refusal) - static_cast<size_t>(output_refusal::DEVICE);
    report_formatted(sink, OUTPUT_FAILED_FORMAT, path, OUTPUT_REFUSAL_REASONS[reason]);
}

void report_other_names_kept(message_sink sink, const char* path, unsigned long long other_names)
{
    report_formatted(sink, OTHER_NAMES_FORMAT, path, other_names);
}
