/*
 * Gives the POSIX tests their file, folder and run checks, which report through gtest, and a bare
 * fork and exec whose child the caller must reap.
 */
#include "pack_program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    // An empty or unopened file inserts nothing and only sets failbit on `bytes`, so str() still
    // returns "".
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        ADD_FAILURE() << "cannot list " << dir;
        return names;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(listing);
    // readdir gives no fixed order, so sorting lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void expect_status(const run_result& run, int status)
{
    EXPECT_TRUE(run.exited) << "signal " << run.signal << (run.timed_out ? " (timed out)" : "");
    EXPECT_EQ(run.exit_status, status) << run.err;
}

pid_t start_dovrin_pack(const std::vector<std::string>& args, void (*prepare)(void* context),
                        void* context)
{
    // Made before the fork: the child only sets itself up and execs.
    std::vector<std::string> strings = {DOVRIN_PACK_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) {
        // These pointers reach into `strings`, which must not change or go away before execv.
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        prepare(context);
        execv(DOVRIN_PACK_BINARY, argv.data());
        // Reached only when execv fails; _exit keeps the child from running the test process's
        // exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    return child;
}
