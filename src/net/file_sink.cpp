#include "net/file_sink.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "net/md5.h"
#include "platform/file.h"

namespace zorvik {

PassThru::PassThru(std::int64_t total, ProgressCallback progress, std::int64_t start)
    : current_(start), total_(total), progress_(std::move(progress)) {}

void PassThru::onRead(std::size_t count) {
    current_ += static_cast<std::int64_t>(count);
    if (!progress_ || total_ <= 0) return;
    progress_(static_cast<int>(static_cast<double>(current_) / static_cast<double>(total_) * 100.0));
}

}  // namespace zorvik

namespace zorvik::http {

void WrittenPart::restart(std::int64_t size) {
    {
        std::lock_guard lock(mutex_);
        if (seen_.ended) return;
        if (size < seen_.size) seen_.shrunk = true;
        seen_.size = size;
    }
    changed_.notify_all();
}

void WrittenPart::grew(std::int64_t size) {
    {
        std::lock_guard lock(mutex_);
        if (seen_.ended) return;
        seen_.size = size;
        if (size <= wanted_) return;
    }
    changed_.notify_all();
}

void WrittenPart::end(bool whole) {
    {
        std::lock_guard lock(mutex_);
        if (seen_.ended) return;
        seen_.ended = true;
        seen_.whole = whole;
    }
    changed_.notify_all();
}

void WrittenPart::abandon() { end(false); }

WrittenPart::Seen WrittenPart::waitBeyond(std::int64_t size) const {
    std::unique_lock lock(mutex_);
    ++waiting_;
    wanted_ = std::min(wanted_, size);
    changed_.wait(lock, [&] { return seen_.ended || seen_.shrunk || seen_.size > size; });
    if (--waiting_ == 0) wanted_ = INT64_MAX;
    return seen_;
}

WrittenPart::Seen WrittenPart::now() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

namespace {

// An MD5 digest computed on a thread of its own, so that hashing the bytes
// overlaps receiving and writing them: a download then costs about the larger
// of the transfer and the hashing, not their sum (512 MiB from loopback on
// the build machine: 0.89 s with this thread, 1.38 s hashing inline, 0.74 s
// without hashing). Bytes are handed over in blocks, and at most a few
// blocks wait at a time, so memory stays bounded however far the hashing
// falls behind.
class BackgroundMd5 {
public:
    explicit BackgroundMd5(Md5 start) : md5_(std::move(start)), thread_([this] { hash(); }) {}
    ~BackgroundMd5() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    void update(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t count = std::min(bytes.size(), kBlock - filling_.size());
            filling_.append(bytes.data(), count);
            bytes.remove_prefix(count);
            if (filling_.size() == kBlock) handOver();
        }
    }

    // The digest of every byte given; the object is spent afterwards.
    std::string hexDigest() {
        if (!filling_.empty()) handOver();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_.join();
        return md5_.hexDigest();
    }

private:
    static constexpr std::size_t kBlock = 1u << 20;
    static constexpr std::size_t kWaitingBlocks = 4;

    void handOver() {
        std::string next;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return waiting_.size() < kWaitingBlocks; });
            waiting_.push_back(std::move(filling_));
            if (!spare_.empty()) {
                next = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        changed_.notify_all();
        next.clear();
        next.reserve(kBlock);
        filling_ = std::move(next);
    }

    void hash() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            std::string block = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            changed_.notify_all();
            md5_.update(block);
            lock.lock();
            spare_.push_back(std::move(block));
        }
    }

    // Touched by the hashing thread only, until it has been joined.
    Md5 md5_;
    // Touched by the receiving thread only.
    std::string filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;
    std::vector<std::string> spare_;
    bool closed_ = false;
    // Last, so that it starts after everything it uses exists, and is joined
    // (on destruction, after closed_ was set) before any of it goes.
    std::jthread thread_;
};

// "bytes <first>-<last>/<total>": the first byte's offset, when the header
// has that form.
std::optional<std::int64_t> rangeStart(std::string_view content_range) {
    content_range = trim(content_range);
    if (!startsWithIgnoringCase(content_range, "bytes ")) return std::nullopt;
    content_range.remove_prefix(6);
    std::int64_t first = -1;
    auto [end, ec] = std::from_chars(content_range.data(), content_range.data() + content_range.size(), first);
    if (ec != std::errc() || end == content_range.data() + content_range.size() || *end != '-') return std::nullopt;
    return first;
}

std::optional<std::string> headerValue(const ResponseHead& head, std::string_view name) {
    for (const Header& header : head.headers) {
        if (equalsIgnoringCase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

// The response's validator: its ETag when it is a strong one, else its
// Last-Modified date; "" when it has neither. A weak ETag can't ask for a
// range.
std::string validatorOf(const ResponseHead& head) {
    if (std::optional<std::string> etag = headerValue(head, "ETag"); etag && !etag->starts_with("W/")) return *etag;
    return headerValue(head, "Last-Modified").value_or("");
}

std::unexpected<Error> tooLarge(std::int64_t max_bytes) {
    return failf(ErrorKind::bad_data, "answer larger than %d bytes", static_cast<long long>(max_bytes));
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// How much of a partial download at `path` can be kept: its size, with the
// digest of those bytes and the validator that must still hold. Nothing when
// there is no partial file with a validator.
struct Partial {
    std::int64_t size = 0;
    Md5 md5;
    std::string validator;
};

std::optional<Partial> findPartial(const std::filesystem::path& path) {
    Result<std::string> validator = platform::readWholeFile(validatorPath(path), 4096);
    if (!validator || validator->empty()) return std::nullopt;
    Result<platform::File> file = platform::openForReading(path, platform::ReadPattern::sequential);
    if (!file) return std::nullopt;
    Partial partial;
    partial.validator = *validator;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        Result<std::size_t> got = file->read(buffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        partial.md5.update(std::string_view(buffer.data(), *got));
        partial.size += static_cast<std::int64_t>(*got);
    }
    if (partial.size == 0) return std::nullopt;
    return partial;
}

}  // namespace

// One request's state: what the answer's head decided, and the file, digest
// and count its body goes to.
struct FileSink::Attempt {
    std::optional<Partial> partial;
    std::optional<platform::File> file;
    std::optional<PassThru> counter;
    std::optional<BackgroundMd5> md5;
    FileDownload result;
    // The head of an answer that was neither the file nor the part asked for.
    std::optional<ResponseHead> refused;
    std::size_t unsent = 0;
};

FileSink::FileSink(std::filesystem::path path, ProgressCallback progress, Resume resume,
                   std::optional<std::int64_t> max_bytes, std::shared_ptr<WrittenPart> written)
    : path_(std::move(path)),
      progress_(std::move(progress)),
      resume_(resume),
      max_bytes_(max_bytes),
      written_(std::move(written)) {}

FileSink::~FileSink() {
    if (written_) written_->end(false);
}

Result<FileDownload> FileSink::fetch(const Request& request) {
    Result<FileDownload> fetched = attempt(request, resume_ == Resume::partial);
    // The bytes are all written once the file is closed: the reader may now
    // read to its end.
    if (written_) written_->end(fetched.has_value());
    report(true);
    return fetched;
}

void FileSink::report(bool ended) const {
    if (!observer_) return;
    TransferProgress progress{.ended = ended};
    if (attempt_ && attempt_->counter) {
        progress.received = attempt_->counter->current();
        progress.total = attempt_->counter->total();
    }
    observer_(progress);
}

Result<FileDownload> FileSink::attempt(const Request& request, bool use_partial) {
    logv("downloadFile:", request.url, " -> ", path_);
    // A folder that can't be made fails the file's creation, which says why.
    (void)platform::createFolders(path_.parent_path());

    attempt_ = std::make_unique<Attempt>();
    Attempt& a = *attempt_;
    if (use_partial) a.partial = findPartial(path_);
    Request ranged = request;
    if (a.partial) {
        ranged.headers.push_back({"Range", sprintf("bytes=%d-", static_cast<long long>(a.partial->size))});
        ranged.headers.push_back({"If-Range", a.partial->validator});
    } else {
        // The target exists (empty) from before the request, whatever its
        // answer.
        Result<platform::File> target = platform::createOrTruncate(path_);
        if (!target) return std::unexpected(target.error());
        a.file.emplace(std::move(*target));
    }

    Result<ResponseHead> sent = send(ranged, *this);
    if (a.refused) {
        // A range the file can't give (it shrank, or is complete already)
        // means starting over, and so does a part that starts elsewhere than
        // asked: appending it would corrupt the file, and keeping the partial
        // file would send the same range, with the same answer, next time.
        if (a.partial && (a.refused->status == 416 || a.refused->status == 206)) {
            a.file.reset();
            removeQuietly(path_);
            removeQuietly(validatorPath(path_));
            return attempt(request, false);
        }
        return badStatus(*a.refused);
    }
    if (!sent) {
        if (sent.error().kind() == ErrorKind::disk_full) {
            // What was written only fills the disk further; it goes.
            a.file.reset();
            removeQuietly(path_);
            removeQuietly(validatorPath(path_));
        }
        return std::unexpected(sent.error());
    }
    if (a.file) {
        if (Status closed = a.file->close(); !closed) return std::unexpected(closed.error());
    }
    if (resume_ == Resume::partial) removeQuietly(validatorPath(path_));
    // The head started the digest; without a head no byte came.
    a.result.md5 = a.md5 ? a.md5->hexDigest() : Md5().hexDigest();
    return std::move(a.result);
}

Result<Next> FileSink::begin(const ResponseHead& head) {
    Attempt& a = *attempt_;
    const bool resumed = a.partial && head.status == 206 &&
                         rangeStart(headerValue(head, "Content-Range").value_or("")) == a.partial->size;
    if (!resumed && head.status != 200) {
        a.refused = head;
        return Next::stop;
    }
    if (a.partial) {
        Result<platform::File> target = resumed ? platform::openForAppend(path_) : platform::createOrTruncate(path_);
        if (!target) return std::unexpected(target.error());
        a.file.emplace(std::move(*target));
    }
    const std::int64_t start = resumed ? a.partial->size : 0;
    a.md5.emplace(resumed ? std::move(a.partial->md5) : Md5());
    if (resumed) {
        a.result.resumed_from = start;
        logv("downloadFile: resuming at", start);
    } else if (resume_ == Resume::partial) {
        // The validator goes to disk before the first byte, so that a
        // transfer cut at any point can be resumed.
        std::string validator = validatorOf(head);
        removeQuietly(validatorPath(path_));
        if (!validator.empty()) {
            // Without it the download works the same; only a resume can't.
            if (Result<platform::File> saved = platform::createOrTruncate(validatorPath(path_)); saved) {
                if (!saved->writeAll(validator) || !saved->close()) removeQuietly(validatorPath(path_));
            }
        }
    }
    const std::int64_t total = head.content_length ? start + *head.content_length : -1;
    if (max_bytes_ && total > *max_bytes_) return tooLarge(*max_bytes_);
    a.counter.emplace(total, progress_, start);
    report(false);
    if (written_) written_->restart(start);
    return Next::more;
}

Result<Next> FileSink::write(std::string_view chunk) {
    // The bytes go on to the disk while the transfer runs, so that the flush
    // of an unpacked tree after it finds them written already.
    constexpr std::size_t kWriteBackEvery = 8 << 20;
    Attempt& a = *attempt_;
    if (max_bytes_ && a.counter->current() + static_cast<std::int64_t>(chunk.size()) > *max_bytes_)
        return tooLarge(*max_bytes_);
    a.counter->onRead(chunk.size());
    a.md5->update(chunk);
    if (Status written = a.file->writeAll(chunk); !written) return std::unexpected(written.error());
    if (written_) written_->grew(a.counter->current());
    if ((a.unsent += chunk.size()) >= kWriteBackEvery) {
        a.file->startWriteBack();
        a.unsent = 0;
    }
    report(false);
    return Next::more;
}

void FileSink::tick() {
    if (attempt_ && attempt_->counter) report(false);
}

std::filesystem::path validatorPath(const std::filesystem::path& path) {
    std::filesystem::path validator = path;
    validator += ".validator";
    return validator;
}

}  // namespace zorvik::http
