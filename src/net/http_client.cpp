#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "platform/proxy.h"
#include "platform/system_text.h"
#include "platform/tls_chain.h"

namespace zorvik::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// An HTTP token: the characters a header name may hold.
bool isToken(std::string_view name) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [&](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool hasHeader(const Request& request, std::string_view name) {
    return std::ranges::any_of(request.headers, [&](const Header& h) { return equalsIgnoringCase(h.name, name); });
}

// The request's headers as curl wants them. A value that could end the line
// would let its source add headers of its own, so such requests are refused;
// the value itself stays out of the message since it may be a secret.
Result<HeaderList> buildHeaders(const Request& request) {
    HeaderList list;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        list.release();
        list.reset(next);
        return true;
    };
    for (const Header& header : request.headers) {
        if (!isToken(header.name)) return failf("invalid header name \"%s\"", header.name);
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return failf("header %s holds a line break", header.name);
        // curl drops "Name:" with nothing after it; "Name;" sends it empty.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append(line)) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    // An empty "Name:" removes the header curl would otherwise add itself.
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
        if (!hasHeader(request, name) && !append(std::string(name) + ":"))
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    return list;
}

constexpr std::string_view kHttpsOnlyRule = "only https is allowed, or plain http to this computer's loopback address";
constexpr std::string_view kSameOriginRule = "this request's headers may go to its own origin only";

bool httpsOrLoopback(const UrlParts& parts) {
    return equalsIgnoringCase(parts.scheme, "https") ||
           (equalsIgnoringCase(parts.scheme, "http") && isLoopbackHost(parts.host));
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    return equalsIgnoringCase(a.scheme, b.scheme) && equalsIgnoringCase(a.host, b.host) && a.port == b.port;
}

// Abandons a transfer that receives fewer than `min_bytes` in any `window`:
// a sliding window over the bytes received, so that a drip of a few bytes a
// second fails as surely as a silent stall, and at the mark, not a window
// late.
class StallGuard {
public:
    using Clock = std::chrono::steady_clock;

    StallGuard(std::chrono::milliseconds window, std::int64_t min_bytes)
        : window_(window), min_bytes_(min_bytes), start_(Clock::now()) {
        samples_.push_back({start_, 0});
    }

    // Records the bytes received so far; false once the transfer stalled.
    bool onProgress(std::int64_t received) {
        const Clock::time_point now = Clock::now();
        if (received != samples_.back().received) samples_.push_back({now, received});
        // The oldest sample still at or before the window's start tells what
        // had arrived when the window opened.
        while (samples_.size() > 1 && samples_[1].at <= now - window_) samples_.pop_front();
        if (now - start_ < window_) return true;
        return received - samples_.front().received >= min_bytes_;
    }

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t received;
    };
    std::chrono::milliseconds window_;
    std::int64_t min_bytes_;
    Clock::time_point start_;
    std::deque<Sample> samples_;
};

// The host of `url` as a certificate names it: an international name in its
// ASCII form, as curl looked it up, an IPv6 address without brackets. When
// curl can't give the ASCII form, the name as written stands, and a
// certificate for the ASCII one then fails the name check.
std::string certificateHost(const char* url, const UrlParts& parts) {
    std::string host = parts.host;
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    char* text = nullptr;
    if (handle && curl_url_set(handle.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &text, CURLU_PUNYCODE) == CURLUE_OK) {
        std::unique_ptr<char, CurlTextDeleter> owned(text);
        host = text;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    Sink* sink = nullptr;
    std::optional<StallGuard> stall;
    std::stop_token stop;
    bool stalled = false;
    bool stopped = false;
    // Where every request must go: set for an https-only transfer, and to
    // the first request's origin for one whose redirects stay within it.
    bool https_only = false;
    std::optional<UrlParts> origin;
    // The address of a redirect that one of those rules refused, and the rule.
    std::string refused_redirect;
    std::string_view refused_rule;
    // The certificate authorities the request trusts instead of the
    // system's, and why a server's certificate chain was refused.
    std::string trusted_ca_file;
    std::optional<Error> refused_chain;
    ResponseHead head;
    bool head_delivered = false;
    bool in_header_block = false;
    // The sink's error, or its wish to end the transfer.
    std::optional<Error> sink_failure;
    bool sink_stopped = false;
    std::exception_ptr failure;

    // Every status line starts a new response: an interim 1xx, a redirect that
    // curl follows, or the final one. Only the last survives.
    void onHeaderLine(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            head = ResponseHead{};
            in_header_block = true;
            std::size_t code_start = line.find(' ');
            if (code_start == std::string_view::npos) return;
            std::string_view rest = line.substr(code_start + 1);
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), head.status);
            if (rest.size() > 4) head.reason = std::string(trim(rest.substr(4)));
            return;
        }
        if (trim(line).empty()) {
            in_header_block = false;
            return;
        }
        if (!in_header_block) return;
        if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
            head.headers.back().value += ' ';
            head.headers.back().value += trim(line);
            return;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        Header header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
        if (equalsIgnoringCase(header.name, "Content-Length")) {
            std::int64_t length = 0;
            auto [end, ec] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), length);
            if (ec == std::errc() && end == header.value.data() + header.value.size() && length >= 0)
                head.content_length = length;
        }
        head.headers.push_back(std::move(header));
    }

    // Whether the sink wants more after `next`; its error is kept for send.
    bool wantsMore(Result<Next> next) {
        if (!next) {
            sink_failure = std::move(next.error());
            return false;
        }
        sink_stopped = *next == Next::stop;
        return !sink_stopped;
    }

    bool deliverHead() {
        if (head_delivered) return !sink_stopped && !sink_failure;
        head_delivered = true;
        if (head.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        return wantsMore(sink->begin(head));
    }

    bool onBody(std::string_view chunk) {
        if (!deliverHead()) return false;
        return wantsMore(sink->write(chunk));
    }

    // Runs before every request curl sends, redirects included, once its
    // connection stands (a new one or one kept from an earlier request), so
    // that a redirect can't lead an https-only transfer to plain http
    // elsewhere, nor a transfer's headers to another origin, and no request
    // goes to a server whose certificate chain the system does not trust.
    bool allowedTarget() {
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return false;
        Result<UrlParts> parts = parseUrl(url);
        if (https_only && !(parts && httpsOrLoopback(*parts))) {
            refused_rule = kHttpsOnlyRule;
        } else if (origin && !(parts && sameOrigin(*origin, *parts))) {
            refused_rule = kSameOriginRule;
        } else if (!parts) {
            refused_chain = parts.error();
            return false;
        } else {
            return trustedServer(url, *parts);
        }
        refused_redirect = url;
        return false;
    }

    // Whether the chain of an https server is one the system trusts for its
    // host name. Schannel leaves that check to the system's automatic
    // validation, which not every Windows implementation makes (Wine's
    // makes none), so it is made here, as the system's own HTTP stack does.
    bool trustedServer(const char* url, const UrlParts& parts) {
        if (!equalsIgnoringCase(parts.scheme, "https")) return true;
        curl_tlssessioninfo* session = nullptr;
        void* schannel_context = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session != nullptr &&
            session->backend == CURLSSLBACKEND_SCHANNEL)
            schannel_context = session->internals;
        Status checked = platform::checkServerChain(schannel_context, certificateHost(url, parts), trusted_ca_file);
        if (checked) return true;
        refused_chain = std::move(checked.error());
        return false;
    }
};

// curl's callbacks are C functions: nothing may be thrown through them.
template <typename F>
auto guarded(Transfer& transfer, F&& body, decltype(body()) on_failure) {
    try {
        return body();
    } catch (...) {
        transfer.failure = std::current_exception();
        return on_failure;
    }
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    return guarded(
        transfer,
        [&] {
            transfer.onHeaderLine(std::string_view(data, length));
            return length;
        },
        std::size_t{0});
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    return guarded(
        transfer, [&] { return transfer.onBody(std::string_view(data, length)) ? length : CURL_WRITEFUNC_ERROR; },
        std::size_t{CURL_WRITEFUNC_ERROR});
}

int progressCallback(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.stop.stop_requested()) {
        transfer.stopped = true;
        return 1;
    }
    if (transfer.stall && !transfer.stall->onProgress(static_cast<std::int64_t>(downloaded))) {
        transfer.stalled = true;
        return 1;
    }
    if (!transfer.head_delivered || transfer.sink_stopped || transfer.sink_failure) return 0;
    return guarded(
        transfer,
        [&] {
            transfer.sink->tick();
            return 0;
        },
        1);
}

int prereqCallback(void* user, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    return guarded(
        transfer, [&] { return transfer.allowedTarget() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT; },
        CURL_PREREQFUNC_ABORT);
}

void setMethodAndBody(CURL* easy, const Request& request) {
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    bool sends_body =
        !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (sends_body) {
        // The request outlives the transfer, so curl may use its bytes in place.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// The connection time-out is curl's; stalls and stops are watched from the
// progress callback, which curl calls at least once a second.
void setTimeouts(CURL* easy, const Limits& limits, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    transfer.stall.emplace(limits.stall_timeout, limits.stall_bytes);
    transfer.stop = limits.stop;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
}

// Only web addresses: an address from a server's answer must not reach
// files or other protocols that libcurl knows.
void setProtocols(CURL* easy, const Request& request, const UrlParts& target, Transfer& transfer) {
    const bool https_only = request.limits.https_only;
    const char* allowed = https_only && !isLoopbackHost(target.host) ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allowed);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
    transfer.https_only = https_only;
    if (request.limits.same_origin_redirects) transfer.origin = target;
}

// Whether the environment names a proxy, which curl then follows itself (it
// reads the lower-case http_proxy only, and both cases of the others).
bool environmentNamesProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Logs the system's proxy choice when it differs from the last one, so that
// a changed network shows in the log without a line for every request; the
// first choice is logged only when it is a proxy.
void logProxyChoice(const std::string& host, const std::optional<std::string>& proxy) {
    static std::mutex mutex;
    static std::string last;
    std::lock_guard lock(mutex);
    if (last == proxy.value_or("")) return;
    last = proxy.value_or("");
    if (proxy)
        log::logf("Using the system's proxy %s for %s", platform::proxyWithoutCredentials(*proxy), host);
    else
        log::logf("Connecting to %s directly, as the system's proxy settings say", host);
}

// Without a proxy in the environment the system's settings decide (a no-op
// on Linux, where the environment is the setting).
void setProxy(CURL* easy, const Request& request, const UrlParts& target) {
    if (environmentNamesProxy()) return;
    std::optional<std::string> proxy = platform::systemProxyFor(request.url, target.scheme, target.host);
    logProxyChoice(target.host, proxy);
    if (proxy) curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
}

// What kind of failure a libcurl result code is.
ErrorKind errorKind(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return ErrorKind::network;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            return ErrorKind::refused;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::cancelled;
        default:
            return ErrorKind::other;
    }
}

// The standard reason phrase of a status code (RFC 9110 and the registered
// extensions), for responses that carry none, as over HTTP/2; "" for a code
// without one.
constexpr std::pair<long, std::string_view> kStandardReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view standardReason(long status) {
    for (const auto& [code, phrase] : kStandardReasons) {
        if (code == status) return phrase;
    }
    return {};
}

}  // namespace

// An absolute address with its scheme: libcurl would otherwise guess one
// for a bare host name.
Result<UrlParts> parseUrl(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
                             std::pair{CURLUPART_PORT, &parts.port}}) {
        char* text = nullptr;
        if (CURLUcode code = curl_url_get(handle.get(), part, &text, CURLU_DEFAULT_PORT); code != CURLUE_OK)
            return fail(curl_url_strerror(code));
        std::unique_ptr<char, CurlTextDeleter> owned(text);
        *out = text;
    }
    return parts;
}

bool isLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "[::1]" || equalsIgnoringCase(host, "localhost");
}

std::string ResponseHead::statusText() const {
    std::string_view phrase = reason.empty() ? standardReason(status) : std::string_view(reason);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

void globalInit() {
    platform::useUtf8Locale();
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::unexpected<Error> badStatus(const ResponseHead& head) {
    return failf(ErrorKind::refused, "bad status: %s", head.statusText());
}

Result<ResponseHead> send(const Request& request, Sink& sink) {
    const Limits& limits = request.limits;
    Result<UrlParts> target = parseUrl(request.url);
    if (!target) return std::unexpected(target.error());
    if (limits.https_only && !httpsOrLoopback(*target))
        return failf(ErrorKind::refused, "refused %s: %s", request.url, kHttpsOnlyRule);
    Result<HeaderList> headers = buildHeaders(request);
    if (!headers) return std::unexpected(headers.error());
    // Everything curl points at outlives the handle.
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    Easy easy(curl_easy_init());
    if (!easy) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    transfer.easy = easy.get();
    transfer.sink = &sink;

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setMethodAndBody(e, request);
    setTimeouts(e, limits, transfer);
    setProtocols(e, request, *target, transfer);
    setProxy(e, request, *target);
    // Certificates are verified; a revocation server that can't be reached
    // (as behind many company firewalls) does not fail the connection, a
    // certificate known to be revoked does. Only Schannel checks revocation.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!request.trusted_ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, request.trusted_ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    transfer.trusted_ca_file = request.trusted_ca_file;
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereqCallback);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);
    if (limits.max_redirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(e);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    // A response without body bytes still has a head to hand over.
    if (code == CURLE_OK) (void)transfer.deliverHead();
    // The sink decided the outcome before the abort it caused could.
    if (transfer.sink_failure) return std::unexpected(std::move(*transfer.sink_failure));
    if (transfer.sink_stopped) return std::move(transfer.head);
    if (transfer.refused_chain) return std::unexpected(std::move(*transfer.refused_chain));
    if (!transfer.refused_redirect.empty())
        return failf(ErrorKind::refused, "refused a redirect to %s: %s", transfer.refused_redirect,
                     transfer.refused_rule);
    if (transfer.stopped) return fail(ErrorKind::cancelled, "transfer cancelled");
    if (transfer.stalled)
        return failf(ErrorKind::timeout, "transfer stalled: fewer than %d bytes in %d ms",
                     static_cast<long long>(limits.stall_bytes), static_cast<long long>(limits.stall_timeout.count()));
    // curl words the system's messages in its narrow code page on Windows;
    // the log and the page take UTF-8 only.
    if (code != CURLE_OK)
        return fail(errorKind(code),
                    platform::utf8FromSystemText(error_text[0] != '\0' ? std::string_view(error_text)
                                                                       : std::string_view(curl_easy_strerror(code))));
    return std::move(transfer.head);
}

}  // namespace zorvik::http
