#pragma once

// Downloads into a file: a sink that writes a body to disk as it arrives,
// hashing it (MD5) on the way and resuming a partial file where the server
// allows, with progress as a percentage of the announced length.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "net/http_client.h"

namespace zorvik {

// Receives a percentage from 0 to 100.
using ProgressCallback = std::function<void(int percent)>;

// Counts the bytes of one download and turns every successful read into one
// report: the bytes so far as a percentage of `total`, truncated toward zero.
// Without a known total (-1) nothing is reported, so the progress stays where
// it was rather than showing a meaningless number.
class PassThru {
public:
    // `start` bytes are already there (a resumed download); they count.
    PassThru(std::int64_t total, ProgressCallback progress, std::int64_t start = 0);

    void onRead(std::size_t count);

    std::int64_t current() const { return current_; }
    std::int64_t total() const { return total_; }

private:
    std::int64_t current_ = 0;
    std::int64_t total_;
    ProgressCallback progress_;
};

}  // namespace zorvik

namespace zorvik::http {

// How much of the file that one download writes is there to be read, for a
// reader that follows the download on another thread (an archive unpacked
// as it arrives). The sink tells each write and the download's end; the
// reader waits for more without polling. Only the first download that a
// watch is given to counts: after its end, nothing changes any more.
class WrittenPart {
public:
    struct Seen {
        // Bytes from the file's start that are written and stay.
        std::int64_t size = 0;
        // No byte comes any more: the download ended, or the reader gave up.
        bool ended = false;
        // The download ended with every byte of the file written.
        bool whole = false;
        // The file started over below what a reader may have read already;
        // what it read may be gone.
        bool shrunk = false;
    };

    // The sink: the file now holds `size` bytes that stay (those a resumed
    // download keeps, 0 when it starts over).
    void restart(std::int64_t size);
    // The sink: `size` bytes are written from the file's start.
    void grew(std::int64_t size);
    // The sink: the download ended, whole or not.
    void end(bool whole);
    // The reader: it gives up, and no wait of it waits any more.
    void abandon();

    // Waits until more than `size` bytes are written or nothing more comes.
    Seen waitBeyond(std::int64_t size) const;
    Seen now() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Seen seen_;
    // The least size that a waiting reader waits beyond, and how many wait:
    // a write wakes them only once it passes that, not at every write
    // (a download of 256 MiB makes some 16,000).
    mutable std::int64_t wanted_ = INT64_MAX;
    mutable int waiting_ = 0;
};

// Whether a file download continues what an earlier, broken one left.
enum class Resume {
    // Every download starts the file afresh.
    no,
    // A partial file with the validator (ETag or Last-Modified) that came
    // with it, saved beside it as "<path>.validator", is continued.
    partial,
};

// How far a file download has come.
struct TransferProgress {
    // Bytes in the file so far, those a resumed download kept included.
    std::int64_t received = 0;
    // The whole file's size; -1 when the answer gave no length.
    std::int64_t total = -1;
    // Set on the last report of a fetch, whatever its outcome.
    bool ended = false;
};

// Receives the counts of a file download as it goes.
using TransferObserver = std::function<void(const TransferProgress&)>;

// What a file download gives.
struct FileDownload {
    // The MD5 digest of the whole file, lowercase hexadecimal.
    std::string md5;
    // The bytes that were on disk already and kept; 0 when it started over.
    std::int64_t resumed_from = 0;
};

// Writes the body of a 200 answer into `path`, creating its folder when
// missing, and hashes the bytes as they are written so that the file need
// not be read again.
//
// With Resume::partial the rest of a partial file is asked for with a Range
// request that holds only while its validator is unchanged; a server that
// answers with the whole file (no ranges, or a changed file) starts it over,
// and a part that starts anywhere but where it was asked for drops the
// partial file and its validator and starts over from the first byte.
// Progress continues from the size on disk, and the digest covers the whole
// file. The validator is written before the first byte and goes when the
// download completes. When the disk is full, the partial file and its
// validator are removed, so that the failure frees what it took.
//
// With `max_bytes`, a file that would grow past it fails with "answer larger
// than <max_bytes> bytes" (kind bad_data): at the head when its length says
// so, else at the first byte beyond, none of which is written.
class FileSink final : public Sink {
public:
    // With `written`, the sink tells it how far the file is written as the
    // download goes.
    FileSink(std::filesystem::path path, ProgressCallback progress, Resume resume = Resume::no,
             std::optional<std::int64_t> max_bytes = std::nullopt, std::shared_ptr<WrittenPart> written = nullptr);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Sends `request` (a GET) with its body going to the file. The target is
    // created or truncated before the request is sent (except when resuming),
    // so after a failure other than a full disk it stays, empty or partly
    // written. Fails
    // with "bad status: <code and reason>" (kind refused) for any other final
    // status, with libcurl's text for transport failures (including a stall)
    // and with the system's text when the target can't be opened or written.
    Result<FileDownload> fetch(const Request& request);

    // Has every later fetch report its counts to `observer` (none: no
    // reports): once the head of the file's answer has come, after every
    // part written, about once a second while no part comes, and once with
    // `ended` set when the fetch returns, whatever its outcome.
    void observe(TransferObserver observer) { observer_ = std::move(observer); }

private:
    Result<Next> begin(const ResponseHead& head) override;
    Result<Next> write(std::string_view chunk) override;
    void tick() override;

    // Tells the observer how far the attempt has come.
    void report(bool ended) const;

    struct Attempt;
    Result<FileDownload> attempt(const Request& request, bool use_partial);

    std::filesystem::path path_;
    ProgressCallback progress_;
    Resume resume_;
    std::optional<std::int64_t> max_bytes_;
    TransferObserver observer_;
    std::shared_ptr<WrittenPart> written_;
    std::unique_ptr<Attempt> attempt_;
};

// The file that keeps a partial download's validator.
std::filesystem::path validatorPath(const std::filesystem::path& path);

}  // namespace zorvik::http
