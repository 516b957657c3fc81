#include "net/memory_sink.h"

namespace zorvik::http {

MemorySink::MemorySink(std::size_t max_bytes, Overflow overflow, BodyOf body_of)
    : max_bytes_(max_bytes), overflow_(overflow), body_of_(body_of) {}

Result<Next> MemorySink::begin(const ResponseHead& head) {
    body_.clear();
    truncated_ = false;
    return body_of_ == BodyOf::every_status || head.status == 200 ? Next::more : Next::stop;
}

Result<Next> MemorySink::write(std::string_view chunk) {
    if (chunk.size() <= max_bytes_ - body_.size()) {
        body_.append(chunk);
        return Next::more;
    }
    if (overflow_ == Overflow::fail)
        return failf(ErrorKind::bad_data, "answer larger than %d bytes", static_cast<long long>(max_bytes_));
    body_.append(chunk.substr(0, max_bytes_ - body_.size()));
    truncated_ = true;
    return Next::stop;
}

}  // namespace zorvik::http
