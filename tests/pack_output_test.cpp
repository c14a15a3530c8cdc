// dovrin-pack's -o on POSIX, end to end through the built program: what it
// follows (symlinks), what it refuses and leaves exactly as it was (devices,
// FIFOs, sockets, directories, a read-only file, a locked folder, an owner
// it cannot keep), what the new file keeps (owner, group, mode), and that
// no ending signal leaves its temporary file behind.
#include "pack_program_support.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string TEXT = "[Main]\nWidth=640\nScale=1.500000\nTags=ab\nTags=\n";
const std::string OLD_BYTES = "the old bytes";
// What a pack of TEXT with --new says on standard error.
const std::string TEXT_SUMMARY =
    "changed: 0 value(s), +0/-0 element(s), +3/-0 key(s), +1/-0 section(s)\n";

struct stat status_of(const std::string& path)
{
    struct stat status = {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return status;
}

std::string link_text(const std::string& path)
{
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// What `--new TEXT` packs into, made once by the program itself.
std::string packed_text(const scratch_dir& dir)
{
    std::string ini = write_file_in(dir, "expected.ini", TEXT);
    run_result run = run_dovrin_pack({"--new", ini});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    unlink(ini.c_str());
    return run.out;
}

// OUT given as a symlink (or a chain of them): the file at the end is
// written, each link stays as it was, and no temporary file is left in any
// folder on the way.
TEST(PackOutputLinks, TheTargetIsReplacedAndTheLinksKept)
{
    struct link_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links; // name -> target text
        std::string out;                                        // the -o name
        std::string target;                                     // the file written
        bool dangling = false;                                  // the target does not exist yet
    };
    scratch_dir dir;
    const std::string expected = packed_text(dir);
    const std::string& d = dir.path;
    const std::vector<link_case> cases = {
        {"a relative link into another folder",
         {{"link.reg", "sub/target.reg"}},
         "link.reg",
         "sub/target.reg"},
        {"a chain: relative to its own folder, then absolute",
         {{"first.reg", "sub/second.reg"}, {"sub/second.reg", d + "/other/target.reg"}},
         "first.reg",
         "other/target.reg"},
        {"a relative link with .. inside a folder",
         {{"sub/up.reg", "../other/up-target.reg"}},
         "sub/up.reg",
         "other/up-target.reg"},
        {"a dangling link: its target is made",
         {{"dangling.reg", "other/new.reg"}},
         "dangling.reg",
         "other/new.reg",
         true},
    };
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/other").c_str(), 0755), 0);
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, target] : c.links) {
            ASSERT_EQ(symlink(target.c_str(), (d + "/" + name).c_str()), 0);
        }
        if (!c.dangling) {
            write_file_in(dir, c.target, OLD_BYTES);
        }
        std::vector<std::string> top = names_in(d);
        std::vector<std::string> sub = names_in(d + "/sub");
        std::vector<std::string> other = names_in(d + "/other");
        if (c.dangling) {
            other.push_back("new.reg");
            std::sort(other.begin(), other.end());
        }
        run_result run = run_dovrin_pack({"--new", ini, "-o", d + "/" + c.out});
        expect_status(run, 0);
        EXPECT_EQ(run.err, TEXT_SUMMARY);
        EXPECT_TRUE(read_file(d + "/" + c.target) == expected);
        for (const auto& [name, target] : c.links) {
            EXPECT_TRUE(S_ISLNK(status_of(d + "/" + name).st_mode)) << name;
            EXPECT_EQ(link_text(d + "/" + name), target);
        }
        EXPECT_EQ(names_in(d), top);
        EXPECT_EQ(names_in(d + "/sub"), sub);
        EXPECT_EQ(names_in(d + "/other"), other);
    }
}

TEST(PackOutputLinks, ALoopOfLinksIsRefused)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    std::string a = dir.path + "/a.reg";
    ASSERT_EQ(symlink("b.reg", a.c_str()), 0);
    ASSERT_EQ(symlink("a.reg", (dir.path + "/b.reg").c_str()), 0);
    run_result run = run_dovrin_pack({"--new", ini, "-o", a});
    expect_status(run, 1);
    EXPECT_EQ(run.err, "failed: cannot write '" + a + "': Too many levels of symbolic links\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a.reg", "b.reg", "t.ini"}));
}

// What is not a regular file is refused before anything is written and
// left as it was: the same inode, type and device number, with nothing new
// beside it. Run as root in CI, where the old program replaced them.
TEST(PackOutputRefusals, WhatIsNotARegularFileIsLeftAsItWas)
{
    scratch_dir dir;
    const std::string& d = dir.path;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    std::string fifo = d + "/fifo.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string folder = d + "/folder.reg";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string socket_path = d + "/socket.reg";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string null_link = d + "/null.reg";
    ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);
    std::string fifo_link = d + "/fifo-link.reg";
    ASSERT_EQ(symlink("fifo.reg", fifo_link.c_str()), 0);
    // The program's own standard output, which is the capturing pipe.
    std::string stdout_link = d + "/stdout.reg";
    ASSERT_EQ(symlink("/proc/self/fd/1", stdout_link.c_str()), 0);

    const std::string device = "it is a device, not a regular file (left as it is)";
    const std::string a_fifo = "it is a FIFO, not a regular file (left as it is)";
    const struct {
        std::string out;
        std::string checked; // the file that must stay as it was
        std::string reason;
    } cases[] = {
        {"/dev/null", "/dev/null", device},
        {null_link, "/dev/null", device},
        {fifo, fifo, a_fifo},
        {fifo_link, fifo, a_fifo},
        {stdout_link, stdout_link, a_fifo},
        {socket_path, socket_path, "it is a socket, not a regular file (left as it is)"},
        {folder, folder, "Is a directory"},
        {folder + "/", folder, "Is a directory"},
        {"/", "/", "Is a directory"},
    };
    std::vector<std::string> before = names_in(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        struct stat old_status = status_of(c.checked);
        run_result run = run_dovrin_pack({"--new", ini, "-o", c.out});
        expect_status(run, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "failed: cannot write '" + c.out + "': " + c.reason + "\n");
        struct stat new_status = status_of(c.checked);
        EXPECT_EQ(new_status.st_ino, old_status.st_ino);
        EXPECT_EQ(new_status.st_mode, old_status.st_mode);
        EXPECT_EQ(new_status.st_rdev, old_status.st_rdev);
        EXPECT_EQ(names_in(d), before);
        EXPECT_EQ(names_in(folder), std::vector<std::string>{});
    }
    close(listener);
}

// Owner, group and mode of the file replaced, set on the new one: owner and
// group first, so that a set-user-ID bit ends up on a file of its own
// owner, never on one of root.
TEST(PackOutputOwners, OwnerGroupAndModeAreKept)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of other owners to pack over";
    }
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    const struct {
        uid_t owner;
        gid_t group;
        mode_t mode;
    } cases[] = {
        {12345, 23456, 0640}, {12345, 0, 04755},  {0, 23456, 02775},
        {0, 0, 0600},         {4321, 4321, 0200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + ":" + std::to_string(c.group) + " mode " +
                     std::to_string(c.mode));
        std::string out = write_file_in(dir, "out.reg", OLD_BYTES);
        ASSERT_EQ(chown(out.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        ino_t old_inode = status_of(out).st_ino;
        run_result run = run_dovrin_pack({"--new", ini, "-o", out});
        expect_status(run, 0);
        struct stat status = status_of(out);
        EXPECT_NE(status.st_ino, old_inode); // a new file, not the old one rewritten
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_NE(read_file(out), OLD_BYTES);
        unlink(out.c_str());
    }
}

TEST(PackOutputOwners, ANewFileTakesTheUmask)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    std::string out = dir.path + "/new.reg";
    run_options options;
    options.program = "/bin/sh";
    options.argv = {
        "sh", "-c", "umask 027 && exec \"$0\" --new \"$1\" -o \"$2\"", DOVRIN_PACK_BINARY,
        ini,  out};
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    expect_status(run_program(options), 0);
    EXPECT_EQ(status_of(out).st_mode & 07777, 0640u);
}

// Root writes any file: a file without any write bit is still refused, as
// one that is meant to stay as it is.
TEST(PackOutputRefusals, AFileWithoutWriteBitsIsRefusedEvenForRoot)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    std::string out = write_file_in(dir, "out.reg", OLD_BYTES);
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    run_result run = run_dovrin_pack({"--new", ini, "-o", out});
    expect_status(run, 1);
    EXPECT_EQ(run.err, "failed: cannot write '" + out +
                           "': it is read-only (no write permission for this user)\n");
    EXPECT_EQ(read_file(out), OLD_BYTES);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.reg", "t.ini"}));
}

// A user who is not root (nobody, started by root through setpriv): each
// cause is named and refused before anything is written; a file of their
// own in a folder they may write is replaced with its owner kept.
TEST(PackOutputRefusals, AnotherUserIsRefusedWhatTheyCannotReplaceWhole)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make the files of another user and to run as nobody";
    }
    if (programs_run_under_emulator() || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no setpriv to start the program as nobody";
    }
    constexpr uid_t NOBODY = 65534;
    constexpr gid_t NOGROUP = 65534;
    scratch_dir dir;
    const std::string& d = dir.path;
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    ASSERT_EQ(mkdir((d + "/locked").c_str(), 0755), 0);
    // A folder of nobody's that nobody may write and enter but not list.
    std::string blind = d + "/blind";
    ASSERT_EQ(mkdir(blind.c_str(), 0755), 0);
    ASSERT_EQ(chown(blind.c_str(), NOBODY, NOGROUP), 0);
    const struct {
        std::string name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string reason; // empty: replaced
    } cases[] = {
        {"read-only.reg", NOBODY, NOGROUP, 0444,
         "it is read-only (no write permission for this user)"},
        {"roots.reg", 0, 0, 0666,
         "its owner and group cannot be given by this user to the new file that replaces it"},
        {"other-group.reg", NOBODY, 0, 0664,
         "its owner and group cannot be given by this user to the new file that replaces it"},
        {"locked/mine.reg", NOBODY, NOGROUP, 0644,
         "no permission to create and rename files in its folder"},
        {"mine.reg", NOBODY, NOGROUP, 0640, ""},
        {"blind/mine.reg", NOBODY, NOGROUP, 0600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = write_file_in(dir, c.name, OLD_BYTES);
        ASSERT_EQ(chown(out.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        ASSERT_EQ(chmod(blind.c_str(), 0333), 0);
        std::vector<std::string> top = names_in(d);
        std::vector<std::string> in_blind = names_in(blind);
        std::vector<std::string> locked = names_in(d + "/locked");
        run_options options;
        options.program = "/usr/bin/setpriv";
        options.argv = {"setpriv",
                        "--reuid=65534",
                        "--regid=65534",
                        "--clear-groups",
                        DOVRIN_PACK_BINARY,
                        "--new",
                        ini,
                        "-o",
                        out};
        run_result run = run_program(options);
        struct stat status = status_of(out);
        if (c.reason.empty()) {
            expect_status(run, 0);
            EXPECT_NE(read_file(out), OLD_BYTES);
            EXPECT_EQ(status.st_uid, NOBODY);
            EXPECT_EQ(status.st_gid, NOGROUP);
            EXPECT_EQ(status.st_mode & 07777, c.mode);
        } else {
            expect_status(run, 1);
            EXPECT_EQ(run.err, "failed: cannot write '" + out + "': " + c.reason + "\n");
            EXPECT_EQ(read_file(out), OLD_BYTES);
            EXPECT_EQ(status.st_uid, c.owner);
        }
        EXPECT_EQ(names_in(d), top);
        EXPECT_EQ(names_in(d + "/locked"), locked);
        EXPECT_EQ(names_in(blind), in_blind);
    }
}

// The other names of a hard-linked OUT keep the old bytes, and a note says
// so; the pack itself succeeds.
TEST(PackOutputLinks, AHardLinkKeepsTheOldBytesWithANote)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    std::string out = write_file_in(dir, "out.reg", OLD_BYTES);
    std::string other = dir.path + "/other.reg";
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    run_result run = run_dovrin_pack({"--new", ini, "-o", out});
    expect_status(run, 0);
    EXPECT_EQ(split_lines(run.err).at(0), "note: '" + out +
                                              "' has 1 other name(s) (hard links), which keep "
                                              "the old bytes\n");
    EXPECT_EQ(read_file(other), OLD_BYTES);
    EXPECT_NE(read_file(out), OLD_BYTES);
}

// The longest names a folder takes (255 bytes here), ASCII and UTF-8
// whose cut for the temporary name falls inside a character: packed, and
// nothing else left in the folder.
TEST(PackOutputNames, TheLongestNameCanBeWritten)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    std::string utf8 = "x";
    while (utf8.size() < 255) {
        utf8 += "\xC3\xA9"; // é: byte 236, where the cut falls, is inside one
    }
    for (const std::string& name : {std::string(255, 'n'), utf8, std::string(236, 'm')}) {
        SCOPED_TRACE(name.size());
        std::string out = dir.path + "/" + name;
        std::vector<std::string> expected = {name, "t.ini"};
        std::sort(expected.begin(), expected.end());
        for (bool existing : {false, true}) {
            run_result run = run_dovrin_pack({"--new", ini, "-o", out});
            expect_status(run, 0);
            EXPECT_EQ(run.err, TEXT_SUMMARY);
            EXPECT_EQ(names_in(dir.path), expected) << existing;
        }
        unlink(out.c_str());
    }
}

TEST(PackOutputNames, DashIsStandardOutput)
{
    scratch_dir dir;
    std::string expected = packed_text(dir);
    std::string ini = write_file_in(dir, "t.ini", TEXT);
    run_result run = run_dovrin_pack({"--new", ini, "-o", "-"});
    expect_status(run, 0);
    EXPECT_TRUE(run.out == expected);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"t.ini"});
}

// ---- While the temporary file is being written.

// A text of `megabytes` of long strings, so that writing and flushing the
// file takes long enough for a signal to land while the temporary exists.
std::string large_text(size_t megabytes)
{
    std::string text = "[Big]\n";
    std::string value(65000, 'v');
    for (size_t i = 0; text.size() < (megabytes << 20); ++i) {
        text.append("k").append(std::to_string(i)).append("=").append(value).append("\n");
    }
    return text;
}

// The child as from a plain shell: its standard streams on /dev/null, every
// signal at its default action and none blocked.
void as_from_a_shell(void*)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        signal(signal_number, SIG_DFL);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
}

// Waits (up to 60 s) until a file whose name starts with `prefix` is made
// in the watched folder. Returns false on a timeout.
bool wait_for_creation(int watch, const std::string& prefix)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 60000) != 1) {
            return false;
        }
        ssize_t got = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

struct signalled_run {
    bool caught_writing = false; // the signal was sent while the temporary existed
    int status = 0;
};

// Runs the pack of `ini` onto `out` and sends `signal_number` the moment its
// temporary file appears in the folder.
signalled_run signal_while_writing(const std::string& folder, const std::string& ini,
                                   const std::string& out, const std::string& out_name,
                                   int signal_number)
{
    signalled_run result;
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    pid_t child = start_dovrin_pack({"--new", ini, "-o", out}, as_from_a_shell, nullptr);
    result.caught_writing = wait_for_creation(watch, out_name.substr(0, 200));
    kill(child, result.caught_writing ? signal_number : SIGKILL);
    waitpid(child, &result.status, 0);
    close(watch);
    return result;
}

TEST(PackOutputSignals, EveryEndingSignalRemovesTheTemporaryFile)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "the signal would reach the emulator, not the program";
    }
    scratch_dir dir;
    std::string ini = write_file_in(dir, "big.ini", large_text(48));
    std::string out = write_file_in(dir, "out.reg", OLD_BYTES);
    const std::vector<std::string> before = names_in(dir.path);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ, SIGXCPU, SIGALRM,
                              SIGUSR1, SIGUSR2, SIGBUS}) {
        SCOPED_TRACE(strsignal(signal_number));
        signalled_run run = signal_while_writing(dir.path, ini, out, "out.reg.", signal_number);
        ASSERT_TRUE(run.caught_writing) << "no temporary file appeared";
        EXPECT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
        EXPECT_EQ(WTERMSIG(run.status), signal_number);
        EXPECT_EQ(names_in(dir.path), before);
        EXPECT_EQ(read_file(out), OLD_BYTES);
    }
}

// SIGKILL cannot be caught: what it leaves is named by the pattern the man
// page gives, NAME.dovrin-pack-XXXXXX beside the target, with NAME cut short
// where the whole would pass 255 bytes.
TEST(PackOutputSignals, ALeftoverAfterSigkillIsRecognisable)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "the signal would reach the emulator, not the program";
    }
    scratch_dir dir;
    std::string ini = write_file_in(dir, "big.ini", large_text(16));
    std::string utf8 = "x";
    while (utf8.size() < 255) {
        utf8 += "\xC3\xA9"; // é
    }
    // Each name with the part the temporary name keeps: all of a short one,
    // 236 bytes of a 255-byte one, cut back to 235 before a character.
    const std::pair<std::string, std::string> names[] = {
        {"out.reg", "out.reg"},
        {std::string(255, 'n'), std::string(236, 'n')},
        {utf8, utf8.substr(0, 235)},
    };
    for (const auto& [name, kept] : names) {
        SCOPED_TRACE(name.size());
        std::string out = write_file_in(dir, name, OLD_BYTES);
        std::vector<std::string> before = names_in(dir.path);
        signalled_run run = signal_while_writing(dir.path, ini, out, kept, SIGKILL);
        ASSERT_TRUE(run.caught_writing);
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL);
        std::vector<std::string> after = names_in(dir.path);
        std::vector<std::string> left;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(left));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].substr(0, kept.size()), kept);
        EXPECT_TRUE(std::regex_match(left[0].substr(kept.size()),
                                     std::regex("\\.dovrin-pack-[A-Za-z0-9]{6}")))
            << left[0];
        EXPECT_EQ(read_file(out), OLD_BYTES);
        unlink((dir.path + "/" + left[0]).c_str());
        unlink(out.c_str());
    }
}

// A file-size limit raises SIGXFSZ in the write itself, and ends the
// process; ignored, the write fails with EFBIG instead, which is reported
// with OUT's name. Neither leaves anything behind.
TEST(PackOutputSignals, AFileSizeLimitEndsOrFailsTheRunCleanly)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    scratch_dir dir;
    std::string ini = write_file_in(dir, "big.ini", large_text(2));
    std::string out = write_file_in(dir, "out.reg", OLD_BYTES);
    const std::vector<std::string> before = names_in(dir.path);
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
        run_options options;
        options.program = "/bin/bash";
        options.argv = {"bash",
                        "-c",
                        std::string(ignored ? "trap '' XFSZ; " : "") +
                            "ulimit -f 1024 && exec \"$0\" --new \"$1\" -o \"$2\"",
                        DOVRIN_PACK_BINARY,
                        ini,
                        out};
        run_result run = run_program(options);
        if (ignored) {
            expect_status(run, 1);
            EXPECT_EQ(run.err, "failed: cannot write '" + out + "': File too large\n");
        } else {
            EXPECT_FALSE(run.exited);
            EXPECT_EQ(run.signal, SIGXFSZ);
        }
        EXPECT_EQ(names_in(dir.path), before);
        EXPECT_EQ(read_file(out), OLD_BYTES);
    }
}

// OUT changed by another program while the new bytes are being written:
// replaced by another regular file, or by a FIFO. Right before the rename
// it is looked at again, and the pack gives up, leaving what is there now.
TEST(PackOutputWhileWriting, AnOutReplacedMeanwhileIsLeftAsItIsNow)
{
    scratch_dir dir;
    std::string ini = write_file_in(dir, "big.ini", large_text(48));
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "another file");
        std::string out = write_file_in(dir, "out.reg", OLD_BYTES);
        std::string other = write_file_in(dir, "other.reg", "someone else's bytes");
        std::string fifo_path = dir.path + "/fifo";
        ASSERT_EQ(mkfifo(fifo_path.c_str(), 0644), 0);
        int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CREATE), 0);
        run_options options;
        options.program = DOVRIN_PACK_BINARY;
        options.argv = {DOVRIN_PACK_BINARY, "--new", ini, "-o", out};
        // run_program waits for the program, so the swap runs in a process
        // of its own: it waits for the temporary file, then puts the other
        // file in OUT's place.
        pid_t swapper = fork();
        if (swapper == 0) {
            bool seen = wait_for_creation(watch, "out.reg.dovrin-pack-");
            _exit(seen && rename((fifo ? fifo_path : other).c_str(), out.c_str()) == 0 ? 0 : 1);
        }
        run_result run = run_program(options);
        int swapped = 0;
        waitpid(swapper, &swapped, 0);
        close(watch);
        ASSERT_TRUE(WIFEXITED(swapped) && WEXITSTATUS(swapped) == 0) << "no swap";
        expect_status(run, 1);
        EXPECT_EQ(run.err, "failed: cannot write '" + out +
                               "': another file took its place while the new bytes were written "
                               "(left as it is)\n");
        struct stat status = status_of(out);
        EXPECT_EQ(S_ISFIFO(status.st_mode), fifo);
        if (!fifo) {
            EXPECT_EQ(read_file(out), "someone else's bytes");
        }
        std::vector<std::string> left = names_in(dir.path);
        EXPECT_EQ(left, fifo ? (std::vector<std::string>{"big.ini", "other.reg", "out.reg"})
                             : (std::vector<std::string>{"big.ini", "fifo", "out.reg"}));
        unlink(out.c_str());
        unlink(other.c_str());
        unlink(fifo_path.c_str());
    }
}

// A full disk: a 64 KiB tmpfs mounted in a mount namespace of the child's
// own (root only), too small for the file. The message names OUT and the
// cause; OUT keeps its old bytes and nothing else is left in the folder.
TEST(PackOutputWhileWriting, AFullDiskIsReportedWithOutsName)
{
    if (programs_run_under_emulator()) {
        GTEST_SKIP() << "a host shell cannot start the cross-built program";
    }
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and unshare to mount a small file system";
    }
    scratch_dir dir;
    std::string ini = write_file_in(dir, "big.ini", large_text(2));
    std::string small = dir.path + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    run_options options;
    options.program = "/usr/bin/unshare";
    options.argv = {"unshare",
                    "-m",
                    "bash",
                    "-c",
                    "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; echo mounted; "
                    "printf old > \"$1/out.reg\"; \"$0\" --new \"$2\" -o \"$1/out.reg\"; "
                    "status=$?; ls -A \"$1\"; cat \"$1/out.reg\"; exit $status",
                    DOVRIN_PACK_BINARY,
                    small,
                    ini};
    run_result run = run_program(options);
    if (run.out.rfind("mounted\n", 0) != 0) {
        GTEST_SKIP() << "no tmpfs could be mounted here: " << run.err;
    }
    expect_status(run, 1);
    EXPECT_EQ(run.err, "failed: cannot write '" + small + "/out.reg': No space left on device\n");
    EXPECT_EQ(run.out, "mounted\nout.reg\nold");
}

} // namespace
