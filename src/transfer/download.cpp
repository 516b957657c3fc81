#include "transfer/download.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"
#include "transfer/md5.h"

namespace zorvik {
namespace {

http::Request getRequest(const std::string& url, const TransferLimits& limits) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    applyLimits(request, limits);
    return request;
}

// GETs `url` and hands the body of a 200 response to `sink` chunk by chunk;
// `on_start` learns the announced length first. Any other final status ends
// the transfer before its body and fails with "bad status: ...".
Status fetch(const std::string& url, const TransferLimits& limits,
             const std::function<void(std::optional<std::int64_t> length)>& on_start,
             const std::function<Status(std::string_view chunk)>& sink) {
    std::optional<http::ResponseHead> refused;
    Status sunk;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
        if (head.status != 200) {
            refused = head;
            return false;
        }
        if (on_start) on_start(head.content_length);
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        sunk = sink(chunk);
        return sunk.has_value();
    };
    Result<http::ResponseHead> response = http::stream(getRequest(url, limits), handlers);
    if (refused) return failf(ErrorKind::refused, "bad status: %s", refused->statusText());
    if (!sunk) return sunk;
    if (!response) return std::unexpected(response.error());
    return {};
}

// The download into a file; `md5`, when given, is fed every byte written.
Status fetchToFile(const std::string& url, const std::filesystem::path& path, const ProgressCallback& progress,
                   const TransferLimits& limits, Md5* md5) {
    logv("downloadFile:", url, " -> ", path);

    // A folder that can't be made fails the file's creation, which says why.
    (void)platform::createFolders(path.parent_path());

    Result<platform::File> file = platform::createOrTruncate(path);
    if (!file) return std::unexpected(file.error());

    std::optional<PassThru> counter;
    return fetch(
        url, limits, [&](std::optional<std::int64_t> length) { counter.emplace(length.value_or(-1), progress); },
        [&](std::string_view chunk) -> Status {
            counter->onRead(chunk.size());
            if (md5 != nullptr) md5->update(chunk);
            return file->writeAll(chunk);
        });
}

// An MD5 digest computed on a thread of its own, so that hashing the bytes
// overlaps receiving and writing them: a download then costs about the larger
// of the transfer and the hashing, not their sum. Bytes are handed over in
// blocks, and at most a few blocks wait at a time, so memory stays bounded
// however far the hashing falls behind.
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

std::optional<std::string> headerValue(const http::ResponseHead& head, std::string_view name) {
    for (const http::Header& header : head.headers) {
        if (equalsIgnoringCase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

// The response's validator: its ETag when it is a strong one, else its
// Last-Modified date; "" when it has neither. A weak ETag can't ask for a
// range.
std::string validatorOf(const http::ResponseHead& head) {
    if (std::optional<std::string> etag = headerValue(head, "ETag"); etag && !etag->starts_with("W/")) return *etag;
    return headerValue(head, "Last-Modified").value_or("");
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

// One attempt: resumes from `partial` when given and the server agrees,
// else fetches the whole file.
Result<DownloadResult> fetchResumable(const std::string& url, const std::filesystem::path& path,
                                      const ProgressCallback& progress, const TransferLimits& limits,
                                      std::optional<Partial> partial) {
    logv("downloadFile:", url, " -> ", path);
    (void)platform::createFolders(path.parent_path());

    http::Request request = getRequest(url, limits);
    if (partial) {
        request.headers.push_back({"Range", sprintf("bytes=%d-", static_cast<long long>(partial->size))});
        request.headers.push_back({"If-Range", partial->validator});
    }

    std::optional<platform::File> file;
    if (!partial) {
        // As for a plain download, the target exists (empty) from before the
        // request, whatever its answer.
        Result<platform::File> target = platform::createOrTruncate(path);
        if (!target) return std::unexpected(target.error());
        file.emplace(std::move(*target));
    }
    std::optional<PassThru> counter;
    std::optional<BackgroundMd5> md5;
    DownloadResult result;
    Status opened;
    std::optional<http::ResponseHead> refused;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
        const bool resumed = partial && head.status == 206 &&
                             rangeStart(headerValue(head, "Content-Range").value_or("")) == partial->size;
        if (!resumed && head.status != 200) {
            refused = head;
            return false;
        }
        if (partial) {
            Result<platform::File> target = resumed ? platform::openForAppend(path) : platform::createOrTruncate(path);
            if (!target) {
                opened = std::unexpected(target.error());
                return false;
            }
            file.emplace(std::move(*target));
        }
        const std::int64_t start = resumed ? partial->size : 0;
        md5.emplace(resumed ? std::move(partial->md5) : Md5());
        if (resumed) {
            result.resumed_from = start;
            logv("downloadFile: resuming at", start);
        } else {
            // The validator goes to disk before the first byte, so that a
            // transfer cut at any point can be resumed.
            std::string validator = validatorOf(head);
            removeQuietly(validatorPath(path));
            if (!validator.empty()) {
                // Without it the download works the same; only a resume can't.
                if (Result<platform::File> saved = platform::createOrTruncate(validatorPath(path)); saved) {
                    if (!saved->writeAll(validator) || !saved->close()) removeQuietly(validatorPath(path));
                }
            }
        }
        const std::int64_t total = head.content_length ? start + *head.content_length : -1;
        counter.emplace(total, progress, start);
        return true;
    };
    Status written;
    // The archive's bytes go on to the disk while the transfer runs, so that
    // the flush of the unpacked tree after it finds them written already.
    constexpr std::size_t kWriteBackEvery = 8 << 20;
    std::size_t unsent = 0;
    handlers.on_body = [&](std::string_view chunk) {
        counter->onRead(chunk.size());
        md5->update(chunk);
        written = file->writeAll(chunk);
        if ((unsent += chunk.size()) >= kWriteBackEvery) {
            file->startWriteBack();
            unsent = 0;
        }
        return written.has_value();
    };
    Result<http::ResponseHead> response = http::stream(request, handlers);
    if (refused) {
        // A range the file can't give (it shrank, or is complete already)
        // means starting over, and so does a part that starts elsewhere than
        // asked: appending it would corrupt the file, and keeping the partial
        // file would send the same range, with the same answer, next time.
        if (partial && (refused->status == 416 || refused->status == 206)) {
            file.reset();
            removeQuietly(path);
            removeQuietly(validatorPath(path));
            return fetchResumable(url, path, progress, limits, std::nullopt);
        }
        return failf(ErrorKind::refused, "bad status: %s", refused->statusText());
    }
    Status outcome;
    if (!opened)
        outcome = opened;
    else if (!written)
        outcome = written;
    else if (!response)
        outcome = std::unexpected(response.error());
    if (!outcome) {
        if (outcome.error().kind() == ErrorKind::disk_full) {
            // What was written only fills the disk further; it goes.
            file.reset();
            removeQuietly(path);
            removeQuietly(validatorPath(path));
        }
        return std::unexpected(outcome.error());
    }
    if (file) {
        if (Status closed = file->close(); !closed) return std::unexpected(closed.error());
    }
    removeQuietly(validatorPath(path));
    // The head's handler started the digest; without a head no byte came.
    result.md5 = md5 ? md5->hexDigest() : Md5().hexDigest();
    return result;
}

}  // namespace

std::filesystem::path validatorPath(const std::filesystem::path& path) {
    std::filesystem::path validator = path;
    validator += ".validator";
    return validator;
}

Result<DownloadResult> downloadFileResumable(const std::string& url, const std::filesystem::path& path,
                                             const ProgressCallback& progress, const TransferLimits& limits) {
    return fetchResumable(url, path, progress, limits, findPartial(path));
}

void applyLimits(http::Request& request, const TransferLimits& limits) {
    request.max_redirects = limits.max_redirects;
    request.https_only = limits.https_only;
    request.connect_timeout = limits.connect_timeout;
    request.stall_timeout = limits.stall_timeout;
    request.stall_bytes = limits.stall_bytes;
    request.stop = limits.stop;
}

PassThru::PassThru(std::int64_t total, ProgressCallback progress, std::int64_t start)
    : current_(start), total_(total), progress_(std::move(progress)) {}

void PassThru::onRead(std::size_t count) {
    current_ += static_cast<std::int64_t>(count);
    if (!progress_ || total_ <= 0) return;
    progress_(static_cast<int>(static_cast<double>(current_) / static_cast<double>(total_) * 100.0));
}

Status downloadFile(const std::string& url, const std::filesystem::path& path, const ProgressCallback& progress,
                    const TransferLimits& limits) {
    return fetchToFile(url, path, progress, limits, nullptr);
}

Result<std::string> downloadFileWithMd5(const std::string& url, const std::filesystem::path& path,
                                        const ProgressCallback& progress, const TransferLimits& limits) {
    Md5 md5;
    if (Status fetched = fetchToFile(url, path, progress, limits, &md5); !fetched)
        return std::unexpected(fetched.error());
    return md5.hexDigest();
}

Result<std::string> downloadToMemory(const std::string& url, std::size_t max_bytes, const TransferLimits& limits) {
    std::string body;
    Status fetched = fetch(url, limits, nullptr, [&](std::string_view chunk) -> Status {
        if (chunk.size() > max_bytes - body.size())
            return failf(ErrorKind::bad_data, "answer larger than %d bytes", static_cast<long long>(max_bytes));
        body.append(chunk);
        return {};
    });
    if (!fetched) return std::unexpected(fetched.error());
    return body;
}

}  // namespace zorvik
