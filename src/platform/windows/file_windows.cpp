// The file API on Windows: a File owns a HANDLE from CreateFileW, paths are
// wide from end to end, and errors carry the system's own text.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/text.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/windows/wide_text.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

// Every file is opened sharing reading, writing and deletion with others, as
// a POSIX system always does: another process may read it meanwhile, and a
// rename of it, or of a folder that holds it, is not refused on its account.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The largest single read or write: the calls take a 32-bit count.
constexpr std::size_t kMaxChunk = 1u << 30;

HANDLE handleOf(File::Native native) { return reinterpret_cast<HANDLE>(native); }

std::unexpected<Error> systemFailure(std::string_view action, const fs::path& path, DWORD code) {
    const ErrorKind kind =
        (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) ? ErrorKind::disk_full : ErrorKind::file_system;
    return fail(kind, sprintf("%s %s: %s", action, path, systemErrorText(static_cast<int>(code))));
}

// A handle from CreateFileW, or the error code that kept it from being made.
std::expected<HANDLE, DWORD> createFile(const fs::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    HANDLE handle = CreateFileW(systemPath(path).c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
    return handle;
}

Result<File> openWith(const fs::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    std::expected<HANDLE, DWORD> handle = createFile(path, access, disposition, flags);
    if (!handle) return systemFailure("open", path, handle.error());
    return File(reinterpret_cast<File::Native>(*handle), path);
}

// A fresh name `prefix` + random characters + `suffix` in `dir`.
Result<fs::path> uniqueName(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    Result<std::string> random = randomNameText(10);
    if (!random) return std::unexpected(random.error());
    return dir / pathFromUtf8(std::string(prefix) + *random + std::string(suffix));
}

DWORD attributesOf(const fs::path& path) { return GetFileAttributesW(systemPath(path).c_str()); }

bool isFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

File::~File() {
    // A failure to close is of no use here: callers that care call close().
    if (isOpen()) CloseHandle(handleOf(native_));
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) CloseHandle(handleOf(native_));
        native_ = std::exchange(other.native_, kClosed);
        path_ = std::move(other.path_);
    }
    return *this;
}

Result<std::size_t> File::read(std::span<char> buffer) {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
    if (!ReadFile(handleOf(native_), buffer.data(), wanted, &got, nullptr)) {
        const DWORD code = GetLastError();
        // The writing end of a pipe closed: the end of what it had to say.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
        return systemFailure("read", path_, code);
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t> File::readAt(std::int64_t offset, std::span<char> buffer) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
    if (!ReadFile(handleOf(native_), buffer.data(), wanted, &got, &at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF) return std::size_t{0};
        return systemFailure("read", path_, code);
    }
    return static_cast<std::size_t>(got);
}

Status File::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto count = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
        if (!WriteFile(handleOf(native_), bytes.data(), count, &written, nullptr))
            return systemFailure("write", path_, GetLastError());
        bytes.remove_prefix(written);
    }
    return {};
}

Status File::flush() {
    if (!FlushFileBuffers(handleOf(native_))) return systemFailure("write", path_, GetLastError());
    return {};
}

void File::startWriteBack() {}

Status File::startFlush() { return flush(); }

bool startFlushWaitsForDevice() { return true; }

Result<std::int64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(native_), &size)) return systemFailure("stat", path_, GetLastError());
    return static_cast<std::int64_t>(size.QuadPart);
}

Status File::close() {
    if (!isOpen()) return {};
    if (!CloseHandle(handleOf(std::exchange(native_, kClosed)))) return systemFailure("write", path_, GetLastError());
    return {};
}

Result<File> openForReading(const fs::path& path, ReadPattern pattern) {
    // Only a hint: the reads work the same without it.
    return openWith(path, GENERIC_READ, OPEN_EXISTING,
                    pattern == ReadPattern::sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
}

Result<File> openRegularForReading(const fs::path& path) {
    // Backup semantics open a folder too, so that it is refused with the same
    // words as anything else that is not a file. Opening a named pipe never
    // waits (only WaitNamedPipe would), and a pipe, a console or a device is
    // not a disk file.
    Result<File> file = openWith(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file) return file;
    HANDLE handle = handleOf(file->native());
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(ErrorKind::file_system, sprintf("open %s: not a regular file", path));
    return file;
}

Result<File> createExclusive(const fs::path& path) {
    // CREATE_NEW fails on anything already there, a link included.
    return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
}

Result<File> createOrTruncate(const fs::path& path, std::uint32_t) {
    // Windows files have no rwx bits: a new file takes its folder's access list.
    return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}

Result<File> openForAppend(const fs::path& path) {
    // With FILE_APPEND_DATA and no FILE_WRITE_DATA every write goes to the
    // end, whatever others wrote meanwhile: O_APPEND's promise.
    return openWith(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
}

Status openLog(const fs::path& path) {
    // "a" appends every write at the end and never truncates. The wide form:
    // a narrow name would be read in the system's code page. Binary, so that
    // the records' line feeds are written as they are, as on Linux. The C
    // runtime's handles are not inherited: spawn hands on only those it lists.
    std::FILE* file = ::_wfopen(path.c_str(), L"a+b");
    if (file == nullptr) return failf(ErrorKind::file_system, "open %s: %s", path, std::strerror(errno));
    log::useFile(log::Stream(file));
    return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
    auto failure = [&](DWORD code) {
        return fail(ErrorKind::file_system,
                    sprintf("rename %s %s: %s", from, to, systemErrorText(static_cast<int>(code))));
    };
    // A folder replaces a missing or an empty folder, as rename(2) lets it;
    // Windows moves a folder only to a free name. A folder that is not empty
    // is refused with the system's words for that.
    const DWORD target = attributesOf(to);
    if (isFolder(attributesOf(from)) && isFolder(target)) {
        std::error_code ec;
        if (!fs::is_empty(to, ec) && !ec) return failure(ERROR_DIR_NOT_EMPTY);
        if (!RemoveDirectoryW(systemPath(to).c_str())) return failure(GetLastError());
    }
    // Another program may hold the target, or a file inside a folder being
    // moved, open for a moment without sharing its deletion (a virus scanner
    // or an indexer looking at a file just written, a reader using the C
    // runtime): the rename is tried again for a short while before it is
    // given up. A file put over a folder is refused for good at once.
    const bool file_over_folder = isFolder(target) && !isFolder(attributesOf(from));
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        const DWORD code = GetLastError();
        const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
        if (file_over_folder || !held || attempt >= 10) return failure(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Status flushFolder(const fs::path&) {
    // NTFS logs changes to its folders in its own journal, and the renames
    // here are written through: there is nothing of a folder's to flush.
    return {};
}

Status flushFileSystem(const fs::path&) {
    // Each file was flushed as startFlush() was called, and NTFS keeps its
    // folders' entries safe by itself.
    return {};
}

Result<File> makeUniqueFile(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    // A clash means the name is taken, never that the file is ours; a fresh
    // name is drawn until one is free.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Result<fs::path> path = uniqueName(dir, prefix, suffix);
        if (!path) return std::unexpected(path.error());
        std::expected<HANDLE, DWORD> handle = createFile(*path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        if (handle) return File(reinterpret_cast<File::Native>(*handle), *path);
        if (handle.error() != ERROR_FILE_EXISTS && handle.error() != ERROR_ALREADY_EXISTS)
            return systemFailure("open", *path, handle.error());
    }
    return systemFailure("open", dir / pathFromUtf8(prefix), ERROR_FILE_EXISTS);
}

Result<fs::path> makeUniqueFolder(const fs::path& parent, std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        Result<fs::path> path = uniqueName(parent, prefix, {});
        if (!path) return std::unexpected(path.error());
        if (CreateDirectoryW(systemPath(*path).c_str(), nullptr)) return *path;
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return systemFailure("mkdir", *path, code);
    }
    return systemFailure("mkdir", parent / pathFromUtf8(prefix), ERROR_ALREADY_EXISTS);
}

Status createFolders(const fs::path& path) {
    // libstdc++'s create_directories takes no long form, so the folders are
    // made here, the missing ones above first.
    const fs::path long_form = systemPath(fs::absolute(path));
    if (CreateDirectoryW(long_form.c_str(), nullptr)) return {};
    DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND && path.has_relative_path() && path.parent_path() != path) {
        if (Status above = createFolders(path.parent_path()); !above) return above;
        if (CreateDirectoryW(long_form.c_str(), nullptr)) return {};
        code = GetLastError();
    }
    if (code == ERROR_ALREADY_EXISTS) {
        // Only a folder (or a link to one) will do; anything else is named
        // as on Linux, which Windows' own "already exists" would hide.
        const DWORD attributes = GetFileAttributesW(long_form.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
        return fail(ErrorKind::file_system, sprintf("mkdir %s: Not a directory", path));
    }
    return systemFailure("mkdir", path, code);
}

Status applyPermissions(const fs::path&, std::uint32_t) {
    // Nothing to apply: Windows files have no rwx bits, and whether a file
    // runs is its extension's business.
    return {};
}

std::string windows::systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return {};
    std::string text = windows::narrow(std::wstring_view(buffer, length));
    LocalFree(buffer);
    // The system ends its messages with a line break.
    return std::string(trim(text));
}

std::string systemErrorText(int code) {
    std::string message = windows::systemMessage(static_cast<DWORD>(code));
    return message.empty() ? sprintf("error %d", code) : message;
}

Result<std::uint64_t> freeSpace(const fs::path& path) {
    // The call wants a folder; a file's space is its folder's.
    const fs::path folder = isFolder(attributesOf(path)) || !path.has_parent_path() ? path : path.parent_path();
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(systemPath(folder).c_str(), &available, nullptr, nullptr))
        return systemFailure("free space of", path, GetLastError());
    return static_cast<std::uint64_t>(available.QuadPart);
}

bool isWritableFolder(const fs::path& dir) {
    // Access lists decide, and only trying tells what they allow.
    Result<File> probe = makeUniqueFile(dir, ".zab-write-check-");
    if (!probe) return false;
    const fs::path path = probe->path();
    (void)probe->close();  // Removed next; a failed close changes nothing.
    DeleteFileW(systemPath(path).c_str());
    return true;
}

}  // namespace zorvik::platform
