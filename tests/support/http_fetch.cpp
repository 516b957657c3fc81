#include "support/http_fetch.h"

#include <limits>

#include "net/memory_sink.h"

namespace zorvik::test {

Result<Response> fetchWhole(const http::Request& request) {
    http::MemorySink sink(std::numeric_limits<std::size_t>::max(), http::Overflow::fail, http::BodyOf::every_status);
    Result<http::ResponseHead> head = http::send(request, sink);
    if (!head) return std::unexpected(head.error());
    return Response{std::move(*head), std::move(sink.body())};
}

Result<http::FileDownload> download(const std::string& url, const std::filesystem::path& path,
                                    const ProgressCallback& progress, http::Resume resume, const http::Limits& limits) {
    http::Request request;
    request.url = url;
    request.limits = limits;
    http::FileSink sink(path, progress, resume);
    return sink.fetch(request);
}

}  // namespace zorvik::test
