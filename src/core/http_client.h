#pragma once

// A small HTTP client on libcurl: TLS with certificate checks, proxies from
// the usual environment variables, headers sent exactly as given. Transport
// failures come back as errors holding libcurl's own text
// (curl_easy_strerror, or the more precise error buffer when curl fills it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zorvik::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order, with this capitalisation, each once; libcurl adds no
    // Accept or Content-Type of its own.
    std::vector<Header> headers;
    std::string body;
    // Number of redirects followed; 0 returns the redirect response itself.
    int max_redirects = 0;
    // When set, the request and every redirect must use https, except for a
    // loopback host (127.0.0.1, ::1, localhost), where http is allowed too.
    // Another address fails (kind refused) with "refused <url>: ..." before
    // anything is sent, a redirect to one with "refused a redirect to <url>: ...".
    bool https_only = false;
    // A connection attempt gives up after this long.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // A transfer that receives fewer than stall_bytes in any stall_timeout
    // is abandoned (kind timeout), within about a second of that mark.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
    std::int64_t stall_bytes = 1024;
    // Ends the transfer (kind cancelled) as soon as a stop is requested.
    std::stop_token stop;
    // When set, the server's certificate is checked against the certificate
    // authorities in this PEM file instead of the system's. Checking stays
    // on; tests use it to trust a server of their own.
    std::string trusted_ca_file;
};

// Status line and headers of the final response.
struct ResponseHead {
    long status = 0;
    // The reason phrase as the server sent it ("Unauthorized"), possibly empty.
    std::string reason;
    std::vector<Header> headers;
    // Content-Length when the response gave one.
    std::optional<std::int64_t> content_length;

    // "401 Unauthorized", or "401" when the reason phrase is empty.
    std::string statusText() const;
};

struct Response {
    ResponseHead head;
    std::string body;
};

// Receives the response as it arrives. on_head is called once, for the final
// response, before its first body bytes; on_body once per chunk received.
// Returning false from either aborts the transfer with an error.
struct Handlers {
    std::function<bool(const ResponseHead&)> on_head;
    std::function<bool(std::string_view chunk)> on_body;
};

// Initialises libcurl, and the character encoding in which it reads host
// names; call once from main before any other thread starts.
void globalInit();

// Sends the request and collects the whole body. Any status is a success here.
Result<Response> send(const Request& request);

// Sends the request and streams the body to the handlers.
Result<ResponseHead> stream(const Request& request, const Handlers& handlers);

}  // namespace zorvik::http
