#pragma once

// A sink that keeps a response's body in memory, up to a cap, so that memory
// stays bounded whatever the server sends.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace zorvik::http {

// What a memory sink does with a body longer than its cap.
enum class Overflow {
    // Fails the transfer with "answer larger than <cap> bytes" (kind bad_data).
    fail,
    // Ends the transfer successfully, with the first <cap> bytes kept.
    keep_beginning,
};

// Whose body a memory sink reads.
enum class BodyOf {
    // A 200 answer's only: any other response ends unread, since its status
    // line says all the caller wants.
    ok,
    // Every response's.
    every_status,
};

class MemorySink final : public Sink {
public:
    MemorySink(std::size_t max_bytes, Overflow overflow, BodyOf body_of = BodyOf::ok);

    // What arrived, at most max_bytes of it.
    std::string& body() { return body_; }
    // Whether more than max_bytes arrived (with Overflow::keep_beginning).
    bool truncated() const { return truncated_; }

private:
    Result<Next> begin(const ResponseHead& head) override;
    Result<Next> write(std::string_view chunk) override;

    std::size_t max_bytes_;
    Overflow overflow_;
    BodyOf body_of_;
    std::string body_;
    bool truncated_ = false;
};

}  // namespace zorvik::http
