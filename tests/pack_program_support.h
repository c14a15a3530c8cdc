// What the POSIX tests of dovrin-pack as a program share: reading back the
// files it wrote, listing a folder to see that nothing was left behind, the
// check of how a run ended, and a start of the program by hand for the runs
// that run_program cannot make (a terminal as its standard output, signals
// sent while it writes). tests/windows/windows_test_support.h is the
// Windows side's.
#pragma once

#include "run_program.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// The names in a folder but "." and "..", sorted; a folder that cannot be
// listed is a test failure.
std::vector<std::string> names_in(const std::string& dir);

// The run ended by exit (not by a signal or the time limit) with `status`.
void expect_status(const run_result& run, int status);

// Starts the built dovrin-pack with `args` as a child, in which
// `prepare(context)` runs first to set its descriptors and signals, and
// returns its pid (-1 when fork fails) for the caller to wait for. Never
// under a cross build's emulator: the callers skip there.
pid_t start_dovrin_pack(const std::vector<std::string>& args, void (*prepare)(void* context),
                        void* context);
