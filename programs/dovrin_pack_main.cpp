// dovrin-pack: writes a REG file from INI text, using the REG file the text
// was converted from as its template (or, with --new, none).
//
//   dovrin-pack TEMPLATE.reg FILE.ini -o OUT.reg
//   dovrin-pack TEMPLATE.reg FILE.ini > OUT.reg
//   dovrin-pack --new FILE.ini -o OUT.reg
//   dovrin-pack -n TEMPLATE.reg FILE.ini [-o OUT.reg]
//
// The steps: the arguments (each error one line pointing to --help); OUT's
// checks that need no write (output_acceptable), so that a refusal comes
// before any work; the inputs mapped; the pack under the guard that ends
// the run with one "failed: " line should an input shrink (pack_guarded);
// for a dry run, a second pass that lists the changes (list_changes); the
// inputs unmapped; OUT replaced through a temporary file beside it
// (write_file_replacing), or the bytes on standard output; the summary
// line. The whole file is made in memory before a byte is written, so a
// failure writes nothing. The REG bytes go to standard output untranslated
// on every platform; the messages, --help and --version are text. Memory
// that the program's own strings cannot get ends the run in pack_main with
// one line.
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "platform/platform.h"
#include "programs/entry_point.h"
#include "programs/program_messages.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifndef DOVRIN_VERSION
#error "DOVRIN_VERSION comes from the CMake project version"
#endif

namespace {

enum class argument_error {
    NONE,
    OUTPUT_NEEDS_FILE, // -o last, or followed by an empty name
    OUTPUT_REPEATED,   // -o twice
    UNKNOWN_OPTION,    // `bad_option`
    WRONG_FILES,       // not TEMPLATE.reg FILE.ini, nor --new FILE.ini
};

struct pack_arguments {
    const char* template_path = nullptr;
    const char* ini_path = nullptr;
    const char* output_path = nullptr; // nullptr: standard output ("-o -" too)
    bool help = false;
    bool version = false;
    bool dry_run = false; // -n: every check and the changes, nothing written
    argument_error error = argument_error::NONE;
    const char* bad_option = nullptr;
};

// The body of a large file is written once, start to end.
const reg_allocator LARGE_BUFFER_ALLOCATOR = {allocate_large_buffer, release_large_buffer};

// The text is read once from start to end, and a template whose sections
// lie in order likewise: the pages behind need not stay resident beside the
// file being made.
void release_read_pages(void* context, size_t position)
{
    release_input_pages(static_cast<const mapped_file*>(context), position);
}

// Which inputs are mappings of regular files, whose pages may be released.
struct releasable_inputs {
    bool template_file = false;
    bool text = false;
};

bool is_option(const char* argument)
{
    return argument[0] == '-' && argument[1] != '\0';
}

bool is(const char* argument, const char* name)
{
    return std::strcmp(argument, name) == 0;
}

bool fail_arguments(pack_arguments* arguments, argument_error error, const char* option = nullptr)
{
    arguments->error = error;
    arguments->bad_option = option;
    return false;
}

// Takes the name after -o; "-" is standard output.
bool take_output(int argc, char** argv, int* i, pack_arguments* arguments, bool* output_seen)
{
    if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
        return fail_arguments(arguments, argument_error::OUTPUT_NEEDS_FILE);
    }
    if (*output_seen) {
        return fail_arguments(arguments, argument_error::OUTPUT_REPEATED);
    }
    *output_seen = true;
    const char* name = argv[++*i];
    arguments->output_path = is(name, "-") ? nullptr : name;
    return true;
}

// Returns false with `arguments->error` set on a usage error. The first
// wrong option is the one named; --help and --version need nothing else.
bool parse_arguments(int argc, char** argv, pack_arguments* arguments)
{
    const char* positional[2] = {nullptr, nullptr};
    int positional_count = 0;
    bool no_template = false;
    bool options_done = false;
    bool output_seen = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (options_done || !is_option(argument)) {
            if (positional_count < 2) {
                positional[positional_count] = argument;
            }
            ++positional_count; // at most argc

        } else if (is(argument, "--")) {
            options_done = true;
        } else if (is(argument, "-h") || is(argument, "--help")) {
            arguments->help = true;
        } else if (is(argument, "--version")) {
            arguments->version = true;
        } else if (is(argument, "--new")) {
            no_template = true;
        } else if (is(argument, "-n") || is(argument, "--dry-run")) {
            arguments->dry_run = true;
        } else if (is(argument, "-o")) {
            if (!take_output(argc, argv, &i, arguments, &output_seen)) {
                return false;
            }
        } else {
            return fail_arguments(arguments, argument_error::UNKNOWN_OPTION, argument);
        }
    }
    if (arguments->help || arguments->version) {
        return true;
    }
    if (positional_count != (no_template ? 1 : 2)) {
        return fail_arguments(arguments, argument_error::WRONG_FILES);
    }
    arguments->template_path = no_template ? nullptr : positional[0];
    arguments->ini_path = positional[no_template ? 0 : 1];
    return true;
}

void report_argument_error(message_sink messages, const pack_arguments& arguments)
{
    switch (arguments.error) {
    case argument_error::OUTPUT_NEEDS_FILE:
        report_option_needs_file(messages, "-o");
        break;
    case argument_error::OUTPUT_REPEATED:
        report_option_repeated(messages, "-o");
        break;
    case argument_error::UNKNOWN_OPTION:
        report_unknown_option(messages, arguments.bad_option);
        break;
    case argument_error::WRONG_FILES:
    case argument_error::NONE:
        report_wrong_file_arguments(messages);
        break;
    }
}

// A sink for --help and --version that keeps the first write error.
void write_standard_output_text(void* context, const char* text, size_t length)
{
    int error = write_standard_output(nullptr, text, length);
    auto* first_error = static_cast<int*>(context);
    if (*first_error == 0) {
        *first_error = error;
    }
}

bool map_or_report(const char* path, mapped_file* file, bool* releasable, message_sink messages)
{
    int error = 0;
    map_status status = map_text_input(path, file, &error, releasable);
    switch (status) {
    case map_status::CANNOT_OPEN:
        report_pack_open_failed(messages, path);
        return false;
    case map_status::NOT_MAPPABLE:
        report_not_mappable(messages, path, error);
        return false;
    case map_status::READ_FAILED:
        report_read_failed(messages, path, error);
        return false;
    case map_status::MAPPED:
        break;
    }
    return true;
}

// The pieces of the file: the head, then the body's stored bytes between
// its holes and each hole's bytes in the template.
std::vector<output_piece> pieces_of(const packed_reg& packed)
{
    std::vector<output_piece> pieces{{packed.head.storage.get(), packed.head.size}};
    const unsigned char* body = packed.body.storage.get();
    size_t at = 0;
    for (const reg_hole& hole : packed.body.holes) {
        pieces.push_back(output_piece{body + at, hole.at - at});
        pieces.push_back(output_piece{hole.source, hole.length});
        at = hole.at + hole.length;
    }
    pieces.push_back(output_piece{body + at, packed.body.size - at});
    return pieces;
}

// `template_file` is the template, still mapped, when the file is its bytes
// (packed.is_template) or holds some (the body's holes): only standard
// output meets that, since take_template_bytes copies the bytes for OUT. A
// template that shrinks while it is written fails the write (EFAULT on
// POSIX), which names it.
bool write_packed(const pack_arguments& arguments, const packed_reg& packed,
                  const mapped_file& template_file, message_sink messages)
{
    std::vector<output_piece> pieces = pieces_of(packed);
    bool from_template = packed.is_template || !packed.body.holes.empty();
    if (packed.is_template) {
        pieces = {output_piece{template_file.data, template_file.size}};
    }
    if (arguments.output_path != nullptr) {
        output_check check;
        if (!write_file_replacing(arguments.output_path, pieces.data(), pieces.size(), &check)) {
            report_output_refused(messages, arguments.output_path, check);
            return false;
        }
        if (check.other_names != 0) {
            report_other_names_kept(messages, arguments.output_path, check.other_names);
        }
        return true;
    }
    for (const output_piece& piece : pieces) {
        if (piece.size == 0) {
            continue;
        }
        int error = write_standard_output_bytes(piece.bytes, piece.size);
        if (error != 0) {
            // The template's own bytes are written from its mapping: a cut
            // of the template meanwhile is the fault, not the output.
            if (from_template && write_error_is_unreadable_source(error)) {
                report_pack_input_shrank(messages, arguments.template_path);
            } else {
                report_standard_output_failed(messages, error);
            }
            return false;
        }
    }
    return true;
}

// What OUT must pass before anything is read: a refusal comes before any
// work, and writes nothing. A dry run makes the same checks, but sends no
// byte to standard output, which may then be a terminal.
bool output_acceptable(const pack_arguments& arguments, output_check* check, message_sink messages)
{
    if (arguments.output_path == nullptr) {
        if (!arguments.dry_run && standard_output_is_terminal()) {
            report_output_is_terminal(messages);
            return false;
        }
        return true;
    }
    if (!check_output_file(arguments.output_path, check)) {
        report_output_refused(messages, arguments.output_path, *check);
        return false;
    }
    return true;
}

void append_text(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// The message that ends the run should `path`'s mapping fault.
std::string shrank_message(const char* path)
{
    std::string text;
    if (path != nullptr) {
        report_pack_input_shrank(message_sink{append_text, &text}, path);
    }
    return text;
}

// Packs under the guard that ends the process should either input shrink
// while mapped: the pack's frames own memory, so it cannot be left by a
// jump, and nothing has been written yet (no byte of OUT, not even its
// temporary file), so there is nothing to finish.
int pack_guarded(const pack_arguments& arguments, const mapped_file& template_file,
                 mapped_file* ini_file, releasable_inputs releasable, pack_observer observer,
                 packed_reg* packed, pack_failure* failure)
{
    std::string template_shrank = shrank_message(arguments.template_path);
    std::string text_shrank = shrank_message(arguments.ini_path);
    const fault_exit_region regions[2] = {
        {template_file.data, template_file.size, template_shrank.data(), template_shrank.size()},
        {ini_file->data, ini_file->size, text_shrank.data(), text_shrank.size()}};
    if (releasable.text) {
        packed->progress.text_read_up_to = release_read_pages;
        packed->progress.context = ini_file;
    }
    if (releasable.template_file) {
        packed->progress.template_read_up_to = release_read_pages;
        packed->progress.template_context = const_cast<mapped_file*>(&template_file);
    }
    packed->observer = observer;
    arm_fault_exit(regions, 2);
    int status =
        pack_reg(template_file.data, template_file.size, arguments.template_path != nullptr,
                 reinterpret_cast<const char*>(ini_file->data), ini_file->size, packed, failure);
    disarm_fault_exit();
    return status;
}

// The observer of a dry run's listing pass: each change as the pack finds
// it. A message whose memory cannot be had is recorded, for the pack to
// fail with.
struct change_listing {
    message_sink messages;
    bool out_of_memory = false;
};

void list_change(void* context, const pack_change& change)
{
    auto* listing = static_cast<change_listing*>(context);
    if (listing->out_of_memory) {
        return;
    }
    listing->out_of_memory = !report_pack_change(listing->messages, change);
}

// A dry run packs twice. The first pass, like the real run, says whether
// the pack succeeds, so that a failing dry run prints exactly what the real
// run would (the core reports a change before it parses the new value);
// only then is the text packed again with its changes listed, in place of
// the first result, so that memory stays that of one pack.
int list_changes(const pack_arguments& arguments, const mapped_file& template_file,
                 mapped_file* ini_file, releasable_inputs releasable, message_sink messages,
                 packed_reg* packed, pack_failure* failure)
{
    *packed = packed_reg{};
    packed->body.allocator = &LARGE_BUFFER_ALLOCATOR;
    change_listing listing{messages};
    int status = pack_guarded(arguments, template_file, ini_file, releasable,
                              pack_observer{list_change, &listing}, packed, failure);
    if (listing.out_of_memory) {
        failure->error = pack_error::OUT_OF_MEMORY;
        return 1;
    }
    return status;
}

// A file that is the template's bytes, or holds some of them in the body's
// holes, is written from the template's mapping, with no copy, to standard
// output; a file to replace is copied first, under the guard, since the
// template may be that very file and is unmapped before anything is
// written.
bool take_template_bytes(const pack_arguments& arguments, const mapped_file& template_file,
                         packed_reg* packed)
{
    if (arguments.output_path == nullptr) {
        return true;
    }
    if (!packed->body.holes.empty()) {
        std::string template_shrank = shrank_message(arguments.template_path);
        const fault_exit_region region = {template_file.data, template_file.size,
                                          template_shrank.data(), template_shrank.size()};
        arm_fault_exit(&region, 1);
        reg_fill_holes(&packed->body);
        disarm_fault_exit();
    }
    if (!packed->is_template) {
        return true;
    }
    unsigned char* at = reg_room(&packed->body, template_file.size);
    if (at == nullptr) {
        return false;
    }
    std::string template_shrank = shrank_message(arguments.template_path);
    const fault_exit_region region = {template_file.data, template_file.size,
                                      template_shrank.data(), template_shrank.size()};
    arm_fault_exit(&region, 1);
    std::memcpy(at, template_file.data, template_file.size);
    disarm_fault_exit();
    packed->body.size = template_file.size;
    packed->is_template = false;
    return true;
}

int pack_files(const pack_arguments& arguments, message_sink messages)
{
    output_check output;
    if (!output_acceptable(arguments, &output, messages)) {
        return 1;
    }
    mapped_file template_file{};
    mapped_file ini_file{};
    bool has_template = arguments.template_path != nullptr;
    releasable_inputs releasable;
    if (has_template && !map_or_report(arguments.template_path, &template_file,
                                       &releasable.template_file, messages)) {
        return 1;
    }
    if (!map_or_report(arguments.ini_path, &ini_file, &releasable.text, messages)) {
        unmap_input_file(&template_file);
        return 1;
    }
    packed_reg packed;
    packed.body.allocator = &LARGE_BUFFER_ALLOCATOR;
    packed.body.shortest_hole = REG_SHORTEST_HOLE;
    packed.may_be_template = !arguments.dry_run;
    pack_failure failure;
    int status = pack_guarded(arguments, template_file, &ini_file, releasable, pack_observer{},
                              &packed, &failure);
    if (status == 0 && arguments.dry_run) {
        status = list_changes(arguments, template_file, &ini_file, releasable, messages, &packed,
                              &failure);
    }
    if (status == 0 && !take_template_bytes(arguments, template_file, &packed)) {
        status = 1;
        failure.error = pack_error::OUT_OF_MEMORY;
    }
    // The packed bytes are the program's own memory, but for a file that is
    // the template written to standard output. OUT may be either input, and
    // Windows cannot replace a file while a view of it is open: both are
    // unmapped before OUT is written.
    unmap_input_file(&ini_file);
    if (status != 0) {
        unmap_input_file(&template_file);
        report_pack_failure(messages, failure, arguments.template_path);
        return 1;
    }
    if (!packed.is_template && packed.body.holes.empty()) {
        unmap_input_file(&template_file);
    }
    bool written = true;
    if (arguments.dry_run) {
        if (output.other_names != 0) {
            report_other_names_kept(messages, arguments.output_path, output.other_names);
        }
    } else {
        written = write_packed(arguments, packed, template_file, messages);
    }
    unmap_input_file(&template_file);
    if (!written) {
        return 1;
    }
    report_pack_summary(messages, packed.counts);
    return 0;
}

int run_pack(int argc, char** argv, message_sink messages)
{
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    const char* program_name = named ? argv[0] : DEFAULT_PACK_PROGRAM_NAME;
    pack_arguments arguments;
    if (!parse_arguments(argc, argv, &arguments)) {
        report_argument_error(messages, arguments);
        return 1;
    }
    if (arguments.help || arguments.version) {
        int error = 0;
        message_sink standard_output{write_standard_output_text, &error};
        if (arguments.help) {
            report_pack_usage(standard_output, program_name);
        } else {
            report_pack_version(standard_output, DOVRIN_VERSION);
        }
        if (error != 0) {
            report_help_output_failed(messages, error);
            return 1;
        }
        return 0;
    }
    return pack_files(arguments, messages);
}

// The pack core reports a failed allocation as a result; the program's
// own (paths, message texts) throw, and end here: the temporary file is
// made only after the last of them, so nothing is left to remove.
int pack_main(int argc, char** argv)
{
    message_sink messages{write_standard_error, nullptr};
    try {
        return run_pack(argc, argv, messages);
    } catch (const std::bad_alloc&) {
        report_pack_out_of_memory(messages);
        return 1;
    }
}

} // namespace

DOVRIN_ENTRY_POINT(pack_main)
