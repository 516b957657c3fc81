#pragma once

// Downloads a URL into a file with a plain GET, reporting progress as a
// percentage of the announced length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/http_client.h"

namespace zorvik {

// Receives a percentage from 0 to 100.
using ProgressCallback = std::function<void(int percent)>;

// How long a transfer may wait. Tests shorten the time-outs; the defaults
// are the shipped values.
struct TransferLimits {
    // A connection attempt gives up after this long.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // A transfer that receives fewer than stall_bytes in any stall_timeout
    // fails: a server that stalls or drips is abandoned alike.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
    std::int64_t stall_bytes = 1024;
    // Ends the transfer (kind cancelled) as soon as a stop is requested.
    std::stop_token stop;
    // Redirects followed: ten requests in all, so a tenth redirect fails.
    int max_redirects = 9;
    // Refuse plain http (and redirects to it) except on loopback.
    bool https_only = false;
};

// Gives the request the limits' time-outs, redirects, scheme rule and stop.
void applyLimits(http::Request& request, const TransferLimits& limits);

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

private:
    std::int64_t current_ = 0;
    std::int64_t total_;
    ProgressCallback progress_;
};

// Fetches `url` into `path`, creating its folder when missing. The target is
// created or truncated before the request is sent, so after a failure it
// stays on disk, empty or partly written. Fails with "bad status: <code and
// reason>" (kind refused) for any final status other than 200, with
// libcurl's text for transport failures (including a stall) and with the
// system's text when the target can't be opened or written.
Status downloadFile(const std::string& url, const std::filesystem::path& path, const ProgressCallback& progress,
                    const TransferLimits& limits = {});

// downloadFile, also giving the MD5 digest (lowercase hexadecimal) of the
// bytes written to `path`, computed as they arrive so that the file need not
// be read again.
Result<std::string> downloadFileWithMd5(const std::string& url, const std::filesystem::path& path,
                                        const ProgressCallback& progress, const TransferLimits& limits = {});

// What a resumable download gives.
struct DownloadResult {
    // The MD5 digest of the whole file, lowercase hexadecimal.
    std::string md5;
    // The bytes that were on disk already and kept; 0 when it started over.
    std::int64_t resumed_from = 0;
};

// downloadFileWithMd5, continuing a partial file that an earlier, broken
// transfer left: when `path` exists with the validator (ETag or
// Last-Modified) that came with it, saved beside it as "<path>.validator",
// the rest is asked for with a Range request that holds only while the
// validator is unchanged; a server that answers with the whole file (no
// ranges, or a changed file) starts it over, and a part that starts anywhere
// but where it was asked for drops the partial file and its validator and
// starts over from the first byte. Progress continues from the
// size on disk. The digest covers the whole file. The validator file goes
// when the download completes. When the disk is full, the partial file and
// its validator are removed, so that the failure frees what it took.
Result<DownloadResult> downloadFileResumable(const std::string& url, const std::filesystem::path& path,
                                             const ProgressCallback& progress, const TransferLimits& limits = {});

// The file that keeps a partial download's validator.
std::filesystem::path validatorPath(const std::filesystem::path& path);

// Fetches `url` into memory. Fails like downloadFile, and with "answer larger
// than <max_bytes> bytes" (kind bad_data) as soon as more arrives, so that
// memory stays bounded whatever the server sends.
Result<std::string> downloadToMemory(const std::string& url, std::size_t max_bytes, const TransferLimits& limits = {});

}  // namespace zorvik
