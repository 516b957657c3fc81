#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/random.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

int descriptor(File::Native native) { return static_cast<int>(native); }

std::unexpected<Error> systemFailure(std::string_view action, const fs::path& path, int code = errno) {
    const ErrorKind kind = (code == ENOSPC || code == EDQUOT) ? ErrorKind::disk_full : ErrorKind::file_system;
    return fail(kind, sprintf("%s %s: %s", action, path.string(), systemErrorText(code)));
}

Result<File> openWith(const fs::path& path, int flags, mode_t mode = 0) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return systemFailure("open", path);
    return File(fd, path);
}

}  // namespace

File::~File() {
    // A failure to close is of no use here: callers that care call close().
    if (isOpen()) ::close(descriptor(native_));
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::close(descriptor(native_));
        native_ = std::exchange(other.native_, kClosed);
        path_ = std::move(other.path_);
    }
    return *this;
}

Result<std::size_t> File::read(std::span<char> buffer) {
    for (;;) {
        ssize_t count = ::read(descriptor(native_), buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return systemFailure("read", path_);
    }
}

Result<std::size_t> File::readAt(std::int64_t offset, std::span<char> buffer) {
    for (;;) {
        ssize_t count = ::pread(descriptor(native_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return systemFailure("read", path_);
    }
}

Status File::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor(native_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return systemFailure("write", path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status File::flush() {
    if (::fsync(descriptor(native_)) != 0) return systemFailure("write", path_);
    return {};
}

Status File::startFlush() {
    // Only a head start: a file system without it (EINVAL, ENOSYS) leaves
    // the whole write to flushFileSystem().
    if (::sync_file_range(descriptor(native_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
        errno != ENOSYS && errno != ESPIPE)
        return systemFailure("write", path_);
    return {};
}

void File::startWriteBack() { (void)startFlush(); }

bool startFlushWaitsForDevice() { return false; }

Result<std::int64_t> File::size() const {
    struct stat info {};
    if (::fstat(descriptor(native_), &info) != 0) return systemFailure("stat", path_);
    return static_cast<std::int64_t>(info.st_size);
}

Status File::close() {
    if (!isOpen()) return {};
    int rc = ::close(descriptor(std::exchange(native_, kClosed)));
    // Linux releases the descriptor even when close reports an error, so it
    // must never be closed again.
    if (rc != 0 && errno != EINTR) return systemFailure("write", path_);
    return {};
}

Result<File> openForReading(const fs::path& path, ReadPattern pattern) {
    Result<File> file = openWith(path, O_RDONLY);
    if (file && pattern == ReadPattern::sequential) {
        // Only a hint: the reads work the same without it.
        (void)::posix_fadvise(descriptor(file->native()), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return file;
}

Result<File> openRegularForReading(const fs::path& path) {
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the
    // type check then refuses anything but a regular file before a read.
    Result<File> file = openWith(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return file;
    struct stat info {};
    if (::fstat(descriptor(file->native()), &info) != 0) return systemFailure("stat", path);
    if (!S_ISREG(info.st_mode))
        return fail(ErrorKind::file_system, sprintf("open %s: not a regular file", path.string()));
    // Reads of a regular file never wait, but the flag is cleared all the same.
    int flags = ::fcntl(descriptor(file->native()), F_GETFL);
    if (flags >= 0) (void)::fcntl(descriptor(file->native()), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

Result<File> createExclusive(const fs::path& path) {
    return openWith(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

Result<File> createOrTruncate(const fs::path& path, std::uint32_t mode) {
    return openWith(path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
}

Result<File> openForAppend(const fs::path& path) { return openWith(path, O_WRONLY | O_CREAT | O_APPEND, 0666); }

Status openLog(const fs::path& path) {
    // O_APPEND puts every write at the end and never truncates. Close-on-exec:
    // the managed application and the browser that the launcher starts must
    // not hold the log open. Owner-only: the log names servers, users and
    // download addresses.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failf(ErrorKind::file_system, "open %s: %s", path, std::strerror(errno));
    // A log that an earlier version left readable by others is narrowed.
    struct stat info {};
    const char* failed = nullptr;
    if (::fstat(fd, &info) != 0)
        failed = "stat";
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        failed = "chmod";
    std::FILE* file = failed == nullptr ? ::fdopen(fd, "a+") : nullptr;
    if (file == nullptr) {
        const int code = errno;
        ::close(fd);
        return systemFailure(failed == nullptr ? "open" : failed, path, code);
    }
    log::useFile(log::Stream(file));
    return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(ErrorKind::file_system,
                    sprintf("rename %s %s: %s", from.string(), to.string(), systemErrorText(errno)));
    return {};
}

Status flushFolder(const fs::path& path) {
    Result<File> folder = openWith(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    return folder->flush();
}

Status flushFileSystem(const fs::path& path) {
    Result<File> folder = openWith(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    // syncfs also fails (since Linux 5.8) when any file there failed to be
    // written back since the descriptor was opened: an error that the head
    // start of sync_file_range never reports.
    if (::syncfs(descriptor(folder->native())) != 0) return systemFailure("write", path);
    return {};
}

Status createFolders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(ErrorKind::file_system, sprintf("mkdir %s: %s", path.string(), systemErrorText(ec.value())));
    return {};
}

Result<File> makeUniqueFile(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    // A clash means the name is taken, never that the file is ours; a fresh
    // name is drawn until one is free.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Result<std::string> random = randomNameText(10);
        if (!random) return std::unexpected(random.error());
        fs::path path = dir / (std::string(prefix) + *random + std::string(suffix));
        Result<File> file = createExclusive(path);
        if (file || errno != EEXIST) return file;
    }
    return systemFailure("open", dir / std::string(prefix), EEXIST);
}

Result<fs::path> makeUniqueFolder(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return systemFailure("mkdir", pattern);
    return fs::path(pattern);
}

Status applyPermissions(const fs::path& path, std::uint32_t mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) return systemFailure("chmod", path);
    return {};
}

std::string systemErrorText(int code) { return std::strerror(code); }

Result<std::uint64_t> freeSpace(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return systemFailure("statvfs", path);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool isWritableFolder(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace zorvik::platform
