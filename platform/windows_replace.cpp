// dovrin-pack's OUT on Windows: write_file_replacing.
//
// What OUT names is settled before a byte is written, and refused unless it
// is a file that can be replaced:
// - A symbolic link or a junction is followed, and its target is written (the
//   temporary file beside the target, the link kept): resolve_output takes
//   the final path of the opened file. A link to nothing is refused.
// - A device (NUL, CON, COM1, a volume), a pipe or a folder is refused and
//   left as it was: decided from the name where opening would act on it
//   (a pipe's server sees a client), from the open handle otherwise.
// - A read-only file is refused; so is one this user may not write or delete,
//   and a folder where this user may not make the temporary file.
// check_output_file makes all of these checks and writes nothing, but for
// the folder's: Windows answers that only by making a file there, so a dry
// run cannot see it (the real run refuses with FOLDER_LOCKED).
//
// The new bytes go to a temporary file beside the target, named
// "NAME.dovrin-pack-<process id>-<n>" after OUT's name (NAME shortened,
// never within a character, when the whole would pass 255 bytes of UTF-8,
// the shorter of the Windows and Linux limits), so that any name that can
// exist has one and a leftover shows what made it and for which file. It is
// flushed to storage (FlushFileBuffers), OUT is looked at again (another
// file in its place since the checks is left as it is: REPLACED), then it is
// put in place:
// - a new OUT with MoveFileExW(MOVEFILE_WRITE_THROUGH), without replacing:
//   a file made there meanwhile is not lost;
// - an existing OUT with ReplaceFileW on full paths, which keeps the old
//   file's DACL, creation time and streams (not its owner); the old file goes
//   to a backup name ("NAME.dovrin-pack-<process id>-<n>.old") that is
//   deleted once the new one is in place, and put back should ReplaceFileW
//   fail halfway, where without a backup it may leave no file at all. The
//   attribute bits (hidden, system, not indexed...) are copied by the
//   program itself: ReplaceFileW does not keep them under every Windows
//   (wine drops them). The archive bit is set, as any write sets it: the
//   file has changed since its last backup.
//
// Ctrl+C, Ctrl+Break, closing the console, logging off and shutting down run
// on_console_event while the temporary file exists: it removes that file and
// ends the process as the default handler would (STATUS_CONTROL_C_EXIT). The
// file's full path is prepared before it exists, and a lock keeps the
// handler from running while the file is being made or put in place, so that
// it never finds half a replacement: it waits until OUT is whole, old or new.
#include "platform/platform.h"
#include "platform/windows_errors.h"
#include "platform/windows_layer.h"
#include "platform/windows_text.h"

#include <string>

namespace {

// The temporary file of the write in progress, for the console handler: the
// one piece of mutable global state here, set only while write_file_replacing
// runs. `path` is non-null while the file may exist; `lock` is held by the
// writer while it makes the file or puts it in place, and by the handler.
struct pending_temporary {
    SRWLOCK lock = SRWLOCK_INIT;
    const wchar_t* path = nullptr;
};
pending_temporary pending;

BOOL WINAPI on_console_event(DWORD)
{
    AcquireSRWLockExclusive(&pending.lock);
    if (pending.path != nullptr) {
        // The writer's handle lets it be deleted: it goes when the process
        // ends, which closes that handle.
        DeleteFileW(pending.path);
    }
    // The default handler's end, with nothing of this program run; the lock
    // stays held, so the writer cannot begin to put the file in place.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE; // not reached
}

bool refuse(output_check* check, output_refusal refusal, int error = 0)
{
    check->refusal = refusal;
    check->error = error;
    return false;
}

bool refuse_with_system_error(output_check* check, int error)
{
    return refuse(check, output_refusal::SYSTEM_ERROR, error);
}

// Which file a handle is open on, wherever its names are.
struct file_identity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const file_identity&) const = default;
};

// What OUT turned out to be.
struct output_target {
    std::wstring path; // full, long form: the file written (a link's target)
    bool exists = false;
    DWORD attributes = 0; // of the existing file
    file_identity identity;
};

// The attribute bits the new file takes from the old one; the read-only bit
// is refused before, and the others (compressed, encrypted, sparse...) are
// the file system's, kept or not by ReplaceFileW.
constexpr DWORD COPIED_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_TEMPORARY;

DWORD attributes_for_new_bytes(DWORD old_attributes)
{
    return (old_attributes & COPIED_ATTRIBUTES) | FILE_ATTRIBUTE_ARCHIVE;
}

// The final path of an open file, links and junctions resolved: \\?\C:\...
// or \\?\UNC\...; empty when the system cannot say (a volume with no drive
// letter).
std::wstring final_path_of(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = GetFinalPathNameByHandleW(handle, path.data(),
                                                 static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length); // the size needed, the terminating zero included
    }
    return {};
}

// Whether a directory entry of that name exists although it cannot be
// opened: a symbolic link whose target is missing (FindFirstFileW reads the
// link itself).
bool entry_exists(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

// No access asked for but the attributes: opening changes nothing, and
// FILE_FLAG_BACKUP_SEMANTICS opens a folder too, to be refused by name.
HANDLE open_for_a_look(const std::wstring& path)
{
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether the file open as `handle` can be replaced; what it is goes to
// `target`, how many other names it has to `check`.
bool describe_existing(HANDLE handle, const std::wstring& long_path, output_target* target,
                       output_check* check)
{
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_PIPE) {
        return refuse(check, output_refusal::FIFO);
    }
    if (type != FILE_TYPE_DISK) {
        return refuse(check, output_refusal::DEVICE);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        return refuse_with_system_error(check, last_error_code());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return refuse_with_system_error(check, OUTPUT_IS_A_FOLDER);
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return refuse(check, output_refusal::READ_ONLY);
    }
    target->path = final_path_of(handle);
    if (target->path.empty()) {
        target->path = long_path;
    }
    target->exists = true;
    target->attributes = information.dwFileAttributes;
    target->identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
                        information.nFileIndexLow};
    check->other_names = information.nNumberOfLinks > 1 ? information.nNumberOfLinks - 1 : 0;
    return true;
}

// ReplaceFileW needs to read, write and delete the old file: a DACL that
// refuses any of them refuses the run before a byte is written.
bool check_replaceable(const output_target& target, output_check* check)
{
    HANDLE handle = CreateFileW(target.path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        int error = last_error_code();
        return error == ERROR_ACCESS_DENIED ? refuse(check, output_refusal::READ_ONLY)
                                            : refuse_with_system_error(check, error);
    }
    CloseHandle(handle);
    return true;
}

// What OUT is, or why it is refused.
bool resolve_output(const char* path, output_target* target, output_check* check)
{
    *check = output_check{};
    std::wstring full_path = full_path_of(wide_from_utf8(path));
    if (full_path.empty()) {
        return refuse_with_system_error(check, last_error_code());
    }
    if (names_a_pipe(full_path)) {
        return refuse(check, output_refusal::FIFO);
    }
    if (names_a_device(full_path)) {
        return refuse(check, output_refusal::DEVICE);
    }
    std::wstring long_path = long_path_of(full_path);
    HANDLE handle = open_for_a_look(long_path);
    if (handle == INVALID_HANDLE_VALUE) {
        int error = last_error_code();
        if (error != ERROR_FILE_NOT_FOUND) {
            return refuse_with_system_error(check, error); // a missing folder...
        }
        if (entry_exists(long_path)) {
            return refuse_with_system_error(check, OUTPUT_LINK_IS_BROKEN);
        }
        target->path = long_path;
        return true;
    }
    bool replaceable = describe_existing(handle, long_path, target, check);
    CloseHandle(handle);
    return replaceable && check_replaceable(*target, check);
}

// Whether the name is still the file resolve_output saw: the same file for
// an existing OUT, none for a new one (MoveFileExW makes sure of that).
bool still_the_same(const output_target& target)
{
    if (!target.exists) {
        return true;
    }
    HANDLE handle = open_for_a_look(target.path);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    bool same =
        GetFileInformationByHandle(handle, &information) &&
        target.identity == file_identity{information.dwVolumeSerialNumber,
                                         information.nFileIndexHigh, information.nFileIndexLow};
    CloseHandle(handle);
    return same;
}

// The bytes a UTF-16 unit that is not half of a pair takes in UTF-8 (a lone
// surrogate becomes U+FFFD, three bytes).
size_t utf8_size(wchar_t unit)
{
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

// "<folder>\NAME.dovrin-pack-<pid>-<n><ending>", NAME cut back to fit.
std::wstring name_beside(const std::wstring& target, unsigned attempt, const wchar_t* ending)
{
    constexpr size_t LONGEST_NAME = 255; // bytes of UTF-8
    std::wstring suffix = L".dovrin-pack-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(attempt) + ending; // ASCII: a byte a unit
    size_t name_start = target.rfind(L'\\') + 1;
    size_t kept = 0;
    size_t bytes = suffix.size();
    while (name_start + kept < target.size()) {
        wchar_t unit = target[name_start + kept];
        bool pair = IS_HIGH_SURROGATE(unit) && name_start + kept + 1 < target.size() &&
                    IS_LOW_SURROGATE(target[name_start + kept + 1]);
        size_t size = pair ? 4 : utf8_size(unit);
        if (bytes + size > LONGEST_NAME) {
            break;
        }
        bytes += size;
        kept += pair ? 2 : 1;
    }
    return target.substr(0, name_start + kept) + suffix;
}

// The temporary file, made under the handler's lock so that the handler
// sees it either not yet there or registered.
struct temporary_file {
    std::wstring path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

bool create_temporary(const output_target& target, temporary_file* temporary, output_check* check)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary->path = name_beside(target.path, attempt, L"");
        AcquireSRWLockExclusive(&pending.lock);
        // FILE_SHARE_DELETE: the console handler deletes it while it is open.
        temporary->handle =
            CreateFileW(temporary->path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        int error = temporary->handle == INVALID_HANDLE_VALUE ? last_error_code() : 0;
        if (error == 0) {
            pending.path = temporary->path.c_str();
        }
        ReleaseSRWLockExclusive(&pending.lock);
        if (error == 0) {
            return true;
        }
        if (error == ERROR_ACCESS_DENIED) {
            return refuse(check, output_refusal::FOLDER_LOCKED);
        }
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return refuse_with_system_error(check, error);
        }
    }
    return refuse_with_system_error(check, ERROR_FILE_EXISTS);
}

// The new bytes, the attribute bits of the file they replace, then storage.
int fill_temporary(HANDLE handle, const output_target& target, const output_piece* pieces,
                   size_t piece_count)
{
    for (size_t i = 0; i < piece_count; ++i) {
        if (!write_all(handle, reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size)) {
            return last_error_code();
        }
    }
    if (target.exists) {
        FILE_BASIC_INFO basic{}; // times of zero are left as they are
        basic.FileAttributes = attributes_for_new_bytes(target.attributes);
        if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
            return last_error_code();
        }
    }
    return FlushFileBuffers(handle) ? 0 : last_error_code();
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A backup name that no file has yet.
std::wstring free_backup_name(const output_target& target)
{
    std::wstring backup;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        backup = name_beside(target.path, attempt, L".old");
        if (!exists(backup)) {
            break;
        }
    }
    return backup;
}

// Puts the old bytes back at OUT's name from the backup, should ReplaceFileW
// have moved them there and failed to move the new ones in.
void restore_backup(const std::wstring& target, const std::wstring& backup)
{
    if (!exists(target) && exists(backup)) {
        MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    }
}

// ReplaceFileW moves the old file to the backup name, then the new one to
// OUT's; should the second move fail (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2),
// OUT is missing and its old bytes are at the backup name: they are put back.
int replace_existing(const output_target& target, const std::wstring& replacement)
{
    std::wstring backup = free_backup_name(target);
    if (!ReplaceFileW(target.path.c_str(), replacement.c_str(), backup.c_str(), 0, nullptr,
                      nullptr)) {
        int error = last_error_code();
        restore_backup(target.path, backup);
        return error;
    }
    DeleteFileW(backup.c_str());
    // What ReplaceFileW dropped; the bytes are in place whatever this does.
    DWORD wanted = attributes_for_new_bytes(target.attributes);
    DWORD now = GetFileAttributesW(target.path.c_str());
    if ((now & (COPIED_ATTRIBUTES | FILE_ATTRIBUTE_ARCHIVE)) != wanted) {
        SetFileAttributesW(target.path.c_str(), wanted);
    }
    return 0;
}

// The commit: the temporary file becomes OUT, under the handler's lock.
bool put_in_place(const output_target& target, const std::wstring& temporary, output_check* check)
{
    AcquireSRWLockExclusive(&pending.lock);
    bool placed = false;
    if (!still_the_same(target)) {
        refuse(check, output_refusal::REPLACED);
    } else if (!target.exists) {
        placed = MoveFileExW(temporary.c_str(), target.path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
        int error = placed ? 0 : last_error_code();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            refuse(check, output_refusal::REPLACED); // a file was made there meanwhile
        } else if (error != 0) {
            refuse_with_system_error(check, error);
        }
    } else {
        int error = replace_existing(target, temporary);
        placed = error == 0;
        if (!placed) {
            refuse_with_system_error(check, error);
        }
    }
    if (!placed) {
        DeleteFileW(temporary.c_str());
    }
    pending.path = nullptr;
    ReleaseSRWLockExclusive(&pending.lock);
    return placed;
}

// Writes the temporary file and puts it in place.
bool write_and_replace(const output_target& target, const output_piece* pieces, size_t piece_count,
                       output_check* check)
{
    temporary_file temporary;
    if (!create_temporary(target, &temporary, check)) {
        return false;
    }
    int error = fill_temporary(temporary.handle, target, pieces, piece_count);
    CloseHandle(temporary.handle);
    if (error != 0) {
        AcquireSRWLockExclusive(&pending.lock);
        DeleteFileW(temporary.path.c_str());
        pending.path = nullptr;
        ReleaseSRWLockExclusive(&pending.lock);
        return refuse_with_system_error(check, error);
    }
    return put_in_place(target, temporary.path, check);
}

} // namespace

bool check_output_file(const char* path, output_check* check)
{
    suppress_error_dialogs();
    output_target target;
    return resolve_output(path, &target, check);
}

bool write_file_replacing(const char* path, const output_piece* pieces, size_t piece_count,
                          output_check* check)
{
    suppress_error_dialogs();
    output_target target;
    if (!resolve_output(path, &target, check)) {
        return false;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    bool written = write_and_replace(target, pieces, piece_count, check);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    return written;
}
