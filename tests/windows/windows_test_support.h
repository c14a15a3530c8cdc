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

// A named pipe server that never writes: a reader that did not check the
// type first would wait on it for ever. saw_a_client says whether anything
// has opened the pipe since it was made (opening it is an act on it).
struct pipe_server {
    std::string name;
    void* handle;
    explicit pipe_server(const std::string& pipe_name);
    ~pipe_server();
    bool saw_a_client();
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;
};

// The folder of a death test: the death test's child runs the test's body
// again up to the statement, and ends inside it, so it must not make a
// folder of its own, which nothing would remove. It takes the parent's,
// named in the environment variable `variable`.
struct folder_for_children {
    scratch_dir dir;
    const wchar_t* variable;
    bool inherited = false;
    explicit folder_for_children(const wchar_t* environment_variable);
    ~folder_for_children();
    folder_for_children(const folder_for_children&) = delete;
    folder_for_children& operator=(const folder_for_children&) = delete;
};

// A Linux symbolic link at `link` (a Windows path) holding `target` as
// written (a name relative to the link's folder), made with /usr/bin/ln;
// `made` once the link's folder shows it. Wine 8's CreateSymbolicLinkW
// reports success and makes nothing; wine follows a Linux link as Windows
// follows its own. The link (never its target) is deleted when this goes
// out of scope, which must be before the scratch folder holding it:
// std::filesystem::remove_all never ends, under wine, on a folder where a
// link has lost its target.
struct linux_link {
    std::string path;
    bool made = false;
    linux_link(const std::string& link, const std::string& target);
    ~linux_link();
    linux_link(const linux_link&) = delete;
    linux_link& operator=(const linux_link&) = delete;
};
