#include "transfer/unzip.h"

#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "transfer/windows_names.h"

namespace zorvik {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
// Where closing a file waits for the disk (Windows flushes each one), more
// workers than processors fill that wait with unpacking; where it doesn't
// (Linux only starts the write), one per processor.
unsigned workerCount() {
    if (platform::startFlushWaitsForDevice()) return 6;
    return std::clamp(std::thread::hardware_concurrency(), 2u, 6u);
}

// Type and special bits of an entry's mode, beside the nine permission bits.
enum ModeBit : std::uint32_t {
    kDir = 1u << 31,
    kSymlink = 1u << 27,
    kDevice = 1u << 26,
    kNamedPipe = 1u << 25,
    kSocket = 1u << 24,
    kSetuid = 1u << 23,
    kSetgid = 1u << 22,
    kCharDevice = 1u << 21,
    kSticky = 1u << 20,
};
constexpr std::uint32_t kPermissionBits = 0777;

// MS-DOS attribute bits kept in the low byte of the external attributes.
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;

std::uint32_t modeFromUnix(std::uint32_t unix_mode) {
    std::uint32_t mode = unix_mode & kPermissionBits;
    switch (unix_mode & 0170000) {
        case 0060000:
            mode |= kDevice;
            break;
        case 0020000:
            mode |= kDevice | kCharDevice;
            break;
        case 0040000:
            mode |= kDir;
            break;
        case 0010000:
            mode |= kNamedPipe;
            break;
        case 0120000:
            mode |= kSymlink;
            break;
        case 0140000:
            mode |= kSocket;
            break;
        default:
            break;
    }
    if (unix_mode & 04000) mode |= kSetuid;
    if (unix_mode & 02000) mode |= kSetgid;
    if (unix_mode & 01000) mode |= kSticky;
    return mode;
}

std::uint32_t modeFromDos(std::uint32_t attributes) {
    if (attributes & kDosDirectory) return kDir | 0777;
    return (attributes & kDosReadOnly) ? 0444 : 0666;
}

// The mode the archive records for an entry, read by the system that made
// it (the "version made by" field); unknown systems give no bits at all.
std::uint32_t entryMode(zip_t* archive, zip_uint64_t index, std::string_view name) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    std::uint32_t mode = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) {
        switch (system) {
            case ZIP_OPSYS_UNIX:
            case ZIP_OPSYS_OS_X:
                mode = modeFromUnix(attributes >> 16);
                break;
            case ZIP_OPSYS_DOS:
            case ZIP_OPSYS_WINDOWS_NTFS:
            case ZIP_OPSYS_VFAT:
                mode = modeFromDos(attributes);
                break;
            default:
                break;
        }
    }
    if (!name.empty() && name.back() == '/') mode |= kDir;
    return mode;
}

// "drwxr-xr-x", "-rw-r--r--", "urwxr-xr-x": type and special letters (a
// hyphen when there are none), then the nine permission positions.
std::string symbolicMode(std::uint32_t mode) {
    static constexpr std::pair<std::uint32_t, char> kLetters[] = {
        {kDir, 'd'},    {kSymlink, 'L'}, {kDevice, 'D'},     {kNamedPipe, 'p'}, {kSocket, 'S'},
        {kSetuid, 'u'}, {kSetgid, 'g'},  {kCharDevice, 'c'}, {kSticky, 't'},
    };
    std::string text;
    for (const auto& [bit, letter] : kLetters) {
        if (mode & bit) text += letter;
    }
    if (text.empty()) text = "-";
    static constexpr char kRwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) text += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
    return text;
}

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// ".." segments resolved without touching the disk. "" becomes ".".
std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    // A UNC root ("//server/share") keeps both of its slashes: with one it
    // would name the current drive's root.
    const bool unc = platform::doubleSlashNamesNetworkShare() && path.starts_with("//") && !path.starts_with("///");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string clean = unc ? "//" : rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) clean += '/';
        clean += parts[i];
    }
    return clean.empty() ? "." : clean;
}

// A clean path as the log and messages show paths: with the system's
// separators, as every other path there.
std::string shown(const std::string& path) { return utf8FromPath(pathFromUtf8(path).make_preferred()); }

// Whether the clean path `path` is the clean folder `base` or lies inside it.
bool isWithin(const std::string& base, const std::string& path) {
    if (base == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
    if (path == base) return true;
    return path.starts_with(base == "/" ? base : base + "/");
}

std::string zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct ArchiveCloser {
    // Read-only: nothing to write back, so the archive is discarded.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// libzip takes file names as UTF-8 on every system.
Result<Archive> openArchive(const std::string& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) return fail(ErrorKind::bad_data, zipErrorText(code));
    return Archive(archive);
}

// With the system's separators, as the error names the folder.
Status makeFolders(const std::string& path) { return platform::createFolders(pathFromUtf8(path).make_preferred()); }

// The unpacked size an entry declares, as the free-space check counts it:
// one whose size libzip doesn't know counts as empty.
zip_uint64_t declaredSize(const zip_stat_t& stat) { return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0; }

// Holds an entry's unpacking to the size the entry declares, the size the
// free-space check counted. libzip checks a deflated entry's bytes against
// its checksum alone, which the archive's maker chooses as well, and a
// stored entry's size only after its last byte; an entry that declares 10
// bytes may inflate to gigabytes. Whatever reads the entry's bytes asks here
// before it writes them, and once more at their end.
class DeclaredSize {
public:
    DeclaredSize(std::string name, std::uint64_t declared) : name_(std::move(name)), declared_(declared) {}

    // Counts `count` more bytes, or fails naming the entry when they would
    // take it past its declared size; the caller then writes none of them.
    Status take(std::uint64_t count) {
        if (count > declared_ - taken_)
            return failf(ErrorKind::bad_data, "archive entry %s unpacks to more than the %d bytes it declares", name_,
                         declared_);
        taken_ += count;
        return {};
    }

    // Fails naming the entry when its bytes ended short of its declared size.
    Status end() const {
        if (taken_ == declared_) return {};
        return failf(ErrorKind::bad_data, "archive entry %s unpacks to %d of the %d bytes it declares", name_, taken_,
                     declared_);
    }

private:
    std::string name_;
    std::uint64_t declared_;
    std::uint64_t taken_ = 0;
};

Status copyEntry(zip_file_t* entry, DeclaredSize& size, platform::File& file, std::vector<char>& buffer) {
    for (;;) {
        zip_int64_t count = zip_fread(entry, buffer.data(), buffer.size());
        if (count < 0) return fail(ErrorKind::bad_data, zip_file_strerror(entry));
        if (count == 0) {
            if (Status whole = size.end(); !whole) return whole;
            // Each file starts for the disk as it is closed, on the worker
            // that wrote it, so that its writing overlaps the other workers'
            // unpacking; the caller waits for the whole tree at once
            // (flushFileSystem) before it relies on it.
            if (Status flushed = file.startFlush(); !flushed) return flushed;
            return file.close();
        }
        if (Status within = size.take(static_cast<std::uint64_t>(count)); !within) return within;
        if (Status written = file.writeAll(std::string_view(buffer.data(), static_cast<std::size_t>(count))); !written)
            return written;
    }
}

// The entry's path: the target folder (clean) joined with its name, cleaned.
std::string entryPath(zip_t* archive, zip_uint64_t index, const std::string& target) {
    const char* raw = zip_get_name(archive, index, 0);
    std::string name = raw != nullptr ? raw : "";
    // Where a backslash separates too and a colon names a drive or a stream,
    // such a name must not lead anywhere but the target.
    if (platform::backslashSeparatesSegments()) std::ranges::replace(name, '\\', '/');
    if (platform::colonNamesDriveOrStream() && name.find(':') != std::string::npos) return cleanPath("/" + name);
    return cleanPath(target + "/" + name);
}

// One entry as the extraction sees it: where it goes and the mode it records.
struct PlannedEntry {
    std::string path;
    std::uint32_t mode = 0;
};

// Unpacks one entry to its planned path.
Status extractEntry(zip_t* archive, zip_uint64_t index, const PlannedEntry& planned, const std::string& target,
                    std::vector<char>& buffer) {
    const std::string& path = planned.path;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return fail(ErrorKind::bad_data, zip_strerror(archive));
    // The archive format allows more methods than libzip may have been built
    // with; only the two every zip tool writes are accepted, everywhere alike.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
        return fail(ErrorKind::bad_data, zipErrorText(ZIP_ER_COMPNOTSUPP));
    Entry entry(zip_fopen_index(archive, index, 0));
    if (!entry) return fail(ErrorKind::bad_data, zip_strerror(archive));

    const std::string name = (stat.valid & ZIP_STAT_NAME) ? stat.name : "";
    if (!isWithin(target, path))
        return failf(ErrorKind::bad_data, "archive entry %s lies outside %s", name, shown(target));

    const std::uint32_t mode = planned.mode;
    if (mode & kDir) {
        // A folder that can't be made here fails the first file inside it.
        (void)platform::createFolders(pathFromUtf8(path).make_preferred());
        return {};
    }

    if (Status folders = makeFolders(path.substr(0, path.rfind('/'))); !folders) return folders;
    Result<platform::File> file = platform::createOrTruncate(pathFromUtf8(path), mode & kPermissionBits);
    if (!file) return std::unexpected(file.error());
    DeclaredSize size(name, declaredSize(stat));
    return copyEntry(entry.get(), size, *file, buffer);
}

// Whether two entries' paths (clean) would touch the same file: the same
// path, or one a folder on the way to the other.
bool overlaps(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer.starts_with(shorter) && (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

// Hands entries to the workers in archive order, one at a time and only to
// a worker that is free, so that each report comes just before its entry
// starts. An entry whose path overlaps one still being unpacked waits for it,
// so that odd archives (a name given twice, a file where a later entry wants
// a folder) end as if the entries had been unpacked one after the other. So
// does a failure: the first in entry order wins, and no entry is handed out
// after one.
class Extraction {
public:
    Extraction(std::vector<Archive> archives, std::vector<PlannedEntry> entries, std::string target)
        : archives_(std::move(archives)), entries_(std::move(entries)), target_(std::move(target)) {}

    Status run(const ProgressCallback& progress) {
        std::vector<std::jthread> workers;
        for (Archive& archive : archives_) workers.emplace_back([this, &archive] { work(archive.get()); });
        // Declared after the workers, so it releases them before they are
        // joined on every way out, a throwing callback included.
        Finish finish{this};
        const std::size_t count = entries_.size();
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return failure_ || (idle_ > 0 && !overlapsInFlight(i)); });
                if (failure_) break;
                --idle_;
                in_flight_.push_back(i);
            }
            if (progress) progress(static_cast<int>(static_cast<double>(i + 1) / static_cast<double>(count) * 100.0));
            // Logged here, on one thread, so that the lines keep entry order.
            if (!(entries_[i].mode & kDir)) logv("unzip:", shown(entries_[i].path), symbolicMode(entries_[i].mode));
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(i);
            }
            changed_.notify_all();
        }
        finish.release();
        workers.clear();
        if (failure_) return std::unexpected(failure_->second);
        return {};
    }

private:
    struct Finish {
        Extraction* extraction;
        ~Finish() { release(); }
        void release() {
            {
                std::lock_guard lock(extraction->mutex_);
                extraction->done_ = true;
            }
            extraction->changed_.notify_all();
        }
    };

    bool overlapsInFlight(std::size_t index) const {
        return std::ranges::any_of(
            in_flight_, [&](std::size_t other) { return overlaps(entries_[index].path, entries_[other].path); });
    }

    void work(zip_t* archive) {
        std::vector<char> buffer(kBufferSize);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            const std::size_t index = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Status status = extractEntry(archive, index, entries_[index], target_, buffer);
            lock.lock();
            std::erase(in_flight_, index);
            if (!status && (!failure_ || index < failure_->first)) failure_.emplace(index, status.error());
        }
    }

    std::vector<Archive> archives_;
    const std::vector<PlannedEntry> entries_;
    const std::string target_;

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned idle_ = 0;
    std::deque<std::size_t> queue_;
    std::vector<std::size_t> in_flight_;
    bool done_ = false;
    std::optional<std::pair<std::size_t, Error>> failure_;
};

}  // namespace

Status unzipFromFile(const std::filesystem::path& archive_file, const std::filesystem::path& target,
                     const ProgressCallback& progress) {
    const std::string archive_path = utf8FromPath(archive_file);
    Result<Archive> first = openArchive(archive_path);
    if (!first) return std::unexpected(first.error());
    zip_int64_t count = zip_get_num_entries(first->get(), 0);
    if (count <= 0) return {};

    std::vector<Archive> archives;
    archives.push_back(std::move(*first));
    // Each worker reads through its own handle: a libzip archive is not meant
    // for use from two threads at once.
    const unsigned workers = std::min<zip_uint64_t>(workerCount(), static_cast<zip_uint64_t>(count));
    while (archives.size() < workers) {
        Result<Archive> more = openArchive(archive_path);
        if (!more) return std::unexpected(more.error());
        archives.push_back(std::move(*more));
    }
    const std::u8string generic_target = target.generic_u8string();
    const std::string clean_target = cleanPath(std::string(generic_target.begin(), generic_target.end()));
    std::vector<PlannedEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    zip_t* index = archives.front().get();
    std::vector<std::string> names;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const char* name = zip_get_name(index, i, 0);
        names.emplace_back(name != nullptr ? name : "");
        entries.push_back({entryPath(index, i, clean_target), entryMode(index, i, names.back())});
    }
    // Two names Windows reads as one would be written by two workers at once
    // into one file; a device's name would be written to the device.
    if (platform::namesIgnoreCaseAndReserveDevices()) {
        if (Status usable = windows_names::checkEntryNames(names); !usable) return usable;
    }
    Extraction extraction(std::move(archives), std::move(entries), clean_target);
    return extraction.run(progress);
}

Result<std::uint64_t> unpackedSize(const std::filesystem::path& archive_file) {
    Result<Archive> archive = openArchive(utf8FromPath(archive_file));
    if (!archive) return std::unexpected(archive.error());
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0)
            return fail(ErrorKind::bad_data, zip_strerror(archive->get()));
        // Sizes come from the archive and may be anything: a sum past what
        // 64 bits hold stays at the most, which no disk has free.
        const std::uint64_t size = declaredSize(stat);
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    }
    return total;
}

}  // namespace zorvik
