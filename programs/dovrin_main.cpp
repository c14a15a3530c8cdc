// dovrin: converts one REG file into INI text on standard output.
#include "lib/messages.h"
#include "platform/platform.h"
#include "programs/entry_point.h"
#include "programs/guarded_conversion.h"
#include "programs/program_messages.h"

#include <memory>
#include <new>

namespace {

int convert_mapped_file(const mapped_file* file, message_sink messages)
{
    // Memory is taken before the walk, never inside it: running out is one
    // "failed: " line before any text.
    std::unique_ptr<char[]> storage(new (std::nothrow) char[OUT_BUFFER_SIZE]);
    conversion_tables tables;
    if (storage == nullptr || !reserve_conversion_tables(&tables)) {
        report_out_of_memory(messages);
        return 1;
    }
    out_buffer out =
        out_buffer_over(storage.get(), OUT_BUFFER_SIZE, out_sink{write_standard_output, nullptr});
    int status = 1;
    size_t fault_offset = 0;
    if (convert_guarded(file, &tables, &out, messages, &status, &fault_offset)) {
        return status;
    }
    out_flush(&out); // every line in the buffer was read in full before the fault
    report_file_changed(messages, fault_offset);
    return 1;
}

int dovrin_main(int argc, char** argv)
{
    message_sink messages{write_standard_error, nullptr};
    if (argc != 2) {
        // Linux starts a program given no argument vector with argv = {""}.
        bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        report_usage(messages, named ? argv[0] : DEFAULT_PROGRAM_NAME);
        return 1;
    }
    const char* path = argv[1];
    mapped_file file{};
    int error = 0;
    switch (map_input_file(path, &file, &error)) {
    case map_status::CANNOT_OPEN:
        report_open_failed(messages, path);
        return 1;
    case map_status::NOT_MAPPABLE:
        report_not_mappable(messages, path, error);
        return 1;
    case map_status::READ_FAILED:
        report_read_failed(messages, path, error);
        return 1;
    case map_status::MAPPED:
        break;
    }
    int status = convert_mapped_file(&file, messages);
    unmap_input_file(&file);
    return status;
}

} // namespace

DOVRIN_ENTRY_POINT(dovrin_main)
