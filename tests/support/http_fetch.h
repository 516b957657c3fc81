#pragma once

// HTTP responses as tests look at them: whole in memory, part by part, or in
// a file.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/file_sink.h"
#include "net/http_client.h"

namespace zorvik::test {

struct Response {
    http::ResponseHead head;
    std::string body;
};

// A sink made of two functions, so that a test says in place what each part
// of the response meets; by default it takes everything and keeps nothing.
class CallbackSink final : public http::Sink {
public:
    std::function<Result<http::Next>(const http::ResponseHead&)> on_head = [](const http::ResponseHead&) {
        return Result<http::Next>(http::Next::more);
    };
    std::function<Result<http::Next>(std::string_view)> on_body = [](std::string_view) {
        return Result<http::Next>(http::Next::more);
    };

    Result<http::Next> begin(const http::ResponseHead& head) override { return on_head(head); }
    Result<http::Next> write(std::string_view chunk) override { return on_body(chunk); }
};

// Sends `request` and keeps the whole body, whatever the status. Fails as
// http::send does.
Result<Response> fetchWhole(const http::Request& request);

// GETs `url` into `path` through a file sink, as the launcher's downloads do.
Result<http::FileDownload> download(const std::string& url, const std::filesystem::path& path,
                                    const ProgressCallback& progress, http::Resume resume = http::Resume::no,
                                    const http::Limits& limits = {});

}  // namespace zorvik::test
