/*
 * Streams the body of an HTTP GET straight into a file, chunk by chunk, so the whole body is never
 * gathered here. Both public download functions run the same fetch, one of them passing a digest
 * to be fed along the way. During the transfer the head handler must accept the response before
 * the body handler runs, because it creates the progress counter that the body handler uses. Each
 * chunk then goes to the counter, the digest and the file in that order.
 */
#include "utils/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/http_client.h"
#include "core/log.h"
#include "utils/md5.h"

#include "platform/file_descriptor.h"

namespace zorvik {
namespace {

using platform::FileDescriptor;

// A single write may take fewer bytes than asked, so the rest is offered again until nothing is
// left. A call interrupted by a signal is simply repeated.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return failf("write %s: %s", path, std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The download proper; `md5`, when given, is fed every byte written.
Status fetch(const std::string& url, const std::string& path, const ProgressCallback& progress,
             const TransferLimits& limits, Md5* md5) {
    logv("downloadFile:", url, " -> ", path);

    // A failure here isn't reported by itself: if the folder is really missing, the open below
    // fails and names the path.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);

    // An existing file is emptied before the request is sent, and a later failure leaves whatever
    // was written by then.
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return failf("open %s: %s", path, std::strerror(errno));

    http::Request request;
    request.method = "GET";
    request.url = url;
    request.max_redirects = limits.max_redirects;
    request.https_only = limits.https_only;
    request.connect_timeout = limits.connect_timeout;
    request.stall_timeout = limits.stall_timeout;

    std::optional<http::ResponseHead> head;
    std::optional<PassThru> counter;
    // Starts as success and keeps the reason when a write fails, since the handler itself can only
    // return false.
    Status written;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& response) {
        head = response;
        // Any other status ends the transfer here: its body is not wanted.
        if (response.status != 200) return false;
        // Without a content length the total is -1, which turns progress reports off.
        counter.emplace(response.content_length.value_or(-1), progress);
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        counter->onRead(chunk.size());
        if (md5 != nullptr) md5->update(chunk);
        written = writeAll(file.get(), chunk, path);
        return written.has_value();
    };

    Result<http::ResponseHead> response = http::stream(request, handlers);
    // The order matters: a refused status or a failed write makes a handler stop the transfer, so
    // these causes are reported ahead of the stream's own result.
    if (head && head->status != 200) return failf("bad status: %s", head->statusText());
    if (!written) return written;
    if (!response) return std::unexpected(response.error());
    return {};
}

}  // namespace

PassThru::PassThru(std::int64_t total, ProgressCallback progress) : total_(total), progress_(std::move(progress)) {}

void PassThru::onRead(std::size_t count) {
    current_ += static_cast<std::int64_t>(count);
    // A total of 0 would divide by zero and -1 means unknown, so neither is reported. Otherwise
    // the percentage is cut to a whole number: 1 byte of 3 gives 33.
    if (!progress_ || total_ <= 0) return;
    progress_(static_cast<int>(static_cast<double>(current_) / static_cast<double>(total_) * 100.0));
}

Status downloadFile(const std::string& url, const std::string& path, const ProgressCallback& progress,
                    const TransferLimits& limits) {
    return fetch(url, path, progress, limits, nullptr);
}

Result<std::string> downloadFileWithMd5(const std::string& url, const std::string& path,
                                        const ProgressCallback& progress, const TransferLimits& limits) {
    Md5 md5;
    // The digest is read only after the whole fetch succeeded, so a partial file never yields one.
    if (Status fetched = fetch(url, path, progress, limits, &md5); !fetched) return std::unexpected(fetched.error());
    return md5.hexDigest();
}

}  // namespace zorvik
