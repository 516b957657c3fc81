#pragma once

// Files as the layers above need them, the same on every system: paths are
// std::filesystem::path from end to end (wide on Windows), one owner type for
// an open file, one write-everything loop and one wording of system errors.
// Every failure is an Error of kind file_system whose text is
// "<action> <path>: <the system's text>", for example
// "open /home/ann/x: Permission denied".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace zorvik::platform {

// An open file, closed on every way out.
class File {
public:
    // The system's handle: a descriptor on Linux, a HANDLE on Windows.
    using Native = std::intptr_t;

    File() = default;
    File(Native native, std::filesystem::path path) : native_(native), path_(std::move(path)) {}
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return native_ != kClosed; }
    Native native() const { return native_; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to buffer.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<char> buffer);

    // Reads up to buffer.size() bytes from `offset` on, wherever earlier
    // reads left off, so that several threads may read one file through
    // handles of their own; 0 at the end of the file.
    Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer);

    // Writes all of `bytes`, however many system calls that takes.
    Status writeAll(std::string_view bytes);

    // Hands what was written to the storage device (fsync, FlushFileBuffers).
    Status flush();

    // Starts handing what was written to the storage device and returns
    // without waiting for it, where the system can split the two (Linux's
    // sync_file_range); flushFileSystem() later waits for every file so
    // begun. Elsewhere it is flush().
    Status startFlush();

    // Only a hint, for a file that needs no flush of its own: startFlush()
    // where it doesn't wait (Linux), its failure ignored, so that a later
    // flushFileSystem finds little of this file left to write; nothing where
    // it would wait (Windows).
    void startWriteBack();

    // The file's size in bytes.
    Result<std::int64_t> size() const;

    // Closes the file, reporting a failure that the destructor would swallow.
    Status close();

private:
    static constexpr Native kClosed = -1;
    Native native_ = kClosed;
    std::filesystem::path path_;
};

// Whether File::startFlush waits until the storage device holds the file
// (Windows), rather than only starting the write (Linux).
bool startFlushWaitsForDevice();

// How a file will be read: a hint to the system's read-ahead.
enum class ReadPattern { random, sequential };

// Opens an existing file for reading.
Result<File> openForReading(const std::filesystem::path& path, ReadPattern pattern = ReadPattern::random);

// Opens an existing file for reading only when it is a regular file (a link
// to one counts), without ever blocking on what it finds: a FIFO, a device or
// a folder is refused with "not a regular file".
Result<File> openRegularForReading(const std::filesystem::path& path);

// Creates `path`, which must not exist yet (nothing already there, a link
// included, is written through), readable and writable by its owner only
// where the system has such modes.
Result<File> createExclusive(const std::filesystem::path& path);

// Creates `path` or empties it, for writing. A new file gets the rwx bits of
// `mode` less the user's mask where the system has such modes; an existing
// one keeps its own.
Result<File> createOrTruncate(const std::filesystem::path& path, std::uint32_t mode = 0666);

// Opens `path` for writing at its end, creating it when missing.
Result<File> openForAppend(const std::filesystem::path& path);

// Opens the log file `path` for appending, creating it when missing, and
// directs the process-wide log to standard output and that file
// (log::useFile): every record goes to the file's end with its line feeds as
// they are, and no process the launcher starts holds the file. On Linux the
// file is its owner's alone (0600), also one that was readable by others
// before. Fails with "open <path>: <the C library's text>", or "chmod ..."
// when such a file can't be narrowed.
Status openLog(const std::filesystem::path& path);

// The rest of the file, at most `max_bytes` of it: fails with "<path>: larger
// than <max_bytes> bytes" (kind bad_data) as soon as more is there, so that
// memory stays bounded whatever the file holds.
Result<std::string> readToEnd(File& file, std::size_t max_bytes);

// The whole content of the file at `path`, at most `max_bytes` of it.
Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t max_bytes);

// Puts the file or folder `from` in place of `to` in one step: a reader sees
// either the old `to` or the new one, never a mix. A folder `to` must be
// missing or empty. Fails with "rename <from> <to>: <the system's text>".
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Hands the folder's entries (names created, removed or renamed in it) to the
// storage device, as File::flush does for a file's content. Does nothing
// where the file system keeps its folders' entries safe by itself (NTFS).
Status flushFolder(const std::filesystem::path& path);

// Waits until everything written to the file system that holds the folder
// `path` is on the storage device: the content of every file, startFlush()
// or not, and every folder's entries (Linux's syncfs, one wait for a whole
// tree instead of one per file). Does nothing where startFlush() already
// waited and folders keep their entries safe by themselves (Windows, NTFS).
Status flushFileSystem(const std::filesystem::path& path);

// A new file `prefix` + random characters + `suffix` in `dir`, created
// exclusively.
Result<File> makeUniqueFile(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix = {});

// Writes all of `bytes` to `file`, hands them to the storage device and
// closes it; the file is closed on every way out, a failure included, so that
// it can be removed at once. Fails with the failing step's text.
Status writeDurably(File file, std::string_view bytes);

// Removes the file or folder `path` (removeTree) when the guard goes, on
// every way out, unless keep() was called first: for what a procedure makes
// on its way and must not leave behind.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Leaves the path where it is: it has taken its place, or something
    // names it for later.
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Puts `bytes` at `target` durably and in one step: writes them to a new file
// `temporary_prefix` + random characters + `temporary_suffix` beside it
// (makeUniqueFile: created exclusively, owner-only), hands them to the
// storage device (writeDurably) and renames that file over `target`, so that
// a reader, or the next start after a power cut, finds the old content or
// the new, never a mix. The temporary file goes on every failure. Fails with
// the failing step's text.
Status writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           std::string_view temporary_prefix, std::string_view temporary_suffix = {});

// A new, empty folder `prefix` + random characters in `parent`, accessible
// to its owner only where the system has such modes.
Result<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix);

// Makes the folder `path` and every missing folder above it; one already
// there is no failure, and neither is the path's length on Windows, where it
// reaches the system in its long form. Fails with "mkdir <path>: <the
// system's text>".
Status createFolders(const std::filesystem::path& path);

// Gives the file the nine rwx permission bits of `mode` (an archive entry's,
// a downloaded executable's). Does nothing where the system has no such bits.
Status applyPermissions(const std::filesystem::path& path, std::uint32_t mode);

// Removes `path` and, when it is a folder, everything in it. A symbolic
// link or a junction (wherever it sits in the tree) is removed itself and
// never entered, so that what it points to, perhaps the user's own data
// outside the tree, stays untouched. A missing `path` is no failure. Every
// entry is tried; the first that stays is named in the failure
// ("remove <path>: <the system's text>").
Status removeTree(const std::filesystem::path& path);

// The path as the system's wide calls should receive it: on Windows the long
// form of an absolute path (a relative one stays as it is) ("\\?\C:\..." or "\\?\UNC\server\share\...",
// so that 260 characters are no limit); the path itself on Linux.
std::filesystem::path systemPath(const std::filesystem::path& path);

// Gives the file the hidden attribute where the system has one (Windows);
// on Linux a leading dot hides a file and nothing is done.
Status hideFile(const std::filesystem::path& path);

// The path with every short (8.3) name in it replaced by the long name, as
// Windows shows files; the path itself on Linux, and wherever the system
// can't tell (a missing file).
std::filesystem::path longFileNames(const std::filesystem::path& path);

// The system's text for an error number (errno on Linux, GetLastError() on
// Windows).
std::string systemErrorText(int code);

// The bytes free for this user on the file system that holds `path`.
Result<std::uint64_t> freeSpace(const std::filesystem::path& path);

// Whether the user may create and rename files in the folder `dir`.
bool isWritableFolder(const std::filesystem::path& dir);

}  // namespace zorvik::platform
