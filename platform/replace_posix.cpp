// The POSIX layer's replacement of a whole file through a temporary one
// beside it, for dovrin-pack -o.
//
// write_file_replacing, step by step:
//   1. resolve_output: OUT is followed through its chain of symlinks
//      (relative ones against their own folder) to the name the new file
//      takes; a device, FIFO, socket or directory there is refused, and so
//      is a link whose target has no such name (one into /proc/self/fd).
//   2. check_permissions: an existing OUT needs a write bit for this user
//      (for root, any write bit), its folder must let this user create and
//      rename a file, and its owner and group must be ones this user can
//      give a new file (root: any). Nothing has been written yet.
//   3. The temporary file NAME.dovrin-pack-XXXXXX is made beside it with
//      O_CREAT|O_EXCL|O_NOFOLLOW, under the guard that removes it on any
//      ending signal (guards_posix.h); NAME is shortened when the whole
//      would pass the folder's longest name.
//   4. The old owner and group are given first, then the old mode, so that
//      a set-user-ID bit is only ever set on a file of its own owner; then
//      the bytes, fsync, close.
//   5. OUT is looked at again: if another file has taken its place since
//      step 1, nothing is renamed. Otherwise the rename, then fsync of the
//      folder that records it.
// Every failure names OUT and the cause, never the temporary name, and
// removes the temporary file.
#include "platform/guards_posix.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <vector>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

namespace {

// As the kernel's own limit on a chain of symlinks (Linux: 40).
constexpr int SYMLINK_HOPS = 40;
constexpr const char TEMPORARY_MARK[] = ".dovrin-pack-";
constexpr size_t RANDOM_LENGTH = 6;
constexpr size_t TEMPORARY_ADDED = sizeof TEMPORARY_MARK - 1 + RANDOM_LENGTH;
constexpr int NAME_ATTEMPTS = 100;

// Where the new file goes: the name at the end of OUT's symlinks.
struct output_place {
    std::string folder; // "." for a name without a folder
    std::string name;
    bool exists = false;
    struct stat file = {}; // lstat of the file when it exists
};

bool refuse(output_check* check, output_refusal refusal, int error = 0)
{
    check->refusal = refusal;
    check->error = error;
    return false;
}

bool refuse_system(output_check* check, int error)
{
    return refuse(check, output_refusal::SYSTEM_ERROR, error);
}

// Anything but a regular file is left as it is.
bool refuse_by_type(mode_t mode, output_check* check)
{
    if (S_ISDIR(mode)) {
        return refuse_system(check, EISDIR);
    }
    if (S_ISFIFO(mode)) {
        return refuse(check, output_refusal::FIFO);
    }
    if (S_ISSOCK(mode)) {
        return refuse(check, output_refusal::SOCKET);
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return refuse(check, output_refusal::DEVICE);
    }
    return refuse(check, output_refusal::NOT_A_NAME);
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_link(const std::string& path, std::string* target)
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Follows the chain from `path` by hand, each relative link against the
// folder holding it, so that the new file is made beside the real target.
bool follow_links(const char* path, output_place* place, output_check* check)
{
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                return refuse_system(check, errno);
            }
            place->exists = false; // a new file, or a dangling link's target
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            place->exists = true;
            place->file = status;
            break;
        }
        std::string target;
        if (hops == SYMLINK_HOPS) {
            return refuse_system(check, ELOOP);
        }
        if (!read_link(current, &target)) {
            return refuse_system(check, errno);
        }
        current = !target.empty() && target[0] == '/' ? target : folder_of(current) + "/" + target;
    }
    place->folder = folder_of(current);
    place->name = name_in_folder(current);
    return true;
}

bool resolve_output(const char* path, output_place* place, output_check* check)
{
    struct stat followed;
    bool reachable = stat(path, &followed) == 0;
    if (!reachable && errno != ENOENT) {
        return refuse_system(check, errno);
    }
    if (reachable && !S_ISREG(followed.st_mode)) {
        return refuse_by_type(followed.st_mode, check);
    }
    if (!follow_links(path, place, check)) {
        return false;
    }
    if (place->name.empty() || place->name == "." || place->name == "..") {
        return refuse_system(check, EISDIR); // a name ending in '/' names a folder
    }
    // The kernel's own walk and ours must end at one file: a magic link
    // (/proc/self/fd/N) leads the kernel where no name does.
    bool same = reachable == place->exists &&
                (!reachable ||
                 (followed.st_dev == place->file.st_dev && followed.st_ino == place->file.st_ino));
    if (!same) {
        return refuse(check, output_refusal::NOT_A_NAME);
    }
    return true;
}

// A descriptor of the folder for the *at calls, and for fsync when it can
// be read (a folder this user may write but not list still takes the file).
int open_folder(const output_place& place, bool* syncable, output_check* check)
{
    *syncable = true;
    int folder = open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    if (folder < 0 && errno == EACCES) {
        *syncable = false;
        folder = open(place.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#endif
    if (folder < 0) {
        refuse_system(check, errno);
    }
    return folder;
}

bool in_my_groups(gid_t group)
{
    if (group == getegid()) {
        return true;
    }
    int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == group) {
            return true;
        }
    }
    return false;
}

// A user who is not root can make a file only of their own user and of
// one of their groups.
bool can_give_owner(const struct stat& file)
{
    return geteuid() == 0 || (file.st_uid == geteuid() && in_my_groups(file.st_gid));
}

bool check_permissions(int folder, const output_place& place, output_check* check)
{
    if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return errno == EACCES ? refuse(check, output_refusal::FOLDER_LOCKED)
                               : refuse_system(check, errno);
    }
    if (!place.exists) {
        return true;
    }
    // Root may write any file: what counts for it is whether any write bit
    // says that the file is meant to be written.
    if (geteuid() == 0) {
        if ((place.file.st_mode & 0222) == 0) {
            return refuse(check, output_refusal::READ_ONLY);
        }
    } else if (faccessat(folder, place.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return errno == EACCES ? refuse(check, output_refusal::READ_ONLY)
                               : refuse_system(check, errno);
    }
    if (!can_give_owner(place.file)) {
        return refuse(check, output_refusal::OWNER_NOT_KEPT);
    }
    check->other_names = place.file.st_nlink > 1 ? place.file.st_nlink - 1 : 0;
    return true;
}

// The permissions a new file gets from open(..., 0666): the umask read and
// put back at once.
mode_t default_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// On Linux from fstatfs: glibc's fpathconf reads the mount table with
// sscanf, which would take the whole of scanf and strtof into both static
// programs (150 KB of dovrin's 1 MB).
size_t longest_name(int folder)
{
#if defined(__linux__)
    struct statfs folder_system;
    long longest = fstatfs(folder, &folder_system) == 0 ? long{folder_system.f_namelen} : -1;
#else
    long longest = fpathconf(folder, _PC_NAME_MAX);
#endif
    return longest <= 0 || longest > NAME_MAX ? size_t{NAME_MAX} : static_cast<size_t>(longest);
}

// How much of `name` the temporary name keeps: all of it when it fits,
// else as much as fits, cut before a UTF-8 character rather than inside it.
size_t kept_name_length(const std::string& name, size_t longest)
{
    size_t room = longest > TEMPORARY_ADDED ? longest - TEMPORARY_ADDED : 0;
    if (name.size() <= room) {
        return name.size();
    }
    size_t kept = room;
    while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    return kept;
}

void random_letters(char* letters, size_t count, unsigned attempt)
{
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[RANDOM_LENGTH] = {};
    if (getentropy(bytes, count) != 0) {
        // No entropy: the process id and the attempt still differ per try.
        unsigned long mixed = static_cast<unsigned long>(getpid()) * 2654435761u + attempt;
        for (size_t i = 0; i < count; ++i, mixed /= 62) {
            bytes[i] = static_cast<unsigned char>(mixed % 62);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        letters[i] = ALPHABET[bytes[i] % (sizeof ALPHABET - 1)];
    }
}

// Makes the temporary file, its name in `temporary`. Returns its
// descriptor, or -1 with `check` filled.
int create_temporary(int folder, const std::string& name, size_t kept,
                     char (&temporary)[NAME_MAX + 1], output_check* check)
{
    size_t length = kept + TEMPORARY_ADDED;
    std::memcpy(temporary, name.data(), kept);
    std::memcpy(temporary + kept, TEMPORARY_MARK, sizeof TEMPORARY_MARK - 1);
    temporary[length] = '\0';
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        random_letters(temporary + length - RANDOM_LENGTH, RANDOM_LENGTH, attempt);
        sigset_t mask;
        block_ending_signals(&mask);
        int descriptor =
            openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR);
        int error = errno;
        if (descriptor >= 0) {
            record_temporary_file(temporary);
        }
        restore_signal_mask(&mask);
        if (descriptor >= 0) {
            return descriptor;
        }
        if (error != EEXIST) {
            error == EACCES ? refuse(check, output_refusal::FOLDER_LOCKED)
                            : refuse_system(check, error);
            return -1;
        }
    }
    refuse_system(check, EEXIST);
    return -1;
}

bool write_all(int descriptor, const unsigned char* bytes, size_t size, output_check* check)
{
    while (size != 0) {
        ssize_t written = write(descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return refuse_system(check, errno);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Owner and group first, then the mode: the set-user-ID bit is set only on a
// file that already has the old owner. (The other order would make, for a
// while, a set-user-ID file of this user, root's in a run as root.)
bool take_old_identity(int descriptor, const output_place& place, output_check* check)
{
    if (!place.exists) {
        return fchmod(descriptor, default_file_mode()) == 0 || refuse_system(check, errno);
    }
    if (fchown(descriptor, place.file.st_uid, place.file.st_gid) != 0) {
        return errno == EPERM ? refuse(check, output_refusal::OWNER_NOT_KEPT)
                              : refuse_system(check, errno);
    }
    return fchmod(descriptor, place.file.st_mode & 07777) == 0 || refuse_system(check, errno);
}

bool fill_temporary(int descriptor, const output_place& place, const output_piece* pieces,
                    size_t piece_count, output_check* check)
{
    if (!take_old_identity(descriptor, place, check)) {
        return false;
    }
    for (size_t i = 0; i < piece_count; ++i) {
        if (!write_all(descriptor, pieces[i].bytes, pieces[i].size, check)) {
            return false;
        }
    }
    return fsync(descriptor) == 0 || refuse_system(check, errno);
}

// OUT as step 1 found it: the same regular file, or still no file.
bool still_in_place(int folder, const output_place& place, output_check* check)
{
    struct stat now;
    bool exists = fstatat(folder, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        return refuse_system(check, errno);
    }
    bool same = exists == place.exists &&
                (!exists || (S_ISREG(now.st_mode) && now.st_dev == place.file.st_dev &&
                             now.st_ino == place.file.st_ino));
    return same || refuse(check, output_refusal::REPLACED);
}

bool rename_into_place(int folder, const char* temporary, const output_place& place,
                       output_check* check)
{
    sigset_t mask;
    block_ending_signals(&mask);
    bool renamed = renameat(folder, temporary, folder, place.name.c_str()) == 0;
    int error = errno;
    if (renamed) {
        record_temporary_file(nullptr);
    }
    restore_signal_mask(&mask);
    return renamed || (error == EACCES ? refuse(check, output_refusal::FOLDER_LOCKED)
                                       : refuse_system(check, error));
}

void remove_temporary(int folder, const char* temporary)
{
    sigset_t mask;
    block_ending_signals(&mask);
    unlinkat(folder, temporary, 0);
    record_temporary_file(nullptr);
    restore_signal_mask(&mask);
}

bool write_through_temporary(int folder, const output_place& place, const output_piece* pieces,
                             size_t piece_count, output_check* check)
{
    char temporary[NAME_MAX + 1];
    size_t kept = kept_name_length(place.name, longest_name(folder));
    guard_temporary_file(folder);
    int descriptor = create_temporary(folder, place.name, kept, temporary, check);
    bool written = descriptor >= 0 && fill_temporary(descriptor, place, pieces, piece_count, check);
    if (descriptor >= 0 && close(descriptor) != 0 && written) {
        written = refuse_system(check, errno);
    }
    bool placed = written && still_in_place(folder, place, check) &&
                  rename_into_place(folder, temporary, place, check);
    if (descriptor >= 0 && !placed) {
        remove_temporary(folder, temporary);
    }
    unguard_temporary_file();
    return placed;
}

// Steps 1 and 2; `folder` receives the open folder on success.
bool prepare_output(const char* path, output_place* place, int* folder, bool* syncable,
                    output_check* check)
{
    *check = output_check{};
    if (!resolve_output(path, place, check)) {
        return false;
    }
    *folder = open_folder(*place, syncable, check);
    if (*folder < 0) {
        return false;
    }
    if (!check_permissions(*folder, *place, check)) {
        close(*folder);
        return false;
    }
    return true;
}

} // namespace

bool check_output_file(const char* path, output_check* check)
{
    output_place place;
    int folder = -1;
    bool syncable = false;
    if (!prepare_output(path, &place, &folder, &syncable, check)) {
        return false;
    }
    close(folder);
    return true;
}

bool write_file_replacing(const char* path, const output_piece* pieces, size_t piece_count,
                          output_check* check)
{
    output_place place;
    int folder = -1;
    bool syncable = false;
    if (!prepare_output(path, &place, &folder, &syncable, check)) {
        return false;
    }
    bool placed = write_through_temporary(folder, place, pieces, piece_count, check);
    if (placed && syncable) {
        fsync(folder); // the rename is only as durable as the entry recording it
    }
    close(folder);
    return placed;
}
