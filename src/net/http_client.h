#pragma once

// A small HTTP client on libcurl: TLS with certificate checks, proxies from
// the usual environment variables, headers sent exactly as given. Transport
// failures come back as errors holding libcurl's own text
// (curl_easy_strerror, or the more precise error buffer when curl fills it).
// An https server's certificate chain is checked before any request is sent
// to it: by OpenSSL during the handshake on Linux, on Windows by the system's
// chain engine after it (platform/tls_chain.h), since Schannel leaves that to
// the system's automatic validation.

#include <chrono>
#include <cstdint>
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

// How long a transfer may wait, where it may go and when it ends early. The
// defaults are the shipped values; tests shorten the time-outs.
struct Limits {
    // A connection attempt gives up after this long.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // A transfer that receives fewer than stall_bytes in any stall_timeout
    // is abandoned (kind timeout), within about a second of that mark: a
    // server that stalls or drips is abandoned alike.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
    std::int64_t stall_bytes = 1024;
    // Redirects followed: ten requests in all, so a tenth redirect fails;
    // 0 returns the redirect response itself.
    int max_redirects = 9;
    // When set, the request and every redirect must use https, except for a
    // loopback host (127.0.0.1, ::1, localhost), where http is allowed too.
    // Another address fails (kind refused) with "refused <url>: ..." before
    // anything is sent, a redirect to one with "refused a redirect to <url>: ...".
    bool https_only = false;
    // When set, a redirect is followed only within the request's own origin
    // (scheme, host and port); one to another origin fails (kind refused)
    // with "refused a redirect to <url>: ..." before anything is sent there.
    // libcurl itself sends the request's headers to wherever a redirect
    // points, so a request that carries an account's key sets this: the
    // redirect is refused rather than followed without the headers, since
    // the other origin has no business with the call either.
    bool same_origin_redirects = false;
    // Ends the transfer (kind cancelled) as soon as a stop is requested.
    std::stop_token stop;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order, with this capitalisation, each once; libcurl adds no
    // Accept or Content-Type of its own.
    std::vector<Header> headers;
    std::string body;
    Limits limits;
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

// What a sink wants after it has seen a part of the response.
enum class Next {
    // The rest of the body.
    more,
    // Nothing more: the transfer ends here, and successfully.
    stop,
};

// Receives one response as it arrives, as an updater's downloader hands its
// bytes to a sink: the memory and file sinks, or a test's own. An error a
// sink returns ends the transfer and is what send gives.
class Sink {
public:
    virtual ~Sink() = default;

    // Called once, for the final response, before its first body byte.
    virtual Result<Next> begin(const ResponseHead& head) = 0;

    // Called once for every piece of the body received.
    virtual Result<Next> write(std::string_view chunk) = 0;

    // Called now and then between begin and the end of the transfer: often
    // while bytes arrive, and about once a second while none do, so that a
    // sink that reports progress can tell a stalled transfer from a quiet
    // one. Most sinks have no use for it.
    virtual void tick() {}
};

// The parts of an absolute web address that say where it leads, as libcurl
// reads them: the scheme, the host as written (an IPv6 address in brackets)
// and the port, the scheme's default when the address names none.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Splits `url`; fails with libcurl's text for an address it can't read,
// among them one without a scheme.
Result<UrlParts> parseUrl(const std::string& url);

// Whether `host` is one of the names of this computer's loopback address
// that https_only lets through over plain http (127.0.0.1, [::1], localhost).
bool isLoopbackHost(std::string_view host);

// Initialises libcurl, and the character encoding in which it reads host
// names; call once from main before any other thread starts.
void globalInit();

// Sends the request and hands the final response to `sink`. Any status is a
// success here. Fails with the sink's error, with libcurl's text (kind by
// curl's code) when the transfer fails, or on Windows with "refused the
// certificate of <host>: <the chain's reason>" (kind refused) before anything
// is sent to a server whose chain the system does not trust for its name.
Result<ResponseHead> send(const Request& request, Sink& sink);

// "bad status: <code and reason>" (kind refused): the error of a caller that
// wanted another status than the one it got.
std::unexpected<Error> badStatus(const ResponseHead& head);

}  // namespace zorvik::http
