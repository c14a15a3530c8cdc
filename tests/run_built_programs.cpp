// The parts of run_program.h that are the same on every platform: the
// project's own programs through run_program (their paths come from the
// build: DOVRIN_BINARY, DOVRIN_PACK_BINARY), and the split of their text into
// lines.
#include "run_program.h"

run_result run_dovrin(const std::vector<std::string>& args)
{
    run_options options;
    options.program = DOVRIN_BINARY;
    options.argv.push_back(DOVRIN_BINARY);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return run_program(options);
}

run_result run_dovrin_on(const std::string& path, stdout_mode output,
                         const std::string& stdout_path)
{
    run_options options;
    options.program = DOVRIN_BINARY;
    options.argv = {DOVRIN_BINARY, path};
    options.output = output;
    options.stdout_path = stdout_path;
    return run_program(options);
}

run_result run_dovrin_pack(const std::vector<std::string>& args, stdout_mode output,
                           const std::string& stdout_path)
{
    run_options options;
    options.program = DOVRIN_PACK_BINARY;
    options.argv = {DOVRIN_PACK_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output = output;
    options.stdout_path = stdout_path;
    return run_program(options);
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}
