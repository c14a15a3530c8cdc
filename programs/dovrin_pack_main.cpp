// dovrin-pack: writes a REG file from INI text, using the REG file the text
// was converted from as its template (or, with --new, none).
//
//   dovrin-pack TEMPLATE.reg FILE.ini -o OUT.reg
//   dovrin-pack TEMPLATE.reg FILE.ini > OUT.reg
//   dovrin-pack --new FILE.ini -o OUT.reg
//
// The whole file is made in memory before a byte is written, so a failure
// writes nothing; -o replaces OUT through a temporary file beside it, once
// both inputs are unmapped. An input that shrinks while it is read ends the
// run with one "failed: " line (pack_guarded). The REG bytes go to standard
// output untranslated on every platform; the messages, --help and
// --version are text.
#include "programs/entry_point.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "platform/platform.h"

#include <cstring>
#include <string>

#ifndef DOVRIN_VERSION
#error "DOVRIN_VERSION comes from the CMake project version"
#endif

namespace {

struct pack_arguments {
    const char* template_path = nullptr;
    const char* ini_path = nullptr;
    const char* output_path = nullptr; // nullptr: standard output
    bool help = false;
    bool version = false;
};

// The body of a large file is written once, start to end.
const reg_allocator LARGE_BUFFER_ALLOCATOR = {allocate_large_buffer, release_large_buffer};

// The text is read once from start to end: the pages behind need not stay
// resident beside the template and the file being made.
void release_text_pages(void* context, size_t position)
{
    release_input_pages(static_cast<const mapped_file*>(context), position);
}

bool is_option(const char* argument)
{
    return argument[0] == '-' && argument[1] != '\0';
}

// Returns false on a usage error.
bool parse_arguments(int argc, char** argv, pack_arguments* arguments)
{
    const char* positional[2] = {nullptr, nullptr};
    int positional_count = 0;
    bool no_template = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!options_done && is_option(argument)) {
            if (std::strcmp(argument, "--") == 0) {
                options_done = true;
            } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
                arguments->help = true;
            } else if (std::strcmp(argument, "--version") == 0) {
                arguments->version = true;
            } else if (std::strcmp(argument, "--new") == 0 && !no_template) {
                no_template = true;
            } else if (std::strcmp(argument, "-o") == 0 && i + 1 < argc &&
                       arguments->output_path == nullptr) {
                arguments->output_path = argv[++i];
            } else {
                return false;
            }
            continue;
        }
        if (positional_count == 2) {
            return false;
        }
        positional[positional_count++] = argument;
    }
    if (arguments->help || arguments->version) {
        return true;
    }
    if (positional_count != (no_template ? 1 : 2)) {
        return false;
    }
    arguments->template_path = no_template ? nullptr : positional[0];
    arguments->ini_path = positional[no_template ? 0 : 1];
    return true;
}

void write_standard_output_text(void*, const char* text, size_t length)
{
    write_standard_output(nullptr, text, length);
}

// `releasable` is nullptr for the template, which is read in any order.
bool map_or_report(const char* path, mapped_file* file, bool* releasable, message_sink messages)
{
    int error = 0;
    map_status status = releasable != nullptr ? map_text_input(path, file, &error, releasable)
                                              : map_input_file(path, file, &error);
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

bool write_packed(const pack_arguments& arguments, const packed_reg& packed, message_sink messages)
{
    output_piece pieces[2] = {{packed.head.storage.get(), packed.head.size},
                              {packed.body.storage.get(), packed.body.size}};
    int error = 0;
    if (arguments.output_path != nullptr) {
        if (!write_file_replacing(arguments.output_path, pieces, 2, &error)) {
            report_output_failed(messages, arguments.output_path, error);
            return false;
        }
        return true;
    }
    for (const output_piece& piece : pieces) {
        error = write_standard_output_bytes(piece.bytes, piece.size);
        if (error != 0) {
            report_standard_output_failed(messages, error);
            return false;
        }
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
                 mapped_file* ini_file, bool releasable, packed_reg* packed, pack_failure* failure)
{
    std::string template_shrank = shrank_message(arguments.template_path);
    std::string text_shrank = shrank_message(arguments.ini_path);
    const fault_exit_region regions[2] = {
        {template_file.data, template_file.size, template_shrank.data(), template_shrank.size()},
        {ini_file->data, ini_file->size, text_shrank.data(), text_shrank.size()}};
    if (releasable) {
        packed->progress = pack_progress{release_text_pages, ini_file};
    }
    arm_fault_exit(regions, 2);
    int status =
        pack_reg(template_file.data, template_file.size, arguments.template_path != nullptr,
                 reinterpret_cast<const char*>(ini_file->data), ini_file->size, packed, failure);
    disarm_fault_exit();
    return status;
}

int pack_files(const pack_arguments& arguments, message_sink messages)
{
    if (arguments.output_path == nullptr && standard_output_is_terminal()) {
        report_output_is_terminal(messages);
        return 1;
    }
    mapped_file template_file{};
    mapped_file ini_file{};
    bool has_template = arguments.template_path != nullptr;
    if (has_template &&
        !map_or_report(arguments.template_path, &template_file, nullptr, messages)) {
        return 1;
    }
    bool releasable = false;
    if (!map_or_report(arguments.ini_path, &ini_file, &releasable, messages)) {
        unmap_input_file(&template_file);
        return 1;
    }
    packed_reg packed;
    packed.body.allocator = &LARGE_BUFFER_ALLOCATOR;
    pack_failure failure;
    int status = pack_guarded(arguments, template_file, &ini_file, releasable, &packed, &failure);
    // The packed bytes are the program's own memory. OUT may be either
    // input, and Windows cannot replace a file while a view of it is open:
    // both are unmapped before anything is written.
    unmap_input_file(&ini_file);
    unmap_input_file(&template_file);
    if (status != 0) {
        report_pack_failure(messages, failure, arguments.template_path);
        return 1;
    }
    return write_packed(arguments, packed, messages) ? 0 : 1;
}

int pack_main(int argc, char** argv)
{
    message_sink messages{write_standard_error, nullptr};
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    const char* program_name = named ? argv[0] : DEFAULT_PACK_PROGRAM_NAME;
    pack_arguments arguments;
    if (!parse_arguments(argc, argv, &arguments)) {
        report_pack_usage(messages, program_name);
        return 1;
    }
    message_sink standard_output{write_standard_output_text, nullptr};
    if (arguments.help) {
        report_pack_usage(standard_output, program_name);
        return 0;
    }
    if (arguments.version) {
        report_pack_version(standard_output, DOVRIN_VERSION);
        return 0;
    }
    return pack_files(arguments, messages);
}

} // namespace

DOVRIN_ENTRY_POINT(pack_main)
