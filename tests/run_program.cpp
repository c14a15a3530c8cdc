#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

struct pipe_ends {
    int read = -1;
    int write = -1;
};

bool open_pipe(pipe_ends* ends)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    *ends = pipe_ends{fds[0], fds[1]};
    return true;
}

void close_fd(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// What the child's standard output becomes, opened before the fork so that
// the child only has to dup2.
bool open_stdout_target(const run_options& options, pipe_ends* out, run_result* result)
{
    switch (options.output) {
    case stdout_mode::CAPTURE:
        return open_pipe(out);
    case stdout_mode::TO_FILE:
        out->write = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (out->write < 0) {
            result->setup_error = "cannot open " + options.stdout_path;
            return false;
        }
        return true;
    case stdout_mode::CLOSED_PIPE:
        if (!open_pipe(out)) {
            return false;
        }
        close_fd(&out->read); // no reader from the start: every write gets EPIPE
        return true;
    case stdout_mode::CLOSED:
        return true;
    }
    return false;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* program, char* const* argv, int stdin_fd, int stdout_fd,
                             int stderr_fd, int report_fd, bool ignore_sigpipe)
{
    if (ignore_sigpipe) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
    }
    if (dup2(stdin_fd, 0) < 0 || dup2(stderr_fd, 2) < 0) {
        _exit(126);
    }
    if (stdout_fd < 0) {
        close(1);
    } else if (dup2(stdout_fd, 1) < 0) {
        _exit(126);
    }
    execve(program, argv, environ);
    int error = errno;
    ssize_t written = write(report_fd, &error, sizeof error);
    (void)written;
    _exit(127);
}

// Runs in the writer process, a fork of the test that never execs.
[[noreturn]] void write_feed(const input_feed& feed, int descriptor)
{
    if (feed.delay_ms > 0) {
        timespec delay{feed.delay_ms / 1000, (feed.delay_ms % 1000) * 1000000L};
        nanosleep(&delay, nullptr);
    }
    if (!feed.fifo_path.empty()) {
        descriptor = open(feed.fifo_path.c_str(), O_WRONLY);
    }
    size_t done = 0;
    while (descriptor >= 0 && done < feed.bytes.size()) {
        size_t length = std::min(feed.chunk, feed.bytes.size() - done);
        ssize_t written = write(descriptor, feed.bytes.data() + done, length);
        if (written < 0 && errno != EINTR) {
            _exit(1);
        }
        done += written > 0 ? static_cast<size_t>(written) : 0;
    }
    _exit(descriptor >= 0 ? 0 : 1);
}

// Starts the writer before any other pipe is opened, so that it holds no end
// of the child's standard output or error. Returns the descriptor the child
// reads as standard input (the read end of the feed's pipe, or /dev/null when
// the feed goes through a FIFO), or -1.
int start_feed(const run_options& options, pid_t* writer)
{
    if (!options.fed || !options.feed.fifo_path.empty()) {
        *writer = options.fed ? fork() : -1;
        if (*writer == 0) {
            write_feed(options.feed, -1);
        }
        return open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    pipe_ends in;
    if (!open_pipe(&in)) {
        return -1;
    }
    *writer = fork();
    if (*writer == 0) {
        close(in.read); // a child that stops reading makes the writer's writes fail
        write_feed(options.feed, in.write);
    }
    close_fd(&in.write);
    return in.read;
}

void stop_feed(pid_t writer)
{
    if (writer > 0) {
        kill(writer, SIGKILL);
        while (waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Reads both pipes until the child closes them or the deadline passes.
bool drain(int* out_fd, int* err_fd, run_result* result,
           std::chrono::steady_clock::time_point deadline)
{
    char buffer[65536];
    while (*out_fd >= 0 || *err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{*out_fd, POLLIN, 0}, {*err_fd, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        int* ends[2] = {out_fd, err_fd};
        std::string* sinks[2] = {&result->out, &result->err};
        for (int i = 0; i < 2; ++i) {
            if (*ends[i] < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t got = read(*ends[i], buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close_fd(ends[i]);
            }
        }
    }
    return true;
}

void record_status(int status, run_result* result)
{
    if (WIFEXITED(status)) {
        result->exited = true;
        result->exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result->signal = WTERMSIG(status);
    }
}

std::string exec_error(int report_fd)
{
    int error = 0;
    if (read(report_fd, &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        return std::string("cannot run the program: ") + std::strerror(error);
    }
    return "";
}

// What exec_child starts: the program and its argument vector.
struct exec_plan {
    std::string program;
    std::vector<std::string> argv;
};

// The program and argument vector as asked for. A cross build
// (DOVRIN_EMULATOR: the words of CMAKE_CROSSCOMPILING_EMULATOR, qemu-user)
// starts the emulator on the program itself rather than leaving that to
// binfmt_misc, which a machine need not have set up: qemu-user's -0 gives the
// program its argv[0], and an empty vector becomes {""}, which is what Linux
// hands such a program anyway.
exec_plan plan_exec(const run_options& options)
{
#if defined(DOVRIN_EMULATOR)
    std::vector<std::string> argv = {DOVRIN_EMULATOR};
    argv.insert(argv.end(), {"-0", options.argv.empty() ? "" : options.argv[0], options.program});
    if (!options.argv.empty()) {
        argv.insert(argv.end(), options.argv.begin() + 1, options.argv.end());
    }
    return exec_plan{argv[0], argv};
#else
    return exec_plan{options.program, options.argv};
#endif
}

} // namespace

bool programs_run_under_emulator()
{
#if defined(DOVRIN_EMULATOR)
    return true;
#else
    return false;
#endif
}

run_result run_program(const run_options& options)
{
    run_result result;
    exec_plan plan = plan_exec(options);
    std::vector<char*> argv;
    for (std::string& arg : plan.argv) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pipe_ends out, err, report;
    pid_t writer = -1;
    int child_in = start_feed(options, &writer);
    if (child_in < 0 || !open_stdout_target(options, &out, &result) || !open_pipe(&err) ||
        !open_pipe(&report)) {
        if (result.setup_error.empty()) {
            result.setup_error = std::string("setup failed: ") + std::strerror(errno);
        }
        stop_feed(writer);
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        exec_child(plan.program.c_str(), argv.data(), child_in, out.write, err.write, report.write,
                   options.output == stdout_mode::CLOSED_PIPE);
    }
    close(child_in);
    close_fd(&out.write);
    close_fd(&err.write);
    close_fd(&report.write);
    if (child < 0) {
        result.setup_error = std::string("fork failed: ") + std::strerror(errno);
        close_fd(&out.read);
        close_fd(&err.read);
        close_fd(&report.read);
        stop_feed(writer);
        return result;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.time_limit_seconds);
    if (!drain(&out.read, &err.read, &result, deadline)) {
        result.timed_out = true;
        kill(child, SIGKILL);
    }
    close_fd(&out.read);
    close_fd(&err.read);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    stop_feed(writer);
    record_status(status, &result);
    result.setup_error = exec_error(report.read);
    close_fd(&report.read);
    return result;
}

run_result run_dovrin_fed(const std::string& path, const input_feed& feed)
{
    run_options options;
    options.program = DOVRIN_BINARY;
    options.argv = {DOVRIN_BINARY, path};
    options.fed = true;
    options.feed = feed;
    return run_program(options);
}

scratch_dir::scratch_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dovrin-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path = pattern;
    }
}

scratch_dir::~scratch_dir()
{
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::string write_file_in(const scratch_dir& dir, const std::string& name, const std::string& bytes)
{
    std::string path = dir.path + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}
