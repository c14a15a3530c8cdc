// The project's own programs through run_program, on either platform: the
// paths come from the build (DOVRIN_BINARY, DOVRIN_PACK_BINARY).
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
