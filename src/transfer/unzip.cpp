#include "transfer/unzip.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
// An archive unpacked as it arrives shares the process with its download's
// buffers: smaller ones keep the two together within what unpacking from the
// file alone takes.
constexpr std::size_t kArrivingBufferSize = 64 * 1024;
// Where closing a file waits for the disk (Windows flushes each one), more
// workers than processors fill that wait with unpacking; where it doesn't
// (Linux only starts the write), one per processor.
unsigned workerCount() {
    if (platform::startFlushWaitsForDevice()) return 6;
    return std::clamp(std::thread::hardware_concurrency(), 2u, 6u);
}

// An archive unpacked as it arrives shares the processors with its download
// (the transfer, its digest): where closing a file doesn't wait for the disk,
// half the workers keep up with a download from loopback and slow it less
// (the update benchmark's 256 MiB on 15 cores: with three workers 0.32 to
// 0.35 s against 0.29 to 0.31 s for the download alone, with six 0.34 to
// 0.44 s).
unsigned arrivingWorkerCount() {
    if (platform::startFlushWaitsForDevice()) return workerCount();
    return std::max(2u, workerCount() / 2);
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

// Reads an entry's unpacked content: up to buffer.size() bytes, 0 at its end;
// fails when its bytes can't be read or don't match their checksum.
using ContentReader = std::function<Result<std::size_t>(std::span<char>)>;

Status copyEntry(const ContentReader& read, DeclaredSize& size, platform::File& file, std::vector<char>& buffer) {
    for (;;) {
        Result<std::size_t> count = read(buffer);
        if (!count) return std::unexpected(count.error());
        if (*count == 0) {
            if (Status whole = size.end(); !whole) return whole;
            // Each file starts for the disk as it is closed, on the worker
            // that wrote it, so that its writing overlaps the other workers'
            // unpacking; the caller waits for the whole tree at once
            // (flushFileSystem) before it relies on it.
            if (Status flushed = file.startFlush(); !flushed) return flushed;
            return file.close();
        }
        if (Status within = size.take(*count); !within) return within;
        if (Status written = file.writeAll(std::string_view(buffer.data(), *count)); !written) return written;
    }
}

// The entry's path: the target folder (clean) joined with its name, cleaned.
std::string entryPath(std::string name, const std::string& target) {
    // Where a backslash separates too and a colon names a drive or a stream,
    // such a name must not lead anywhere but the target.
    if (platform::backslashSeparatesSegments()) std::ranges::replace(name, '\\', '/');
    if (platform::colonNamesDriveOrStream() && name.find(':') != std::string::npos) return cleanPath("/" + name);
    return cleanPath(target + "/" + name);
}

std::string cleanTarget(const std::filesystem::path& target) {
    const std::u8string generic = target.generic_u8string();
    return cleanPath(std::string(generic.begin(), generic.end()));
}

// Where an entry's bytes lie in the archive, as its local header says.
struct EntryData {
    std::int64_t offset = 0;
    std::uint64_t compressed = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
};

// One entry as the extraction sees it: its index and name in the archive,
// where it goes and the mode it records; for an entry read from its local
// header also its declared size and where its bytes lie.
struct PlannedEntry {
    std::uint64_t index = 0;
    std::string name;
    std::string path;
    std::uint32_t mode = 0;
    std::uint64_t declared = 0;
    EntryData data;
};

// The "unzip:" line of a file entry.
void logEntry(const PlannedEntry& entry) {
    if (!(entry.mode & kDir)) logv("unzip:", shown(entry.path), symbolicMode(entry.mode));
}

// Writes one entry at its planned path, its content read through `read`
// and held to `declared` bytes: a folder entry makes its folder, a file
// entry its folders and the file, created with the permission bits `mode`.
// Fails naming the entry when its path leaves `target`, before anything of
// it is written.
Status writeEntry(const PlannedEntry& planned, std::uint64_t declared, std::uint32_t mode, const std::string& target,
                  const ContentReader& read, std::vector<char>& buffer) {
    const std::string& path = planned.path;
    if (!isWithin(target, path))
        return failf(ErrorKind::bad_data, "archive entry %s lies outside %s", planned.name, shown(target));
    if (planned.mode & kDir) {
        // A folder that can't be made here fails the first file inside it.
        (void)platform::createFolders(pathFromUtf8(path).make_preferred());
        return {};
    }
    if (Status folders = makeFolders(path.substr(0, path.rfind('/'))); !folders) return folders;
    Result<platform::File> file = platform::createOrTruncate(pathFromUtf8(path), mode & kPermissionBits);
    if (!file) return std::unexpected(file.error());
    DeclaredSize size(planned.name, declared);
    return copyEntry(read, size, *file, buffer);
}

// Unpacks one entry to its planned path, read through libzip.
Status extractEntry(zip_t* archive, const PlannedEntry& planned, const std::string& target, std::vector<char>& buffer) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, planned.index, 0, &stat) != 0) return fail(ErrorKind::bad_data, zip_strerror(archive));
    // The archive format allows more methods than libzip may have been built
    // with; only the two every zip tool writes are accepted, everywhere alike.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
        return fail(ErrorKind::bad_data, zipErrorText(ZIP_ER_COMPNOTSUPP));
    Entry entry(zip_fopen_index(archive, planned.index, 0));
    if (!entry) return fail(ErrorKind::bad_data, zip_strerror(archive));
    PlannedEntry named = planned;
    named.name = (stat.valid & ZIP_STAT_NAME) ? stat.name : "";
    auto read = [&entry](std::span<char> into) -> Result<std::size_t> {
        zip_int64_t count = zip_fread(entry.get(), into.data(), into.size());
        if (count < 0) return fail(ErrorKind::bad_data, zip_file_strerror(entry.get()));
        return static_cast<std::size_t>(count);
    };
    return writeEntry(named, declaredSize(stat), planned.mode, target, read, buffer);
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
// after one. Entries come from a source that may wait for each (an archive
// still arriving), while the workers unpack those before it.
class Extraction {
public:
    // Unpacks one entry; each worker has its own, called on its thread.
    using Worker = std::function<Status(const PlannedEntry&, std::vector<char>& buffer)>;
    // The next entry in archive order, none after the last.
    using Source = std::function<Result<std::optional<PlannedEntry>>()>;
    // Called on the calling thread just before an entry is handed out.
    using Announce = std::function<void(std::size_t index, const PlannedEntry&)>;

    explicit Extraction(std::vector<Worker> workers, std::size_t buffer_size = kBufferSize)
        : workers_(std::move(workers)), buffer_size_(buffer_size) {}

    Status run(const Source& source, const Announce& announce) {
        std::vector<std::jthread> threads;
        for (Worker& worker : workers_) threads.emplace_back([this, &worker] { work(worker); });
        // Declared after the workers, so it releases them before they are
        // joined on every way out, a throwing callback included.
        Finish finish{this};
        for (std::size_t i = 0;; ++i) {
            Result<std::optional<PlannedEntry>> next = source();
            if (!next || !*next) {
                std::lock_guard lock(mutex_);
                if (!next && !failure_) failure_.emplace(i, next.error());
                break;
            }
            {
                std::unique_lock lock(mutex_);
                entries_.push_back(std::move(**next));
                changed_.wait(lock, [&] { return failure_ || (idle_ > 0 && !overlapsInFlight(i)); });
                if (failure_) break;
                --idle_;
                in_flight_.push_back(i);
            }
            // Only this thread adds entries, so reading one here races with
            // no change.
            if (announce) announce(i, entries_[i]);
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(i);
            }
            changed_.notify_all();
        }
        finish.release();
        threads.clear();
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

    void work(const Worker& worker) {
        std::vector<char> buffer(buffer_size_);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            const std::size_t index = queue_.front();
            queue_.pop_front();
            const PlannedEntry entry = entries_[index];
            lock.unlock();
            Status status = worker(entry, buffer);
            lock.lock();
            std::erase(in_flight_, index);
            if (!status && (!failure_ || index < failure_->first)) failure_.emplace(index, status.error());
        }
    }

    std::vector<Worker> workers_;
    const std::size_t buffer_size_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // A deque: entries are added while workers read earlier ones.
    std::deque<PlannedEntry> entries_;
    unsigned idle_ = 0;
    std::deque<std::size_t> queue_;
    std::vector<std::size_t> in_flight_;
    bool done_ = false;
    std::optional<std::pair<std::size_t, Error>> failure_;
};

// --- Archives read as they arrive -------------------------------------------

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint32_t kZip64Marker = 0xffffffff;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::size_t kInputSize = 32 * 1024;

// `count` bytes at `at` of a zip record, least significant first.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::unexpected<Error> unreadable(std::string_view why) {
    return failf(ErrorKind::bad_data, "the archive can't be unpacked as it arrives: %s", std::string(why));
}

// zlib's raw inflation, as zip entries hold deflated data.
struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

std::uint32_t crcOf(std::uint32_t crc, std::span<const char> bytes) {
    return static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The written part of an archive that a download still writes: reads wait
// until their bytes are there, and fail when they never will be.
class ArrivingFile {
public:
    ArrivingFile(std::filesystem::path path, std::shared_ptr<http::WrittenPart> written)
        : path_(std::move(path)), written_(std::move(written)) {}

    // Waits until the bytes before `end` are written.
    Status await(std::int64_t end) {
        while (known_ < end) {
            // Woken once the bytes are there, not at every write before.
            const http::WrittenPart::Seen seen = written_->waitBeyond(std::max(known_, end - 1));
            if (seen.shrunk) return unreadable("the download started over");
            known_ = seen.size;
            if (known_ >= end) break;
            if (seen.ended) return unreadable(seen.whole ? "it ends inside an entry" : "its download ended early");
        }
        if (!file_.isOpen()) {
            Result<platform::File> opened = platform::openForReading(path_, platform::ReadPattern::sequential);
            if (!opened) return std::unexpected(opened.error());
            file_ = std::move(*opened);
        }
        return {};
    }

    // The `count` bytes at `offset`, once written; valid until the next read.
    Result<std::string_view> readExact(std::int64_t offset, std::size_t count) {
        if (Status there = await(offset + static_cast<std::int64_t>(count)); !there)
            return std::unexpected(there.error());
        scratch_.resize(count);
        std::size_t got = 0;
        while (got < count) {
            Result<std::size_t> part =
                file_.readAt(offset + static_cast<std::int64_t>(got), std::span(scratch_.data() + got, count - got));
            if (!part) return std::unexpected(part.error());
            if (*part == 0) return unreadable("the file is shorter than its download says");
            got += *part;
        }
        return std::string_view(scratch_);
    }

    // Up to into.size() bytes at `offset`, at least one, once written.
    Result<std::size_t> readSome(std::int64_t offset, std::span<char> into) {
        if (Status there = await(offset + 1); !there) return std::unexpected(there.error());
        const auto there = static_cast<std::size_t>(std::min<std::int64_t>(known_ - offset, std::ssize(into)));
        Result<std::size_t> got = file_.readAt(offset, into.first(there));
        if (got && *got == 0) return unreadable("the file is shorter than its download says");
        return got;
    }

private:
    std::filesystem::path path_;
    std::shared_ptr<http::WrittenPart> written_;
    platform::File file_;
    std::int64_t known_ = 0;
    std::string scratch_;
};

// Walks the local headers of an archive as it arrives, one entry after the
// other. A deflated entry whose sizes follow its data is inflated to find
// its end; anything the walk can't follow with certainty (a stored entry
// whose sizes follow its data, encryption, another method, a name that is
// not UTF-8) ends it with an error.
class LocalHeaderWalk {
public:
    LocalHeaderWalk(ArrivingFile& file, std::string target) : file_(file), target_(std::move(target)) {}

    Result<std::optional<PlannedEntry>> next() {
        Result<std::string_view> signature = file_.readExact(offset_, 4);
        if (!signature) return std::unexpected(signature.error());
        const std::uint64_t kind = littleEndian(*signature, 0, 4);
        if (kind == kCentralHeader || kind == kEndOfCentralDirectory) return std::nullopt;
        if (kind != kLocalHeader) return unreadable("no local header where an entry begins");
        Result<std::string_view> fixed = file_.readExact(offset_, 30);
        if (!fixed) return std::unexpected(fixed.error());
        const std::string header(*fixed);
        const auto flags = static_cast<std::uint16_t>(littleEndian(header, 6, 2));
        PlannedEntry entry;
        entry.data.method = static_cast<std::uint16_t>(littleEndian(header, 8, 2));
        entry.data.crc = static_cast<std::uint32_t>(littleEndian(header, 14, 4));
        entry.data.compressed = littleEndian(header, 18, 4);
        entry.declared = littleEndian(header, 22, 4);
        const std::size_t name_length = littleEndian(header, 26, 2);
        const std::size_t extra_length = littleEndian(header, 28, 2);
        if (flags & kFlagEncrypted) return unreadable("an entry is encrypted");
        if (entry.data.method != ZIP_CM_STORE && entry.data.method != ZIP_CM_DEFLATE)
            return unreadable("an entry is neither stored nor deflated");
        Result<std::string_view> variable = file_.readExact(offset_ + 30, name_length + extra_length);
        if (!variable) return std::unexpected(variable.error());
        entry.name = std::string(variable->substr(0, name_length));
        const std::string extra(variable->substr(name_length));
        if (!(flags & kFlagUtf8) && std::ranges::any_of(entry.name, [](char c) { return c & 0x80; }))
            return unreadable("an entry's name is not UTF-8");
        const std::optional<bool> zip64 = readZip64Sizes(extra, entry);
        if (!zip64) return unreadable("an entry's zip64 sizes are missing");
        entry.data.offset = offset_ + 30 + static_cast<std::int64_t>(name_length + extra_length);

        if (flags & kFlagDataDescriptor) {
            Status found = entry.data.method == ZIP_CM_STORE ? findEmptyEnd(entry, *zip64) : findEnd(entry, *zip64);
            if (!found) return std::unexpected(found.error());
        } else {
            offset_ = entry.data.offset + static_cast<std::int64_t>(entry.data.compressed);
            if (Status there = file_.await(offset_); !there) return std::unexpected(there.error());
        }
        entry.index = count_++;
        entry.path = entryPath(entry.name, target_);
        // Files are made with every permission bit the process allows, so
        // that those the central directory records can be applied once it is
        // there (the local header holds none).
        entry.mode = entry.name.ends_with('/') ? (kDir | 0777) : 0777;
        return entry;
    }

private:
    // Takes the sizes from the zip64 extra field where the header's are the
    // marker; gives whether the field is there (its descriptor then holds
    // 64-bit sizes), none when a marker has no field to explain it.
    static std::optional<bool> readZip64Sizes(std::string_view extra, PlannedEntry& entry) {
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const auto tag = littleEndian(extra, at, 2);
            const std::size_t size = littleEndian(extra, at + 2, 2);
            if (at + 4 + size > extra.size()) break;
            if (tag == kZip64Extra) {
                std::size_t field = at + 4;
                if (entry.declared == kZip64Marker && field + 8 <= at + 4 + size) {
                    entry.declared = littleEndian(extra, field, 8);
                    field += 8;
                }
                if (entry.data.compressed == kZip64Marker && field + 8 <= at + 4 + size)
                    entry.data.compressed = littleEndian(extra, field, 8);
                if (entry.declared == kZip64Marker || entry.data.compressed == kZip64Marker) return std::nullopt;
                return true;
            }
            at += 4 + size;
        }
        if (entry.declared == kZip64Marker || entry.data.compressed == kZip64Marker) return std::nullopt;
        return false;
    }

    // A stored entry whose sizes follow its data can't be followed, since
    // nothing in its data marks where it ends, except when it is empty (Info-
    // ZIP writes empty files so through a pipe): its signed descriptor of
    // zeros comes at once.
    Status findEmptyEnd(PlannedEntry& entry, bool zip64) {
        const std::size_t sizes = zip64 ? 8 : 4;
        Result<std::string_view> descriptor = file_.readExact(entry.data.offset, 8 + 2 * sizes);
        if (!descriptor) return std::unexpected(descriptor.error());
        if (littleEndian(*descriptor, 0, 4) != kDataDescriptor ||
            descriptor->substr(4).find_first_not_of('\0') != std::string_view::npos)
            return unreadable("a stored entry's sizes follow its data");
        entry.data.compressed = 0;
        entry.declared = 0;
        entry.data.crc = 0;
        offset_ = entry.data.offset + static_cast<std::int64_t>(8 + 2 * sizes);
        return {};
    }

    // Inflates a deflated entry whose sizes follow its data, as far as its
    // data goes, and takes its sizes and checksum from the descriptor after
    // it when they agree with what the inflation found.
    Status findEnd(PlannedEntry& entry, bool zip64) {
        Inflater inflater;
        if (!inflater.ready) return unreadable("zlib can't start");
        z_stream& z = inflater.stream;
        std::int64_t at = entry.data.offset;
        std::uint64_t produced = 0;
        std::uint32_t crc = crcOf(0, {});
        for (;;) {
            if (z.avail_in == 0) {
                Result<std::size_t> got = file_.readSome(at, input_);
                if (!got) return std::unexpected(got.error());
                at += static_cast<std::int64_t>(*got);
                z.next_in = reinterpret_cast<Bytef*>(input_.data());
                z.avail_in = static_cast<uInt>(*got);
            }
            z.next_out = reinterpret_cast<Bytef*>(output_.data());
            z.avail_out = static_cast<uInt>(output_.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            const std::size_t made = output_.size() - z.avail_out;
            produced += made;
            crc = crcOf(crc, std::span(output_.data(), made));
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return unreadable("an entry's deflated data is damaged");
        }
        const std::int64_t end = at - static_cast<std::int64_t>(z.avail_in);
        const std::size_t sizes = zip64 ? 8 : 4;
        Result<std::string_view> first = file_.readExact(end, 8);
        if (!first) return std::unexpected(first.error());
        const bool signed_descriptor =
            littleEndian(*first, 0, 4) == kDataDescriptor && littleEndian(*first, 4, 4) == crc;
        const std::int64_t fields = signed_descriptor ? end + 4 : end;
        Result<std::string_view> descriptor = file_.readExact(fields, 4 + 2 * sizes);
        if (!descriptor) return std::unexpected(descriptor.error());
        entry.data.compressed = static_cast<std::uint64_t>(end - entry.data.offset);
        entry.declared = produced;
        entry.data.crc = crc;
        if (littleEndian(*descriptor, 0, 4) != crc ||
            littleEndian(*descriptor, 4, static_cast<int>(sizes)) != entry.data.compressed ||
            littleEndian(*descriptor, 4 + sizes, static_cast<int>(sizes)) != produced)
            return unreadable("an entry's data descriptor disagrees with its data");
        offset_ = fields + static_cast<std::int64_t>(4 + 2 * sizes);
        return {};
    }

    ArrivingFile& file_;
    const std::string target_;
    std::int64_t offset_ = 0;
    std::uint64_t count_ = 0;
    std::vector<char> input_ = std::vector<char>(kInputSize);
    std::vector<char> output_ = std::vector<char>(kArrivingBufferSize);
};

// Unpacks one entry whose bytes are all written, read through the worker's
// own handle of the archive. Its bytes are checked against the checksum its
// local header (or descriptor) gives.
class WrittenEntryReader {
public:
    // An entry under way ends early, with an error, once `stopping` is set.
    WrittenEntryReader(std::filesystem::path archive, const std::atomic<bool>& stopping)
        : archive_(std::move(archive)), stopping_(stopping) {}

    Status operator()(const PlannedEntry& entry, const std::string& target, std::vector<char>& buffer) {
        if (!file_.isOpen()) {
            Result<platform::File> opened = platform::openForReading(archive_);
            if (!opened) return std::unexpected(opened.error());
            file_ = std::move(*opened);
        }
        std::optional<Inflater> inflater;
        if (entry.data.method == ZIP_CM_DEFLATE) {
            inflater.emplace();
            if (!inflater->ready) return unreadable("zlib can't start");
        }
        std::uint64_t taken = 0;
        std::uint32_t crc = crcOf(0, {});
        bool ended = false;
        auto fill = [&](std::span<char> into) -> Result<std::size_t> {
            // A stop need not wait for the rest of a large entry.
            if (stopping_) return unreadable("it was given up");
            const std::uint64_t left = entry.data.compressed - taken;
            if (left == 0) return std::size_t{0};
            Result<std::size_t> got =
                file_.readAt(entry.data.offset + static_cast<std::int64_t>(taken),
                             into.first(static_cast<std::size_t>(std::min<std::uint64_t>(left, into.size()))));
            if (!got) return got;
            if (*got == 0) return unreadable("the archive is shorter than its entries");
            taken += *got;
            return got;
        };
        auto read = [&](std::span<char> into) -> Result<std::size_t> {
            std::size_t made = 0;
            if (!inflater) {
                Result<std::size_t> got = fill(into);
                if (!got) return got;
                made = *got;
            } else {
                z_stream& z = inflater->stream;
                z.next_out = reinterpret_cast<Bytef*>(into.data());
                z.avail_out = static_cast<uInt>(into.size());
                while (!ended && z.avail_out == into.size()) {
                    if (z.avail_in == 0) {
                        Result<std::size_t> got = fill(input_);
                        if (!got) return got;
                        if (*got == 0) return failf(ErrorKind::bad_data, "archive entry %s ends early", entry.name);
                        z.next_in = reinterpret_cast<Bytef*>(input_.data());
                        z.avail_in = static_cast<uInt>(*got);
                    }
                    const int rc = inflate(&z, Z_NO_FLUSH);
                    if (rc == Z_STREAM_END)
                        ended = true;
                    else if (rc != Z_OK)
                        return failf(ErrorKind::bad_data, "archive entry %s: its deflated data is damaged", entry.name);
                }
                made = into.size() - z.avail_out;
            }
            if (made == 0 && crc != entry.data.crc)
                return failf(ErrorKind::bad_data, "archive entry %s: CRC-32 mismatch", entry.name);
            crc = crcOf(crc, into.first(made));
            return made;
        };
        return writeEntry(entry, entry.declared, entry.mode, target, read, buffer);
    }

private:
    std::filesystem::path archive_;
    const std::atomic<bool>& stopping_;
    platform::File file_;
    std::vector<char> input_ = std::vector<char>(kInputSize);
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
    const unsigned worker_count = std::min<zip_uint64_t>(workerCount(), static_cast<zip_uint64_t>(count));
    while (archives.size() < worker_count) {
        Result<Archive> more = openArchive(archive_path);
        if (!more) return std::unexpected(more.error());
        archives.push_back(std::move(*more));
    }
    const std::string clean_target = cleanTarget(target);
    std::vector<PlannedEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    zip_t* index = archives.front().get();
    std::vector<std::string> names;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const char* name = zip_get_name(index, i, 0);
        names.emplace_back(name != nullptr ? name : "");
        PlannedEntry entry;
        entry.index = i;
        entry.path = entryPath(names.back(), clean_target);
        entry.mode = entryMode(index, i, names.back());
        entries.push_back(std::move(entry));
    }
    // Two names Windows reads as one would be written by two workers at once
    // into one file; a device's name would be written to the device.
    if (platform::namesIgnoreCaseAndReserveDevices()) {
        if (Status usable = windows_names::checkEntryNames(names); !usable) return usable;
    }
    std::vector<Extraction::Worker> workers;
    for (Archive& archive : archives) {
        workers.push_back([&archive, &clean_target](const PlannedEntry& entry, std::vector<char>& buffer) {
            return extractEntry(archive.get(), entry, clean_target, buffer);
        });
    }
    std::size_t next = 0;
    auto source = [&]() -> Result<std::optional<PlannedEntry>> {
        if (next == entries.size()) return std::nullopt;
        return std::move(entries[next++]);
    };
    auto announce = [&](std::size_t i, const PlannedEntry& entry) {
        if (progress) progress(static_cast<int>(static_cast<double>(i + 1) / static_cast<double>(count) * 100.0));
        // Logged here, on one thread, so that the lines keep entry order.
        logEntry(entry);
    };
    return Extraction(std::move(workers)).run(source, announce);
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

struct ArrivingUnzip::State {
    State(std::filesystem::path archive_in, std::filesystem::path target, std::shared_ptr<http::WrittenPart> written_in,
          Hooks hooks_in)
        : archive(std::move(archive_in)),
          clean_target(cleanTarget(target)),
          written(std::move(written_in)),
          hooks(std::move(hooks_in)),
          file(archive, written) {}

    Status run() {
        LocalHeaderWalk walk(file, clean_target);
        windows_names::EntryNames names;
        // The most that entries under way may still write: the last ones
        // handed out, as many as there are workers.
        std::deque<std::uint64_t> under_way;
        const unsigned count = arrivingWorkerCount();
        auto source = [&]() -> Result<std::optional<PlannedEntry>> {
            if (stopping) return unreadable("it was given up");
            Result<std::optional<PlannedEntry>> next = walk.next();
            if (!next || !*next) return next;
            if (platform::namesIgnoreCaseAndReserveDevices()) {
                if (Status usable = names.add((*next)->name); !usable) return std::unexpected(usable.error());
            }
            under_way.push_back((*next)->declared);
            if (under_way.size() > count) under_way.pop_front();
            std::uint64_t room = 0;
            for (std::uint64_t size : under_way) room += size;
            if (hooks.room) {
                if (Status enough = hooks.room(room); !enough) return std::unexpected(enough.error());
            }
            return next;
        };
        auto announce = [&](std::size_t, const PlannedEntry& entry) {
            {
                std::lock_guard lock(mutex);
                unpacked.push_back(entry);
            }
            changed.notify_all();
            if (hooks.entry) hooks.entry();
        };
        std::vector<Extraction::Worker> workers;
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back([this, reader = std::make_shared<WrittenEntryReader>(archive, stopping)](
                                  const PlannedEntry& entry, std::vector<char>& buffer) {
                return (*reader)(entry, clean_target, buffer);
            });
        }
        return Extraction(std::move(workers), kArrivingBufferSize).run(source, announce);
    }

    // Checks the entries unpacked against the central directory, gives the
    // files the permission bits it records and logs them as unzipFromFile
    // does.
    Status check(zip_t* index) const {
        const zip_int64_t count = zip_get_num_entries(index, 0);
        if (count < 0 || static_cast<std::size_t>(count) != unpacked.size())
            return unreadable("its central directory holds another number of entries");
        for (const PlannedEntry& entry : unpacked) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(index, entry.index, 0, &stat) != 0)
                return fail(ErrorKind::bad_data, zip_strerror(index));
            const std::uint32_t mode = entryMode(index, entry.index, entry.name);
            const bool same = (stat.valid & ZIP_STAT_NAME) && entry.name == stat.name && (stat.valid & ZIP_STAT_SIZE) &&
                              stat.size == entry.declared && (stat.valid & ZIP_STAT_COMP_SIZE) &&
                              stat.comp_size == entry.data.compressed && (stat.valid & ZIP_STAT_CRC) &&
                              stat.crc == entry.data.crc && (stat.valid & ZIP_STAT_COMP_METHOD) &&
                              stat.comp_method == entry.data.method && (mode & kDir) == (entry.mode & kDir);
            if (!same)
                return failf(ErrorKind::bad_data,
                             "archive entry %s: its local header disagrees with the central directory", entry.name);
        }
        // What the process's file creation mask left of the bits every file
        // was created with, as a file created with its recorded bits would
        // have had: the same for all of them, so asked of the first.
        std::optional<std::uint32_t> allowed;
        for (const PlannedEntry& entry : unpacked) {
            PlannedEntry recorded = entry;
            recorded.mode = entryMode(index, entry.index, entry.name);
            logEntry(recorded);
            if (recorded.mode & kDir) continue;
            const std::filesystem::path path = pathFromUtf8(entry.path);
            if (!allowed) {
                std::error_code ec;
                allowed = static_cast<std::uint32_t>(std::filesystem::status(path, ec).permissions()) & kPermissionBits;
                if (ec) return failf(ErrorKind::file_system, "stat %s: %s", path, ec.message());
            }
            const std::uint32_t wanted = recorded.mode & *allowed;
            if (wanted == *allowed) continue;
            if (Status applied = platform::applyPermissions(path, wanted); !applied) return applied;
        }
        return {};
    }

    const std::filesystem::path archive;
    const std::string clean_target;
    const std::shared_ptr<http::WrittenPart> written;
    const Hooks hooks;
    ArrivingFile file;
    std::atomic<bool> stopping = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PlannedEntry> unpacked;
    bool done = false;
    Status result;
    // Last: it starts when everything it uses is there.
    std::jthread thread;
};

ArrivingUnzip::ArrivingUnzip(std::filesystem::path archive, std::filesystem::path target,
                             std::shared_ptr<http::WrittenPart> written, Hooks hooks)
    : state_(std::make_unique<State>(std::move(archive), std::move(target), std::move(written), std::move(hooks))) {
    state_->thread = std::jthread([state = state_.get()] {
        Status result = state->run();
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done = true;
        }
        state->changed.notify_all();
    });
}

ArrivingUnzip::~ArrivingUnzip() {
    state_->stopping = true;
    state_->written->abandon();
    if (state_->thread.joinable()) state_->thread.join();
}

Status ArrivingUnzip::finish(const ProgressCallback& progress) {
    Result<Archive> index = openArchive(utf8FromPath(state_->archive));
    if (!index) {
        // The walk's own reason, where it has one, says more.
        state_->thread.join();
        if (!state_->result) return state_->result;
        return std::unexpected(index.error());
    }
    const zip_int64_t count = zip_get_num_entries(index->get(), 0);
    std::size_t reported = 0;
    int last = -1;
    std::unique_lock lock(state_->mutex);
    for (;;) {
        state_->changed.wait(lock, [&] { return state_->done || state_->unpacked.size() > reported; });
        // A report for each entry handed out, as unzipFromFile() makes, but
        // none that repeats the one before: the entries unpacked during the
        // download are reached all at once here, and would otherwise come as
        // a burst of thousands of equal reports.
        const std::size_t reached = state_->unpacked.size();
        lock.unlock();
        for (; reported < reached; ++reported) {
            const double share =
                static_cast<double>(reported + 1) / static_cast<double>(std::max<zip_int64_t>(count, 1));
            const int percent = static_cast<int>(std::min(share, 1.0) * 100.0);
            if (progress && percent != last) progress(percent);
            last = percent;
        }
        lock.lock();
        if (state_->done) break;
    }
    lock.unlock();
    state_->thread.join();
    if (!state_->result) return state_->result;
    return state_->check(index->get());
}

}  // namespace zorvik
