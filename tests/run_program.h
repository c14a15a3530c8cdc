// Runs a program as a child process and captures what it did: the exact bytes
// of its standard output and standard error, and how it ended.
//
// The child gets exactly the argument vector asked for, argv[0] included
// (even none at all), an empty standard input unless it is fed (see
// input_feed), and a standard output that is
// either a capturing pipe, a file opened for writing (such as /dev/full), a
// pipe whose read end is already closed, with SIGPIPE ignored in the child
// so that its writes fail with EPIPE instead of killing it, or none at all. A child that runs
// longer than the time limit is killed and reported as timed out, so a hang
// fails a test instead of stalling the suite. In a cross build every program
// runs under the build's emulator (see run_program.cpp), so only the programs
// the build made can be run.
//
// run_program.cpp implements it with fork and exec; tests/windows/
// run_program_windows.cpp with CreateProcessW, where a closed pipe's writes
// fail with the pipe's own error.
#pragma once

#include <string>
#include <vector>

enum class stdout_mode {
    CAPTURE,     // a pipe read by the caller into run_result::out
    TO_FILE,     // opened from run_options::stdout_path
    CLOSED_PIPE, // a pipe whose read end is closed before the child starts
    CLOSED,      // no standard output at all: descriptor 1 is closed
};

// What a writer process sends the child: `bytes`, at most `chunk` bytes per
// write, starting after `delay_ms`. Through a pipe that is the child's
// standard input, or through the FIFO at `fifo_path`, which the writer opens
// for writing only after the delay. A writer still at work when the child
// has ended is killed.
struct input_feed {
    std::string bytes;
    size_t chunk = 65536;
    int delay_ms = 0;
    std::string fifo_path; // empty: the child's standard input
};

struct run_options {
    std::string program;
    // The whole argument vector, argv[0] included; empty means none at all.
    std::vector<std::string> argv;
    stdout_mode output = stdout_mode::CAPTURE;
    std::string stdout_path; // for stdout_mode::TO_FILE
    bool fed = false;        // whether `feed` writes the child's input
    input_feed feed;
    int time_limit_seconds = 30;
};

struct run_result {
    std::string out;
    std::string err;
    bool exited = false;     // ended by exit, not by a signal
    int exit_status = -1;    // when exited
    int signal = 0;          // the signal that ended it, otherwise 0
    bool timed_out = false;  // killed by the time limit
    std::string setup_error; // non-empty when the child could not be started
};

run_result run_program(const run_options& options);

// True in a cross build, where run_program starts the built programs under
// the emulator: a host shell or /usr/bin/time cannot exec them itself.
bool programs_run_under_emulator();

// The built dovrin with argv[0] = its path and the given arguments.
run_result run_dovrin(const std::vector<std::string>& args);

// The built dovrin on one file, with its standard output as `output`.
run_result run_dovrin_on(const std::string& path, stdout_mode output = stdout_mode::CAPTURE,
                         const std::string& stdout_path = "");

// The built dovrin-pack with argv[0] = its path and the given arguments, with
// its standard output as `output`.
run_result run_dovrin_pack(const std::vector<std::string>& args,
                           stdout_mode output = stdout_mode::CAPTURE,
                           const std::string& stdout_path = "");

// The built dovrin on `path` (such as /dev/stdin, or the feed's FIFO) while
// `feed` writes its input.
run_result run_dovrin_fed(const std::string& path, const input_feed& feed);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when this goes out of scope.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};

// Writes `bytes` to the file `name` in `dir` and returns its path.
std::string write_file_in(const scratch_dir& dir, const std::string& name,
                          const std::string& bytes);

// Splits text into lines, each keeping its '\n'; a last line without one is
// returned as it is.
std::vector<std::string> split_lines(const std::string& text);
