// What the Windows tests share: the CR LF form of the POSIX programs' text,
// how a run must have ended, the bytes and names of files, and the cut of a
// file by a Linux program, which wine allows while the file is mapped.
#pragma once

#include "run_program.h"

#include <cstdint>
#include <string>
#include <vector>

// `text` with every LF turned into CR LF: what the Windows programs write
// where the POSIX ones write `text`.
std::string crlf(const std::string& text);

// The run started, did not time out, and exited with `status`.
void expect_exit(const run_result& run, int status);

// The whole file, or "" when it cannot be opened.
std::string read_file(const std::string& path);

// The names in a folder, as UTF-8, sorted: a temporary file left behind
// shows here.
std::vector<std::string> names_in(const std::string& dir);

// Wine maps files with the Linux system's mmap, and a Linux program may cut a
// file under it, which Windows itself refuses. Wine names a file's Linux path
// ("" elsewhere) and starts Linux programs from CreateProcessW.
std::string linux_path_of(const std::string& path);

// Cuts the file to `length` bytes with /usr/bin/truncate and waits until it
// has that size. False where that cannot be done (not under wine).
bool cut_by_another_program(const std::string& path, uint64_t length);
